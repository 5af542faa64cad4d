#pragma once
// The supervisor's view of the platform: the names and wordings its texts
// show, and its one way of writing to standard error. Child programs are
// zu::Child (zu/child_process.hpp), which keeps the system calls.

#include <string_view>

namespace zu_wire::name::process {

// What manifests' "os" lists name this system.
inline constexpr std::string_view kOsName = "linux";
// What separates the folders of PATH.
inline constexpr char kPathListSeparator = ':';

// Writes "zu-door: ", `text` and a line feed to standard error in one write,
// so lines of concurrent jobs never interleave. Control characters but tab
// (and bytes that are not UTF-8) are written as zu::escape_label writes
// them. Best effort.
void say(std::string_view text);

}  // namespace zu_wire::name::process
