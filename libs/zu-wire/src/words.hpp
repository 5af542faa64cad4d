#pragma once
// Small text helpers for the line-oriented files of local naming: words
// split at Unicode white space, lines, and quote stripping.

#include <string_view>
#include <vector>

namespace zu_wire::words {

// True for a code point with the Unicode White_Space property.
bool is_space(char32_t c);

// The words of valid UTF-8 `text`, split at runs of Unicode white space.
std::vector<std::string_view> split(std::string_view text);

// True when valid UTF-8 `text` holds a white space character.
bool has_space(std::string_view text);

// Lines ended by a line feed, a carriage return before it dropped; no empty
// last line after a final line feed.
std::vector<std::string_view> lines(std::string_view text);

// `text` without every double quote at both ends.
std::string_view strip_quotes(std::string_view text);

}  // namespace zu_wire::words
