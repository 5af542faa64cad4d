#include "zu/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CommonUtf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(zu::trim_unicode("  ab c \n"), "ab c");
  EXPECT_EQ(zu::trim_unicode("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(zu::trim_unicode(" \t\r\n"), "");
  EXPECT_EQ(zu::trim_unicode("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace

namespace {

TEST(CommonTextSplit, LinesAndWords) {
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(zu::split_lines("a\r\n\nb\rc\n"), (Views{"a", "", "b\rc"}));
  EXPECT_EQ(zu::split_lines("x"), (Views{"x"}));
  EXPECT_EQ(zu::split_lines(""), Views{});
  // Ideographic space, no-break space and a tab split; a zero width space does not.
  EXPECT_EQ(zu::split_unicode_words("\xE3\x80\x80" "a\xC2\xA0" "b\t\tc\xE2\x80\x8B "),
            (Views{"a", "b", "c\xE2\x80\x8B"}));
  EXPECT_EQ(zu::split_unicode_words(" \n "), Views{});
  EXPECT_TRUE(zu::has_unicode_space("a\xE2\x80\xA8z"));  // line separator
  EXPECT_FALSE(zu::has_unicode_space("a\xE2\x80\x8Bz"));
}

// Only one mark, and only at the start.
TEST(CommonTextSplit, AByteOrderMarkAtTheStartIsPassedOver) {
  EXPECT_EQ(zu::without_byte_order_mark("\xEF\xBB\xBF" "a\n"), "a\n");
  EXPECT_EQ(zu::without_byte_order_mark("\xEF\xBB\xBF\xEF\xBB\xBF" "a"), "\xEF\xBB\xBF" "a");
  EXPECT_EQ(zu::without_byte_order_mark("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
  EXPECT_EQ(zu::without_byte_order_mark("\xEF\xBB"), "\xEF\xBB");
  EXPECT_EQ(zu::without_byte_order_mark(""), "");
}

TEST(CommonTextCase, FullUnicodeMappingInTheRootLocale) {
  using zu::LetterCase;
  struct Case {
    const char* text;
    LetterCase to;
    const char* mapped;
  };
  const Case cases[] = {
      {"Hello", LetterCase::Lower, "hello"},
      {"\xCE\x9F\xCE\xA3", LetterCase::Lower, "\xCE\xBF\xCF\x82"},  // a final sigma
      {"stra\xC3\x9F" "e", LetterCase::Upper, "STRASSE"},            // one letter to two
      {"i", LetterCase::Upper, "I"},                                 // no Turkish dotted I
      {"\xC4\xB0", LetterCase::Lower, "i\xCC\x87"},                  // the root locale keeps the dot
      {"a\xFF" "b", LetterCase::Upper, "A\xEF\xBF\xBD" "B"},         // not UTF-8: U+FFFD
      {"", LetterCase::Upper, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zu::change_case(c.text, c.to), c.mapped) << c.text;
}

TEST(CommonDebugQuote, EscapesLikeDiagnostics) {
  EXPECT_EQ(zu::debug_quote("x:1"), "\"x:1\"");
  EXPECT_EQ(zu::debug_quote("a\"b\\c\n'"), "\"a\\\"b\\\\c\\n'\"");
  EXPECT_EQ(zu::debug_quote(std::string("\x01", 1)), "\"\\u{1}\"");
  EXPECT_EQ(zu::debug_quote("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(zu::char_literal(U'\''), "'\\''");
  EXPECT_EQ(zu::char_literal(U'"'), "'\"'");
}

// A label that reorders or hides characters reads as another name: bidi
// controls and invisible format characters are escapes; what scripts and
// emoji need to render (joiners, variation selectors) stays.
TEST(CommonEscapeLabel, BidiControlsAndInvisibleFormatCharactersAreEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"pay\xE2\x80\xAE" "gpj.exe", "pay\\u{202e}gpj.exe"},  // right-to-left override
      {"a\xE2\x80\xAA" "b\xE2\x80\xAB" "c\xE2\x80\xAC" "d\xE2\x80\xAD", "a\\u{202a}b\\u{202b}c\\u{202c}d\\u{202d}"},
      {"a\xE2\x81\xA6" "b\xE2\x81\xA7" "c\xE2\x81\xA8" "d\xE2\x81\xA9", "a\\u{2066}b\\u{2067}c\\u{2068}d\\u{2069}"},
      {"a\xE2\x80\x8E" "b\xE2\x80\x8F" "c\xD8\x9C", "a\\u{200e}b\\u{200f}c\\u{61c}"},  // direction marks
      {"al\xE2\x80\x8B" "ice", "al\\u{200b}ice"},                                   // zero-width space
      {"al\xE2\x81\xA0" "ice\xEF\xBB\xBF", "al\\u{2060}ice\\u{feff}"},                // word joiner, BOM
      {"al\xC2\xAD" "ice", "al\\u{ad}ice"},                                         // soft hyphen
      {"alice\xF3\xA0\x81\xA1", "alice\\u{e0061}"},                                // a tag character
      {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},     // right-to-left letters
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},  // joiner
      {"\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4\xEF\xB8\x8F"},                     // variation selector
      {"caf\xC3\xA9\t1", "caf\xC3\xA9\t1"},
  };
  for (const auto& [label, shown] : cases) EXPECT_EQ(zu::escape_label(label), shown) << label;
  // A line of a log or a listing keeps to the same rule.
  EXPECT_EQ(zu::escape_lines("x\xE2\x80\xAE\ny"), "x\\u{202e}\ny");
}

TEST(CommonEscapeLines, KeepsLineFeedsAndEscapesTheRest) {
  EXPECT_EQ(zu::escape_lines("a\x1b[2J\nb\r\xC2\x85\tc\n"), "a\\u{1b}[2J\nb\\u{d}\\u{85}\tc\n");
  EXPECT_EQ(zu::escape_lines("a\n\nb\xFF", "  "), "a\n  \n  b\xEF\xBF\xBD");
  EXPECT_EQ(zu::escape_lines(""), "");
}

}  // namespace
