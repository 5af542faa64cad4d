// The TOML form of the wallet. toml++ reads the syntax; the shape (which
// keys hold what) is checked here so the messages name the fields the way
// the JSON readers do. Writing is done by hand: the format is small and this
// keeps the key order of each entry fixed.

#include "zu/tomlpp.hpp"

#include <cstdio>

#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu/toml.hpp"
#include "zu_iam/wallet/wallet.hpp"
#include "zu_json/error.hpp"

namespace zu_iam::wallet {
namespace {

constexpr std::string_view kEntryType = "struct WalletEntry";
// The number of positions in the array form that read_entry accepts. A new field has to raise this
// along with its own branch there.
constexpr std::size_t kEntryMembers = 4;

// Where reading stopped and why, in the reader's message form.
struct ShapeError {
  zu::TomlPosition at;
  std::string message;
};

zu::TomlPosition where(const toml::node& node) {
  const toml::source_position begin = node.source().begin;
  return zu::TomlPosition{begin.line, begin.column};
}

// The shown line (or the message) with every grant token in it (a run of
// more hexadecimal digits than a node id has) replaced by a note: the token
// is a bearer credential. `caret` (a 0-based offset into the line) moves with
// the text.
std::string without_tokens(std::string_view line, std::uint64_t& caret) {
  constexpr std::size_t kNodeIdDigits = 64;
  std::string out;
  // Run positions are offsets into the input line, while caret is already shifted by earlier
  // replacements. Comparing against the moved caret would misjudge every run after the first one
  // hidden.
  const std::uint64_t old_caret = caret;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t end = i;
    while (end < line.size() && zu::is_hex_digit(line[end])) ++end;
    if (end == i) {
      out += line[i++];
      continue;
    }
    const std::size_t digits = end - i;
    // A run of exactly 64 digits stays visible, so an error beside a node id can still be read; a
    // run of 65 is hidden.
    if (digits <= kNodeIdDigits) {
      out.append(line.substr(i, digits));
    } else {
      const std::string note = "(" + std::to_string(digits) + " hexadecimal digits hidden)";
      // For a run of 70 digits at offsets 7 to 76 the note is 30 characters long, so a caret at 80
      // moves to 80 - 70 + 30 = 40, still three characters past the end of the note.
      if (old_caret >= end) {
        caret = caret - digits + note.size();
      } else if (old_caret > i) {
        // A caret inside the run goes to the start of the note: with the run at 7 and the caret at
        // 20 it drops by 13 to 7. A caret at or before the run's start needs no change.
        caret = caret - (old_caret - i);
      }
      out += note;
    }
    i = end;
  }
  return out;
}

std::string located(std::string_view text, zu::TomlPosition at, std::string_view message) {
  // A position of zero means none is known; it is raised to 1, which also keeps the column - 1
  // below from wrapping round.
  const std::uint64_t line_no = at.line == 0 ? 1 : at.line;
  const std::uint64_t column = at.column == 0 ? 1 : at.column;
  std::string_view line = text;
  for (std::uint64_t i = 1; i < line_no; ++i) {
    const std::size_t nl = line.find('\n');
    // A line number past the end of the text shows an empty line instead of failing, so the
    // message still gets out.
    if (nl == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(nl + 1);
  }
  line = line.substr(0, line.find('\n'));
  // Drops the carriage return of a CRLF ending, which would send a terminal back to the start of
  // the line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  // Only the caret follows the hidden text; the column printed in the heading stays the one in the
  // real file.
  std::uint64_t caret = column - 1;
  const std::string shown = without_tokens(line, caret);

  const std::string number = std::to_string(line_no);
  const std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + " |\n";
  out += number + " | " + shown + "\n";
  out += gutter + " | " + std::string(caret, ' ') + "^\n";
  // A type message names the value it found, which may be the token itself.
  std::uint64_t no_caret = 0;
  out += without_tokens(message, no_caret);
  return out;
}

// What a node is, as the type messages describe it.
std::string describe(const toml::node& node) {
  using zu_json::Found;
  switch (node.type()) {
    case toml::node_type::string:
      return Found::of_string(node.as_string()->get()).describe();
    case toml::node_type::integer: {
      const std::int64_t v = node.as_integer()->get();
      // The sign is checked before the cast, since -1 cast to unsigned would be reported as
      // 18446744073709551615.
      return v < 0 ? Found::of_signed(v).describe() : Found::of_unsigned(static_cast<std::uint64_t>(v)).describe();
    }
    case toml::node_type::floating_point:
      return Found::of_float(node.as_floating_point()->get()).describe();
    case toml::node_type::boolean:
      return Found::of_bool(node.as_boolean()->get()).describe();
    case toml::node_type::array:
      return Found::sequence().describe();
    case toml::node_type::table:
      return Found::map().describe();
    default:
      // Dates, times and date-times all end up here and share one word.
      return "datetime";
  }
}

ShapeError wrong_type(const toml::node& node, std::string_view expected) {
  return {where(node), "invalid type: " + describe(node) + ", expected " + std::string(expected)};
}

// The readers return nullopt for success, so callers' "if (auto e = ...)" takes the failure
// branch. The output is left untouched when the type is wrong.
std::optional<ShapeError> read_string(const toml::node& node, std::string& out) {
  if (!node.is_string()) return wrong_type(node, "a string");
  out = node.as_string()->get();
  return std::nullopt;
}

// A bad element is reported at its own position, not at the list's. The output may then hold the
// elements before it, which does not matter because the caller drops the whole entry.
std::optional<ShapeError> read_list(const toml::node& node, std::vector<std::string>& out) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return wrong_type(node, "a sequence");
  out.clear();
  for (const toml::node& element : *array) {
    std::string text;
    if (auto e = read_string(element, text)) return e;
    out.push_back(std::move(text));
  }
  return std::nullopt;
}

// Accepts an entry as a table with named keys or as an array in the fixed order node_id, cap,
// orgs, workspaces. Only node_id is required in either form, and unknown table keys are passed
// over.
std::optional<ShapeError> read_entry(const toml::node& node, WalletEntry& out) {
  if (const toml::table* table = node.as_table()) {
    const toml::node* id = table->get("node_id");
    if (id == nullptr) return ShapeError{where(node), zu_json::msg::missing_field("node_id")};
    if (auto e = read_string(*id, out.node_id)) return e;
    if (const toml::node* cap = table->get("cap")) {
      std::string token;
      if (auto e = read_string(*cap, token)) return e;
      out.cap = std::move(token);
    }
    if (const toml::node* orgs = table->get("orgs")) {
      if (auto e = read_list(*orgs, out.orgs)) return e;
    }
    if (const toml::node* spaces = table->get("workspaces")) {
      if (auto e = read_list(*spaces, out.workspaces)) return e;
    }
    return std::nullopt;
  }
  if (const toml::array* array = node.as_array()) {
    const std::string expected = zu_json::msg::with_elements(kEntryType, kEntryMembers);
    if (array->empty()) return ShapeError{where(node), zu_json::msg::invalid_length(0, expected)};
    // Shorter arrays are fine: one of two elements sets the node id and the cap and leaves both
    // lists empty.
    if (array->size() > kEntryMembers) {
      return ShapeError{where(node), zu_json::msg::invalid_length(array->size(), expected)};
    }
    if (auto e = read_string(*array->get(0), out.node_id)) return e;
    // Positions cannot be skipped: an array that gives orgs must also give a string for the cap
    // before it.
    if (array->size() > 1) {
      std::string token;
      if (auto e = read_string(*array->get(1), token)) return e;
      out.cap = std::move(token);
    }
    if (array->size() > 2) {
      if (auto e = read_list(*array->get(2), out.orgs)) return e;
    }
    if (array->size() > 3) {
      if (auto e = read_list(*array->get(3), out.workspaces)) return e;
    }
    return std::nullopt;
  }
  return wrong_type(node, kEntryType);
}

// Decides whether an alias can stand unquoted in a table header. A dot must not pass:
// [entries.a.b] would read back as a table b inside an entry a. An empty alias needs quotes too.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A TOML basic string. The text must be UTF-8 already.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass the c < 0x20 test
    // below, so multi-byte UTF-8 characters would be broken into escapes.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out += key;
  out += " = [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_string(out, items[i]);
  }
  out += "]\n";
}

// append_string copies bytes from 0x80 up as they are, so each text that write_toml passes to it
// is checked here first, the alias included.
bool all_utf8(const std::string& alias, const WalletEntry& e) {
  if (!zu::is_valid_utf8(alias) || !zu::is_valid_utf8(e.node_id)) return false;
  if (e.cap && !zu::is_valid_utf8(*e.cap)) return false;
  for (const auto& s : e.orgs) {
    if (!zu::is_valid_utf8(s)) return false;
  }
  for (const auto& s : e.workspaces) {
    if (!zu::is_valid_utf8(s)) return false;
  }
  return true;
}

}  // namespace

// Only the top-level "entries" table is looked at; without it the wallet is empty. The first bad
// entry fails the whole read, so a caller never gets part of a wallet.
zu::Expected<Entries, std::string> read_toml(std::string_view text) {
  auto parsed = zu::parse_toml(text, zu::TomlLimits{kMaxFileBytes, kMaxKeyParts, kMaxNesting});
  if (!parsed) {
    const zu::TomlError& e = parsed.error();
    // Without a position there is no line to show, so the message goes out alone.
    if (!e.at) return zu::unexpected(e.message);
    return zu::unexpected(located(text, *e.at, e.message));
  }
  const toml::table& document = **parsed;
  Entries entries;
  const toml::node* node = document.get("entries");
  if (node == nullptr) return entries;
  const toml::table* table = node->as_table();
  if (table == nullptr) {
    ShapeError e = wrong_type(*node, "a map");
    return zu::unexpected(located(text, e.at, e.message));
  }
  for (const auto& [key, value] : *table) {
    WalletEntry entry;
    if (auto e = read_entry(value, entry)) return zu::unexpected(located(text, e->at, e->message));
    entries.insert_or_assign(std::string(key.str()), std::move(entry));
  }
  return entries;
}

// Each entry becomes its own table, with a blank line between entries: the alias account gives
// [entries.account], and my laptop gives [entries."my laptop"]. The keys come in the order
// read_entry uses for its array form.
zu::Expected<std::string, std::string> write_toml(const Entries& entries) {
  // An empty wallet still gets its table header, which read_toml reads back as no entries.
  if (entries.empty()) return std::string("[entries]\n");
  std::string out;
  bool first = true;
  for (const auto& [alias, entry] : entries) {
    if (!all_utf8(alias, entry)) return zu::unexpected("wallet entry text is not valid UTF-8");
    if (!first) out += '\n';
    first = false;
    out += "[entries.";
    if (is_bare_key(alias)) {
      out += alias;
    } else {
      append_string(out, alias);
    }
    out += "]\nnode_id = ";
    append_string(out, entry.node_id);
    out += '\n';
    if (entry.cap) {
      out += "cap = ";
      append_string(out, *entry.cap);
      out += '\n';
    }
    if (!entry.orgs.empty()) append_list(out, "orgs", entry.orgs);
    if (!entry.workspaces.empty()) append_list(out, "workspaces", entry.workspaces);
  }
  // What is saved must load again.
  if (out.size() > kMaxFileBytes) {
    return zu::unexpected("the wallet would be " + std::to_string(out.size()) + " bytes, over the " +
                          std::to_string(kMaxFileBytes) + "-byte limit");
  }
  return out;
}

}  // namespace zu_iam::wallet
