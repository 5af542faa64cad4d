#pragma once
// The two options of the desktop program. Each is recognised anywhere on the
// line, only as a whole argument and only at its first occurrence; every
// other argument is ignored. An empty value counts as none.

#include <optional>
#include <string>
#include <vector>

namespace bramble_native {

inline constexpr const char* kDefaultExportDir = "web-out";

struct CommandLine {
  std::optional<std::string> export_web;  // output folder of the static export
  std::optional<std::string> shots;       // screenshot folder of a --shots run
};

// `args` holds the program path first.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The process's own arguments, read from /proc/self/cmdline on every call.
std::vector<std::string> process_args();

// The screenshot folder of this run, or none; reads the command line again each time.
std::optional<std::string> shots_dir();

}  // namespace bramble_native
