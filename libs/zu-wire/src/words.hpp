#pragma once
// The quoting rule of the line-oriented files of local naming; their lines
// and words are zu::split_lines and zu::split_unicode_words (zu/text.hpp).

#include <string_view>

namespace zu_wire::words {

// `text` without every double quote at both ends.
std::string_view strip_quotes(std::string_view text);

}  // namespace zu_wire::words
