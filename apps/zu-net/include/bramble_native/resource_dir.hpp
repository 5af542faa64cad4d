#pragma once
// The program's resource folder: the folder that holds the program file.
// Written at most once at start-up, then only read (from any thread).

#include <filesystem>
#include <optional>

namespace bramble_native {

// The folder of /proc/self/exe, or none when it cannot be resolved.
std::optional<std::filesystem::path> resolve_resource_dir();

// Records the folder; the first call wins, later calls are dropped.
void set_resource_dir(const std::filesystem::path& dir);

// The recorded folder, or none while unset.
std::optional<std::filesystem::path> resource_dir();

}  // namespace bramble_native
