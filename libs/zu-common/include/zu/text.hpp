#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zu/utf8.hpp"  // is_valid_utf8 and the rest of the UTF-8 rules

namespace zu {

// Removes Unicode white space (the White_Space property) at both ends.
// Text that is not valid UTF-8 is trimmed of ASCII white space only.
std::string_view trim_unicode(std::string_view text);

// `text` without the byte-order mark (U+FEFF in UTF-8) some editors write
// at the start of a file, which would otherwise join its first word.
std::string_view without_byte_order_mark(std::string_view text);

// Lines ended by a line feed, a carriage return before it dropped; no empty
// last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// The words of valid UTF-8 `text`, split at runs of Unicode white space.
std::vector<std::string_view> split_unicode_words(std::string_view text);

// True when valid UTF-8 `text` holds a Unicode white space character.
bool has_unicode_space(std::string_view text);

enum class LetterCase { Lower, Upper };

// Full Unicode case mapping in the root locale (no language's own rules):
// the final sigma, and one letter to several ("\u00DF" to "SS"). A byte that
// is not part of valid UTF-8 becomes U+FFFD.
std::string change_case(std::string_view text, LetterCase to);

// A character as a quoted literal: 'a', '\n', '\'', '\u{80}'.
std::string char_literal(char32_t c);

// Text in double quotes with backslash escapes, the way diagnostics show
// strings: "a\"b\n".
std::string debug_quote(std::string_view text);

// True when `text` is valid UTF-8 without control characters (tab apart)
// or line separators: one line however a reader splits it.
bool is_one_line(std::string_view text);

// `text` fit for a terminal or a line of a file: each character is_one_line
// refuses, and each bidi control or invisible format character (which would
// let a name read as another), written as \u{hex}; bytes that are not UTF-8
// as U+FFFD.
std::string escape_label(std::string_view text);

// `text` fit for a terminal with its line feeds kept: each line as
// escape_label writes it, every line after the first preceded by `indent`.
std::string escape_lines(std::string_view text, std::string_view indent = {});

}  // namespace zu
