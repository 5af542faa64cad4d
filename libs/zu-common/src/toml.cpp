#include "zu/toml.hpp"

#include "zu/tomlpp.hpp"

namespace zu {
namespace {

// Where a text first passes the key-part or nesting bound. This walks the
// text the way TOML splits it (strings, comments, brackets) and stops at the
// first key of more than `max_key_parts` parts or bracket deeper than
// `max_nesting`, before the parser sees it. Dots are counted per run between
// "=", ",", brackets and line ends: within such a run a value holds at most
// one or two (a float, a time), so the count is that of the key's parts.
std::optional<TomlError> too_deep(std::string_view text, const TomlLimits& limits) {
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  std::size_t dots = 0;
  std::size_t depth = 0;
  auto at = [&](std::size_t i) { return TomlPosition{line, i - line_start + 1}; };
  auto new_line = [&](std::size_t i) {
    ++line;
    line_start = i + 1;
  };
  // Skips the string opening at `i`; returns the index after its end (or
  // the text's end: the parser reports the unterminated string).
  auto skip_string = [&](std::size_t i) {
    const char quote = text[i];
    const bool multi = text.substr(i, 3) == std::string(3, quote);
    std::size_t j = i + (multi ? 3 : 1);
    while (j < text.size()) {
      const char c = text[j];
      if (c == '\\' && quote == '"') {
        if (j + 1 < text.size() && text[j + 1] == '\n') new_line(j + 1);
        j += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi) return j;
        new_line(j);
      }
      if (c == quote && !multi) return j + 1;
      if (c == quote && text.substr(j, 3) == std::string(3, quote)) {
        // Up to two quotes of the string's own may stand just before its
        // closing three: the run ends it.
        std::size_t end = j + 3;
        while (end < text.size() && end < j + 5 && text[end] == quote) ++end;
        return end;
      }
      ++j;
    }
    return j;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '"':
      case '\'':
        i = skip_string(i);
        continue;
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        continue;
      case '\n':
        new_line(i);
        dots = 0;
        break;
      case '=':
      case ',':
        dots = 0;
        break;
      case '[':
      case '{':
        dots = 0;
        if (++depth > limits.max_nesting) {
          return TomlError{at(i), "arrays, tables and inline tables nest deeper than " +
                                      std::to_string(limits.max_nesting) + " levels"};
        }
        break;
      case ']':
      case '}':
        dots = 0;
        if (depth > 0) --depth;
        break;
      case '.':
        if (++dots >= limits.max_key_parts) {
          return TomlError{at(i), "a dotted key has more than " + std::to_string(limits.max_key_parts) + " parts"};
        }
        break;
      default:
        break;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

void TomlDocumentFree::operator()(toml::table* document) const noexcept { delete document; }

zu::Expected<TomlDocument, TomlError> parse_toml(std::string_view text, const TomlLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return zu::unexpected(TomlError{std::nullopt, "the file is " + std::to_string(text.size()) +
                                                      " bytes, over the " + std::to_string(limits.max_bytes) +
                                                      "-byte limit"});
  }
  if (auto deep = too_deep(text, limits)) return zu::unexpected(std::move(*deep));
  try {
    return TomlDocument(new toml::table(toml::parse(text)));
  } catch (const toml::parse_error& e) {
    const toml::source_position begin = e.source().begin;
    return zu::unexpected(TomlError{TomlPosition{begin.line, begin.column}, std::string(e.description())});
  }
}

}  // namespace zu
