#pragma once
// The temporary files of the identity program's whole-file writes: the new
// content goes to ".{name}.{pid}.tmp" beside the target and is renamed over
// it. A writer that dies before the rename leaves its temporary file, which
// can hold tokens the target no longer does; the next write of that target
// removes it.

#include <filesystem>

namespace zu_iam::store {

// ".{name}.{pid}.tmp" beside `target`, for this process.
std::filesystem::path temp_path(const std::filesystem::path& target);

// Removes the temporary files of `target` whose writer is no longer running.
// Those of running processes are left alone: they may be writing now.
// Failures are ignored; a file left is tried again by the next write.
void remove_stale_temps(const std::filesystem::path& target);

}  // namespace zu_iam::store
