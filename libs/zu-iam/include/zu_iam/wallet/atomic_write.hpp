#pragma once
// Whole-file writes for the wallet and the accepted-roots text file: the
// target holds either its old content or all of the new, never a part.

#include <filesystem>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_iam::wallet {

// Writes `data` beside `target` in a temporary file, flushes it to disk and
// renames it over `target`, creating the folder (0700) when missing. The file
// is private to the user (0600). On failure no temporary file is left
// (".<name>.<pid>.tmp") and the target is unchanged, unless only the flush
// of the folder failed ("fsync: flush the folder …"): the new file is then in
// place but may not survive a crash. After a success the temporaries of
// writers no longer running are removed too. The error carries one
// message: "{} has no parent", "mkdir {}: {}", "no file name",
// "create {}: {}", "write {}: {}", "fsync: {}" or "rename {} -> {}: {}".
zu::Expected<void, zu::Error> write_atomic(const std::filesystem::path& target, zu::ByteView data);

}  // namespace zu_iam::wallet
