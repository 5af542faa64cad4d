#pragma once
// Line and word splitting for the gate's text files.

#include <string_view>
#include <utility>
#include <vector>

namespace zu_gate::text {

// Lines ended by a line feed, a carriage return before it dropped; no empty
// line after a final line feed.
inline std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool fed = end != std::string_view::npos;
    if (!fed) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (fed && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = fed ? end + 1 : end;
  }
  return out;
}

inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at text[at] of valid UTF-8 and its length in bytes.
inline std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1};
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x7F >> n);
  for (std::size_t i = 1; i < n && at + i < text.size(); ++i) c = (c << 6) | (text[at + i] & 0x3F);
  return {c, n};
}

// Words of valid UTF-8 split at runs of Unicode white space.
inline std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, n] = code_point(text, at);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += n;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace zu_gate::text
