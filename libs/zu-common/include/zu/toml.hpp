#pragma once
// Reading TOML: the one way in for every reader of ours. toml++'s parser
// recurses once per part of a dotted key or table name and once per nested
// array or inline table (and so does freeing its document), so a small text
// holding a key of ten thousand parts overflows the stack. The text is
// checked against bounds on its size, on the parts of one key and on the
// depth of its brackets first, and parsed only within them.
//
// toml++'s own header stays out of this one: the document is handed over as
// an owned pointer, and the readers that walk it include zu/tomlpp.hpp (their
// target links zu-toml).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zu/expected.hpp"

namespace toml {
inline namespace v3 {
class table;
}  // namespace v3
}  // namespace toml

namespace zu {

struct TomlLimits {
  std::size_t max_bytes = 0;
  std::size_t max_key_parts = 32;  // parts of one dotted key or table name
  std::size_t max_nesting = 32;    // arrays, tables and inline tables, one inside another
};

// A place in the text, both counted from 1.
struct TomlPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
};

// Why a text was not read: the parser's description of a syntax error, or
// the bound the text passes. `at` is where; none for a text over the size
// bound ("the file is {} bytes, over the {}-byte limit").
struct TomlError {
  std::optional<TomlPosition> at;
  std::string message;
};

struct TomlDocumentFree {
  void operator()(toml::table* document) const noexcept;
};
using TomlDocument = std::unique_ptr<toml::table, TomlDocumentFree>;

// The document of `text`, checked against `limits` before it is parsed.
zu::Expected<TomlDocument, TomlError> parse_toml(std::string_view text, const TomlLimits& limits);

}  // namespace zu
