/*
 * Builds one-line debug texts: quoted strings, lists, tuples and named fields. Strings are quoted
 * by zu::debug_quote, while debug_tuple and DebugStruct::field insert values as given, so callers
 * quote them first or use DebugStruct::text.
 */
#include "zu_wire/debug.hpp"

#include "zu/text.hpp"

namespace zu_wire {
void append_quoted(std::string& out, std::string_view text) { out += zu::debug_quote(text); }

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, texts[i]);
  }
  out += ']';
  return out;
}

std::string debug_tuple(std::string_view name, std::string_view value) {
  std::string out(name);
  out += '(';
  out += value;
  out += ')';
  return out;
}

// any_ picks the opening brace or a comma: two fields append " { a: 1, b: 2" and finish closes it.
DebugStruct& DebugStruct::field(std::string_view name, std::string_view value) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += value;
  return *this;
}

DebugStruct& DebugStruct::number(std::string_view name, std::uint64_t value) {
  return field(name, std::to_string(value));
}

DebugStruct& DebugStruct::text(std::string_view name, std::string_view value) {
  return field(name, quoted(value));
}

// Without fields no braces appear. The text is moved out, so call this last.
std::string DebugStruct::finish() {
  if (any_) out_ += " }";
  return std::move(out_);
}

}  // namespace zu_wire
