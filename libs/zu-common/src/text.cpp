#include "zu/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <limits>
#include <string>

#include "zu/utf8.hpp"

namespace zu {
namespace {

// Start of the code point that ends just before position `end`.
std::size_t prev_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Control characters and the soft hyphen are shown as escapes.
bool needs_escape(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD; }

void append_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

// C0 controls but tab, DEL, C1 controls (NEL among them), and the line and
// paragraph separators.
bool breaks_lines(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

// Characters that reorder the text around them (bidi embeddings, overrides,
// isolates and marks) or show nothing at all (zero-width space, word joiner,
// soft hyphen, tags): either lets a label read as another. The joiners and
// variation selectors stay, as scripts and emoji need them to render.
bool hides_or_reorders(char32_t c) {
  return c == 0xAD || c == 0x61C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace

bool is_one_line(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    i += decode_utf8_at(text, i, c);
    if (breaks_lines(c)) return false;
  }
  return true;
}

std::string escape_label(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    char32_t c = 0;
    const std::size_t n = decode_utf8_at(valid, i, c);
    if (breaks_lines(c) || hides_or_reorders(c)) {
      append_escape(out, c);
    } else {
      out.append(valid, i, n);
    }
    i += n;
  }
  return out;
}

std::string escape_lines(std::string_view text, std::string_view indent) {
  std::string out;
  for (;;) {
    const std::size_t end = text.find('\n');
    out += escape_label(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += '\n';
    out += indent;
    text.remove_prefix(end + 1);
  }
}

std::string_view trim_unicode(std::string_view text) {
  if (!is_valid_utf8(text)) {
    constexpr std::string_view kAscii = " \t\n\v\f\r";
    auto b = text.find_first_not_of(kAscii);
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(kAscii);
    return text.substr(b, e - b + 1);
  }
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t len = decode_utf8_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = prev_start(text, end);
    char32_t c;
    decode_utf8_at(text, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string change_case(std::string_view text, LetterCase to) {
  // ICU counts in 32 bits; nothing this large is a name or a word.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (to == LetterCase::Upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.starts_with(kMark)) text.remove_prefix(kMark.size());
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

std::vector<std::string_view> split_unicode_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    const std::size_t len = decode_utf8_at(text, i, c);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

bool has_unicode_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    i += decode_utf8_at(text, i, c);
    if (is_white_space(c)) return true;
  }
  return false;
}

namespace {

// One character inside a quoted literal whose delimiter is `quote`.
void append_escaped(std::string& out, char32_t c, char32_t quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    default:
      if (c == quote) {
        out += '\\';
        out += static_cast<char>(c);
      } else if (needs_escape(c)) {
        append_escape(out, c);
      } else {
        append_utf8(out, c);
      }
  }
}

}  // namespace

std::string char_literal(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, U'\'');
  out += '\'';
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  const bool valid = is_valid_utf8(text);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = static_cast<unsigned char>(text[i]);
    if (!valid && c >= 0x80) {
      // Not text at all: show the raw byte.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
      ++i;
      continue;
    }
    i += valid ? decode_utf8_at(text, i, c) : 1;
    append_escaped(out, c, U'"');
  }
  out += '"';
  return out;
}

}  // namespace zu
