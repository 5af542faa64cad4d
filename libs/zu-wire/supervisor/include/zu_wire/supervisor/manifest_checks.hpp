#pragma once
// What the supervisor reads from a cell's manifest before it starts the
// cell: its dependencies, whether it can run on this machine, who starts it,
// whether its program is built, its start command, and its environment file.
// Manifests are read with the section-aware readers of name.hpp; an
// unreadable manifest reads as empty.
//
//   [cell]
//   api = "files"
//   crate = "files-cell"          # built with the fixed build command
//   args = ["--port", "0"]
//   needs = ["auth"]
//   depends_on = ["store@1.2"]
//   os = ["linux"]
//   requires = ["ffmpeg"]
//   [launch]
//   by = "door"                   # empty or "door": the supervisor starts it

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/expected.hpp"

namespace zu_wire::name {

// The manifest's text; the failure is the read error's text. Bounded like
// every text file of local naming.
zu::Expected<std::string, std::string> read_manifest(const std::filesystem::path& manifest);

// The manifest's folder, "." when the path has none.
std::filesystem::path manifest_dir(const std::filesystem::path& manifest);

// "needs" as written, then each "depends_on" item up to its first "@",
// unless empty or already listed.
std::vector<std::string> needs(const std::filesystem::path& manifest);

// Why the cell cannot run here:
//   needs os ["windows"], this is linux     (an "os" list without this system; empty counts)
//   requires ["ffmpeg", "sox"] on PATH     (programs of "requires" in no PATH folder)
// The PATH check is made only when the os check passes. A required program
// is present when some PATH folder joined with its exact name is a regular
// file. Nothing for an unreadable manifest.
std::optional<std::string> unmet(const std::filesystem::path& manifest);
// The same over a manifest text and a PATH value (nothing: PATH absent).
std::optional<std::string> unmet_in(std::string_view manifest, const std::optional<std::string>& path_value);

// The starter named by the first `by = ...` line of the [launch] section,
// unless it is empty or "door".
std::optional<std::string> launched_by(const std::filesystem::path& manifest);
std::optional<std::string> launched_by_in(std::string_view manifest);

// True when the manifest names a "crate" and the program of its start
// command does not exist. A cell without "crate" is never unbuilt.
bool unbuilt(const std::filesystem::path& manifest);

// CARGO_TARGET_DIR when set (also empty), else home()/.cache/zu-cargo-target.
std::filesystem::path target_dir();

// Without "crate": the "spawn" list. With crate C: the newer of
// target_dir()/release/C and home()/.local/bin/C (the first on a tie or when
// neither exists), followed by the "args" list. A relative target folder is
// looked at from `dir`, the manifest's folder: the build writes there and
// the start runs there.
std::optional<std::vector<std::string>> spawn_cmd(std::string_view manifest, const std::filesystem::path& dir = {});

// The per-cell environment file: <api>.env in ZU_DOOR_ENV_DIR when present,
// else in home()/.config/zu-door/env.
std::filesystem::path cell_env_file(std::string_view api);

// The NAME=value pairs of the cell's environment file, in file order.
// Nothing for an API name that is empty, begins with "." or holds "/", "\"
// or a NUL, or when the file is missing, unreadable, not UTF-8 or larger
// than kMaxCellEnvFile.
std::vector<std::pair<std::string, std::string>> cell_env(std::string_view api);
inline constexpr std::size_t kMaxCellEnvFile = 64 * 1024;

// Lines trimmed; empty ones, "#" comments and lines without "=" skipped;
// name and value trimmed, quotes kept; a name of anything but ASCII letters,
// digits and "_" drops its line.
std::vector<std::pair<std::string, std::string>> parse_cell_env(std::string_view text);

}  // namespace zu_wire::name

namespace zu_wire::find {

// Why the cell that serves `api` cannot run on this computer, from its local
// manifest (unmet); nothing without a manifest or without a reason.
std::optional<std::string> pinned_away(std::string_view api);

}  // namespace zu_wire::find
