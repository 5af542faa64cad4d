#pragma once
// Reader errors. A message names the problem in fixed words ("missing field
// `x`", "invalid type: null, expected a sequence"); an error found in text
// also carries where reading stopped, shown as " at line L column C". Errors
// found while reading an in-memory value carry no position.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zu/error.hpp"

namespace zu_json {

struct ReadError {
  std::string message;
  std::uint64_t line = 0;  // 0: no position (read from a value)
  std::uint64_t column = 0;

  bool has_position() const { return line != 0; }
  // The message, then " at line L column C" when there is a position.
  std::string to_string() const;
  zu::Error to_error() const { return zu::Error(to_string()); }
};

// What a reader found where it expected something else, as the messages
// describe it: "null", "boolean `true`", "integer `5`", "floating point
// `1.0`", "string \"x\"" (or "string" when the input must not be quoted),
// "sequence", "map", "unit variant".
struct Found {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map, UnitVariant };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;  // String: only valid while the message is built
  bool quoted = true;     // String: whether the text is shown

  static Found null() { return {}; }
  static Found of_bool(bool b) {
    Found f = with(Kind::Bool);
    f.boolean = b;
    return f;
  }
  static Found of_unsigned(std::uint64_t u) {
    Found f = with(Kind::Unsigned);
    f.unsigned_value = u;
    return f;
  }
  static Found of_signed(std::int64_t i) {
    Found f = with(Kind::Signed);
    f.signed_value = i;
    return f;
  }
  static Found of_float(double d) {
    Found f = with(Kind::Float);
    f.float_value = d;
    return f;
  }
  static Found of_string(std::string_view s) {
    Found f = with(Kind::String);
    f.text = s;
    return f;
  }
  static Found of_unquoted_string() {
    Found f = with(Kind::String);
    f.quoted = false;
    return f;
  }
  static Found sequence() { return with(Kind::Sequence); }
  static Found map() { return with(Kind::Map); }
  static Found unit_variant() { return with(Kind::UnitVariant); }

  std::string describe() const;

 private:
  static Found with(Kind k) {
    Found f;
    f.kind = k;
    return f;
  }
};

// The fixed message texts.
namespace msg {

std::string invalid_type(const Found& found, std::string_view expected);
std::string invalid_value(const Found& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "1 element in sequence", "32 elements in sequence".
std::string elements_in_sequence(std::size_t count);
// "struct X with 1 element", "struct variant E::V with 3 elements".
std::string with_elements(std::string_view description, std::size_t count);

inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

}  // namespace msg
}  // namespace zu_json
