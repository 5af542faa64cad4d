#pragma once
// UTF-8 helpers shared by the reader and the writer.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zu_json::detail {

inline bool is_continuation(int c) { return c >= 0 && (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at p (whose first byte
// is 0x80 or above), or 0: no overlong forms, no surrogates, nothing above
// U+10FFFF.
inline std::size_t utf8_sequence(const char* p, const char* end) {
  const auto at = [&](std::size_t i) -> int { return p + i < end ? static_cast<unsigned char>(p[i]) : -1; };
  const int b0 = at(0);
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return is_continuation(at(1)) ? 2 : 0;
  if (b0 < 0xF0) {
    const int b1 = at(1);
    const int lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const int hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && is_continuation(at(2)) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    const int b1 = at(1);
    const int lo = b0 == 0xF0 ? 0x90 : 0x80;
    const int hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && is_continuation(at(2)) && is_continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace zu_json::detail
