#pragma once
// One build, clone or pull command run to its end while logging it: its
// command line, every line of its standard output and every text of its
// error output become events, and the error texts are also mirrored to
// standard error as "zu-door: <kind> <name>: <text>", control characters
// written as \u{1b} and the like.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/expected.hpp"

namespace zu_wire::name {

// Variables set over the inherited environment, in order.
using ExtraEnv = std::vector<std::pair<std::string, std::filesystem::path>>;

// How long a logged command may run: ZU_WIRE_CMD_LIMIT_S (whole seconds,
// more than zero) when set, else one hour.
inline constexpr const char* kCommandLimitVariable = "ZU_WIRE_CMD_LIMIT_S";
inline constexpr std::chrono::seconds kCommandLimit{3600};
std::chrono::milliseconds command_limit();

// Runs `words` (non-empty: the program, then its arguments) in `dir`, in a
// session and process group of its own without a controlling terminal, with
// standard input from /dev/null (nothing can ask the user) and returns
// once the command has ended (with what it wrote; a process it left in the
// background is not waited for) or its time limit (`limit`, else
// command_limit()) has passed, when the whole group is killed.
// Standard output: one event per line (line feed ended, a carriage return
// before it dropped), empty lines included, a line that is not UTF-8
// decoded leniently; it is read to its end (or a read error). Error output:
// each line is decoded leniently, cut at carriage returns and trimmed; every
// non-empty text is mirrored and logged. Lines longer than 64 KiB are logged
// in pieces. Failures, as texts:
//   ["git", "pull"]: No such file or directory (os error 2)   (cannot start)
//   ["sh", "-c", "exit 2"]: exit status: 2                     (unsuccessful end)
//   ["git", "pull"]: still running after the time limit of 3600 s, so it was
//     killed with its process group (ZU_WIRE_CMD_LIMIT_S sets the limit in seconds)
//   the system's text when waiting fails.
zu::Expected<void, std::string> run_logged(const std::vector<std::string>& words, const std::filesystem::path& dir,
                                           std::string_view name, std::string_view kind, const ExtraEnv& env,
                                           std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace zu_wire::name
