/*
 * Builds the wording of read errors. What was met in the input is held as a Found, whose
 * description the msg functions join to the text naming what was expected. A ReadError holds the
 * finished message, and its position is added only when to_string is called. Nothing here keeps
 * state between calls.
 */
#include "zu_json/error.hpp"

#include "zu/text.hpp"
#include "zu_json/form.hpp"
#include "zu_json/writer.hpp"

namespace zu_json {

std::string ReadError::to_string() const {
  // Errors from an in-memory value have no line or column, so the message stands alone.
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Found::describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Signed:
      return "integer `" + std::to_string(signed_value) + "`";
    case Kind::Float:
      // format_double keeps the fraction, so 1.0 gives `1.0` and stays distinct from the integer
      // `1`.
      return "floating point `" + format_double(float_value) + "`";
    case Kind::String:
      // Without `quoted` the text stays out of the message: it may be a key, and error texts are
      // printed and logged.
      return quoted ? "string " + zu::debug_quote(text) : std::string("string");
    case Kind::Sequence:
      return "sequence";
    case Kind::Map:
      return "map";
    case Kind::UnitVariant:
      return "unit variant";
  }
  return {};
}

std::string TypeName::text() const {
  std::string out(kind);
  out += ' ';
  // With an owner the result reads "struct variant E::V"; an empty owner drops the "::" too.
  if (!owner.empty()) {
    out += owner;
    out += "::";
  }
  out += name;
  return out;
}

namespace msg {

std::string invalid_type(const Found& found, std::string_view expected) {
  return "invalid type: " + found.describe() + ", expected " + std::string(expected);
}

std::string invalid_value(const Found& found, std::string_view expected) {
  return "invalid value: " + found.describe() + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  const auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  // Two names give "`a` or `b`", three give "one of `a`, `b`, `c`", in the caller's order.
  switch (expected.size()) {
    case 0:
      out += "there are no variants";
      break;
    case 1:
      out += quoted(expected[0]);
      break;
    case 2:
      out += quoted(expected[0]) + " or " + quoted(expected[1]);
      break;
    default:
      out += "one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(expected[i]);
      }
  }
  return out;
}

std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? "1 element in sequence" : std::to_string(count) + " elements in sequence";
}

std::string with_elements(std::string_view description, std::size_t count) {
  // The parentheses matter: + binds tighter than ?:, so without them the joined string would
  // become the condition.
  return std::string(description) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace msg
}  // namespace zu_json
