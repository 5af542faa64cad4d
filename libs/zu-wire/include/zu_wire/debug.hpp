#pragma once
// The Debug form that messages show for the system's records:
//   unit variant        Name
//   one unnamed value   Name(value)
//   named fields        Name { a: 1, b: "x" }
// Numbers in decimal, texts quoted with backslash escapes, lists in brackets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zu_wire {

// Appends `text` in double quotes: \" \\ \n \r \t \0 escaped, other control
// characters as \u{hex}; bytes that are not UTF-8 show as \u{fffd}.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& texts);

// Name(value), `value` already in its Debug form.
std::string debug_tuple(std::string_view name, std::string_view value);

// Name { field: value, ... }
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  // `value` already in its Debug form.
  DebugStruct& field(std::string_view name, std::string_view value);
  DebugStruct& number(std::string_view name, std::uint64_t value);
  DebugStruct& text(std::string_view name, std::string_view value);
  std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace zu_wire
