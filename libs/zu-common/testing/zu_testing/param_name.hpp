#pragma once
// A parameterized test's name from a case's label, as GoogleTest takes it:
// letters and digits kept, spaces turned to '_', the rest dropped.

#include <cctype>
#include <string>
#include <string_view>

namespace zu_testing {

inline std::string test_name_of(std::string_view label) {
  std::string name;
  for (const char c : label) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    if (c == ' ') name += '_';
  }
  return name;
}

}  // namespace zu_testing
