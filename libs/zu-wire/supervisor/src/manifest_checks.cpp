/*
 * Answers questions about a cell from its manifest and its env file: what it needs, why it cannot
 * run here, who starts it and with which command. Functions that take a manifest path read the
 * file anew on each call through read_manifest() and hand the text on to the `_in` functions or
 * the field readers, so an edit shows at the next call. Only read_manifest() reports why a file
 * could not be read; its callers here turn that into an answer such as no reason, no launcher or
 * not unbuilt.
 */
#include "zu_wire/supervisor/manifest_checks.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <unordered_set>

#include "process.hpp"
#include "words.hpp"
#include "zu/env.hpp"
#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu_wire/debug.hpp"
#include "zu_wire/name.hpp"

namespace zu_wire::name {
namespace {

// The same bound the manifest search reads with, so a manifest it finds is
// readable here too.
constexpr std::size_t kMaxManifest = 16 * 1024 * 1024;

std::string manifest_text(const std::filesystem::path& manifest) {
  auto text = read_manifest(manifest);
  return text ? std::move(*text) : std::string();
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : zu::split_lines(text)) out.push_back(zu::trim_unicode(line));
  return out;
}

// ASCII ranges are spelled out, so the locale has no say. A digit may also come first.
bool is_env_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Empty entries are kept: "/a::/b" gives "/a", "" and "/b". An empty folder joined with a program
// leaves a relative path, so it stands for the current directory.
std::vector<std::string> path_folders(const std::string& value) {
  std::vector<std::string> out;
  std::string_view rest = value;
  for (;;) {
    const auto sep = rest.find(process::kPathListSeparator);
    out.emplace_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return out;
}

// A folder that is missing or cannot be read counts as not holding the program, since the error
// code is dropped. Links are followed, and the execute permission is not looked at. An absolute
// `program` replaces the folder in the join, so it is tested as it stands.
bool on_path(const std::vector<std::string>& folders, const std::string& program) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(folder) / program, ec);
  });
}

std::optional<std::filesystem::file_time_type> modified(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

}  // namespace

// Fails on a file that cannot be read within the bound and on one that is not UTF-8, so the
// parsers that get this text can rely on its encoding.
zu::Expected<std::string, std::string> read_manifest(const std::filesystem::path& manifest) {
  auto bytes = zu::read_file(manifest, kMaxManifest);
  if (!bytes) return zu::unexpected(bytes.error().message());
  std::string text(zu::as_text(*bytes));
  if (!zu::is_valid_utf8(text)) return zu::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// A bare "cell.toml" has an empty parent path; "." keeps the result usable as a working directory.
std::filesystem::path manifest_dir(const std::filesystem::path& manifest) {
  auto dir = manifest.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::vector<std::string> needs(const std::filesystem::path& manifest) {
  const std::string text = manifest_text(manifest);
  std::vector<std::string> out = argv_field(text, "needs").value_or(std::vector<std::string>{});
  // A set, not a search of `out` per item: a manifest of megabytes may list
  // a million names.
  std::unordered_set<std::string> listed(out.begin(), out.end());
  // "db@2" becomes "db", and an item without "@" is taken whole because substr() accepts npos. A
  // name already listed, in either field, is skipped, so the "needs" entries keep their place at
  // the front.
  for (const auto& item : argv_field(text, "depends_on").value_or(std::vector<std::string>{})) {
    std::string name = item.substr(0, item.find('@'));
    if (name.empty() || !listed.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// The system is checked before the programs, so on the wrong one the reason names only that.
// Without a "requires" field PATH does not matter; with one and no `path_value`, each listed
// program counts as missing.
std::optional<std::string> unmet_in(std::string_view manifest, const std::optional<std::string>& path_value) {
  if (const auto os = argv_field(manifest, "os")) {
    if (std::find(os->begin(), os->end(), process::kOsName) == os->end()) {
      return "needs os " + quoted_list(*os) + ", this is " + std::string(process::kOsName);
    }
  }
  const auto required = argv_field(manifest, "requires");
  if (!required) return std::nullopt;
  const auto folders = path_value ? path_folders(*path_value) : std::vector<std::string>{};
  std::vector<std::string> missing;
  for (const auto& program : *required) {
    if (!on_path(folders, program)) missing.push_back(program);
  }
  if (missing.empty()) return std::nullopt;
  return "requires " + quoted_list(missing) + " on PATH";
}

// No value means no known reason against running, which includes a manifest that cannot be read.
std::optional<std::string> unmet(const std::filesystem::path& manifest) {
  const auto text = read_manifest(manifest);
  if (!text) return std::nullopt;
  // PATH is the system's, whatever its bytes: it is not text to show.
  const char* path = std::getenv("PATH");
  return unmet_in(*text, path ? std::optional<std::string>(path) : std::nullopt);
}

// Scans line by line and answers from the first `by` key under a header that reads exactly
// "[launch]" after trimming; any other line that begins with "[" ends the section. No value means
// the door itself starts the cell.
std::optional<std::string> launched_by_in(std::string_view manifest) {
  bool in_launch = false;
  for (std::string_view line : trimmed_lines(manifest)) {
    if (line.starts_with('[')) {
      in_launch = line == "[launch]";
      continue;
    }
    if (!in_launch) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || zu::trim_unicode(line.substr(0, eq)) != "by") continue;
    std::string_view value = line.substr(eq + 1);
    // The comment goes before the quotes, as in `by = "cron" # nightly`, where the closing quote
    // is last only after the cut and the trim. A "#" inside the quotes ends the value too.
    value = value.substr(0, value.find('#'));
    value = words::strip_quotes(zu::trim_unicode(value));
    if (value.empty() || value == "door") return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> launched_by(const std::filesystem::path& manifest) {
  const auto text = read_manifest(manifest);
  if (!text) return std::nullopt;
  return launched_by_in(*text);
}

// True only for a cell with a "crate" whose chosen program does not exist. A cell that has just a
// "spawn" list is never reported, as there is no crate to build.
bool unbuilt(const std::filesystem::path& manifest) {
  const auto text = read_manifest(manifest);
  if (!text) return false;
  const auto dir = manifest_dir(manifest);
  const auto command = spawn_cmd(*text, dir);
  if (!command || command->empty() || !wire_field(*text, "crate")) return false;
  std::error_code ec;
  // Joining with an absolute program path yields that path alone, so `dir` matters only for a
  // relative one.
  return !std::filesystem::exists(dir / command->front(), ec);
}

std::filesystem::path target_dir() {
  if (auto value = zu::env_var("CARGO_TARGET_DIR")) return std::filesystem::path(*value);
  return home() / ".cache/zu-cargo-target";
}

// A "crate" takes precedence over "spawn", which is then not read. The program is the build output
// unless the installed copy is strictly newer, and "args" follow it in their order.
std::optional<std::vector<std::string>> spawn_cmd(std::string_view manifest, const std::filesystem::path& dir) {
  const auto crate = wire_field(manifest, "crate");
  if (!crate) return argv_field(manifest, "spawn");
  // Kept relative in the command: the start runs it from `dir`.
  const std::filesystem::path built = target_dir() / "release" / *crate;
  const std::filesystem::path installed = home() / ".local/bin" / *crate;
  std::filesystem::path program = built;
  if (const auto installed_at = modified(dir / installed)) {
    const auto built_at = modified(dir / built);
    // Built at 10:00 and installed at 10:05 picks the installed copy; equal times keep the built
    // one. When neither exists the built path stays, which is what lets unbuilt() notice that it
    // is absent.
    if (!built_at || *built_at < *installed_at) program = installed;
  }
  std::vector<std::string> command{program.string()};
  for (auto& arg : argv_field(manifest, "args").value_or(std::vector<std::string>{})) command.push_back(std::move(arg));
  return command;
}

// `api` goes into the file name unchecked, so a caller must first refuse names that could leave
// the folder, as cell_env() does.
std::filesystem::path cell_env_file(std::string_view api) {
  // Any value counts here, also one that is not text.
  const char* dir = std::getenv("ZU_DOOR_ENV_DIR");
  const std::filesystem::path folder = dir ? std::filesystem::path(dir) : home() / ".config/zu-door/env";
  return folder / (std::string(api) + ".env");
}

// Splits at the first "=", so "A=b=c" gives the value "b=c". Quotes stay part of the value, an
// empty value is kept, and repeated names are all returned in file order. Lines without a valid
// name are skipped without a report.
std::vector<std::pair<std::string, std::string>> parse_cell_env(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view line : trimmed_lines(text)) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = zu::trim_unicode(line.substr(0, eq));
    if (!is_env_name(name)) continue;
    out.emplace_back(std::string(name), std::string(zu::trim_unicode(line.substr(eq + 1))));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> cell_env(std::string_view api) {
  // The name becomes a file name, so separators and a leading dot are refused. The explicit length
  // 3 is needed for the set to include the NUL byte, at which a plain literal would end.
  if (api.empty() || api.starts_with('.') ||
      api.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return {};
  }
  const auto file = cell_env_file(api);
  // Only a regular file: a FIFO or device here would block or never end.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return {};
  auto bytes = zu::read_file(file, kMaxCellEnvFile);
  if (!bytes) return {};
  const std::string_view text = zu::as_text(*bytes);
  if (!zu::is_valid_utf8(text)) return {};
  return parse_cell_env(text);
}

}  // namespace zu_wire::name

namespace zu_wire::find {

// No value has two meanings here: no manifest was found for `api`, or nothing in it speaks against
// running on this system.
std::optional<std::string> pinned_away(std::string_view api) {
  const auto manifest = name::find_manifest(api);
  if (!manifest) return std::nullopt;
  return name::unmet(*manifest);
}

}  // namespace zu_wire::find
