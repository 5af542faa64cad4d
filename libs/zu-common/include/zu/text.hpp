#pragma once

#include <string>
#include <string_view>

namespace zu {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Removes Unicode white space (the White_Space property) at both ends.
// Text that is not valid UTF-8 is trimmed of ASCII white space only.
std::string_view trim_unicode(std::string_view text);

// A character as a quoted literal: 'a', '\n', '\'', '\u{80}'.
std::string char_literal(char32_t c);

// Text in double quotes with backslash escapes, the way diagnostics show
// strings: "a\"b\n".
std::string debug_quote(std::string_view text);

}  // namespace zu
