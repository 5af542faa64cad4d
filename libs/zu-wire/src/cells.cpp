// The cell index and the cell manifests that the local supervisor reads.
// Manifests are read line by line, not as TOML: only `key = value` lines
// inside a section headed exactly [wire] or [cell] count.

#include <system_error>
#include <utility>

#include "words.hpp"
#include "zu/env.hpp"
#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu_wire/name.hpp"

namespace zu_wire::name {
namespace {

// The most that read_text asks read_file for, 16 MiB; manifests and the index both pass through
// it.
constexpr std::size_t kMaxTextFile = 16 * 1024 * 1024;
// Counted from the search root, which is depth 0. Manifests in a folder at depth 3 are still read,
// but its subfolders are not listed.
constexpr int kMaxManifestDepth = 3;

// A file that cannot be read and one that is not UTF-8 both give nullopt, so callers treat either
// as if it were absent.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = zu::read_file(path, kMaxTextFile);
  if (!bytes) return std::nullopt;
  std::string text(zu::as_text(*bytes));
  if (!zu::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The api value must match exactly, case included. An unreadable manifest counts as not declaring
// it, which lets find_manifest probe paths that may not exist.
bool declares(const std::filesystem::path& manifest, std::string_view api) {
  const auto text = read_text(manifest);
  if (!text) return false;
  const auto value = wire_field(*text, "api");
  return value && *value == api;
}

// The two full names must match whole: "target" is skipped, "targets" is searched.
bool skipped_folder(const std::string& name) {
  return name.starts_with('.') || name == "node_modules" || name == "target";
}

// A folder name as text; bytes that are not UTF-8 would only matter for the
// checks above, which look at ASCII.
std::string folder_name(const std::filesystem::path& path) { return path.filename().string(); }

}  // namespace

// Everything from the first '#' on is dropped before the words are counted, so "a b c d # note"
// gives {a, b, c} and "a b # c" gives nothing. Words past the third are ignored; duplicates stay,
// in file order.
std::vector<CellEntry> parse_cells_index(std::string_view text) {
  std::vector<CellEntry> out;
  for (std::string_view line : zu::split_lines(text)) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto w = zu::split_unicode_words(line);
    if (w.size() < 3) continue;
    out.push_back({std::string(w[0]), std::string(w[1]), std::string(w[2])});
  }
  return out;
}

// ZU_CELLS_INDEX replaces the default path entirely. An unreadable index gives an empty list, the
// same as an index without entries.
std::vector<CellEntry> cells_index() {
  const auto value = zu::env_var("ZU_CELLS_INDEX");
  const std::filesystem::path file = value ? std::filesystem::path(*value) : home() / "dev/hollowmere/cells.index";
  const auto text = read_text(file);
  if (!text) return {};
  return parse_cells_index(*text);
}

// Walks the folders depth first with its own stack and returns the first manifest that declares
// the API. Siblings come in the order the system lists them, reversed by the stack, so with two
// matching manifests the winner is not fixed. Within one folder cell.toml goes before zuapp.toml.
std::optional<std::filesystem::path> find_manifest(std::string_view api) {
  const auto value = zu::env_var("ZU_WIRE_APPS");
  const std::filesystem::path root = value ? std::filesystem::path(*value) : home() / "dev";
  std::vector<std::pair<std::filesystem::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    // The entry is moved into a local pair before the pop; a reference to the stack's top would
    // dangle after it and after the pushes below.
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    for (const char* file : {"cell.toml", "zuapp.toml"}) {
      if (declares(dir / file, api)) return dir / file;
    }
    if (depth >= kMaxManifestDepth) continue;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A folder that cannot be listed is passed over, and the search goes on with the rest of the
    // stack.
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::error_code type_ec;
      // The link itself is examined, not its target, so linked folders are not entered and a link
      // back to a parent cannot make the walk go round.
      const auto status = entry.symlink_status(type_ec);
      if (type_ec || !std::filesystem::is_directory(status)) continue;
      if (skipped_folder(folder_name(entry.path()))) continue;
      stack.emplace_back(entry.path(), depth + 1);
    }
  }
  return std::nullopt;
}

// The first matching key in a counting section wins, across [wire] and [cell] alike. Keys before
// the first header do not count, and any other header stops the counting until the next [wire] or
// [cell].
std::optional<std::string> wire_field(std::string_view manifest, std::string_view key) {
  bool counting = false;
  for (std::string_view raw : zu::split_lines(manifest)) {
    const std::string_view line = zu::trim_unicode(raw);
    if (line.starts_with('[')) {
      counting = line == "[wire]" || line == "[cell]";
      continue;
    }
    if (!counting) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (zu::trim_unicode(line.substr(0, eq)) != key) continue;
    std::string_view value = line.substr(eq + 1);
    if (const auto hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
    return std::string(words::strip_quotes(zu::trim_unicode(value)));
  }
  return std::nullopt;
}

// An absent key or a value without brackets gives nullopt, while "[]" gives an empty list. Empty
// pieces are dropped, so a trailing comma is harmless: [run, fast,] gives run and fast.
std::optional<std::vector<std::string>> argv_field(std::string_view manifest, std::string_view key) {
  const auto value = wire_field(manifest, key);
  if (!value) return std::nullopt;
  std::string_view list = zu::trim_unicode(*value);
  if (list.size() < 2 || !list.starts_with('[') || !list.ends_with(']')) return std::nullopt;
  list = list.substr(1, list.size() - 2);
  std::vector<std::string> out;
  for (;;) {
    const auto comma = list.find(',');
    // Without a comma, substr takes the whole rest, so the last piece is handled here before the
    // loop ends.
    const std::string_view piece = words::strip_quotes(zu::trim_unicode(list.substr(0, comma)));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The result brings its own leading space, so it can be appended directly to a line, and an empty
// result adds nothing. A value with whitespace inside is left out, since it would read as several
// words.
std::string rev_field() {
  const auto value = zu::env_var("ZU_CELL_REV");
  if (!value || value->empty() || zu::has_unicode_space(*value)) return {};
  return " rev=" + *value;
}

}  // namespace zu_wire::name
