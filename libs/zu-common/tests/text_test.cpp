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

TEST(CommonEscapeLines, KeepsLineFeedsAndEscapesTheRest) {
  EXPECT_EQ(zu::escape_lines("a\x1b[2J\nb\r\xC2\x85\tc\n"), "a\\u{1b}[2J\nb\\u{d}\\u{85}\tc\n");
  EXPECT_EQ(zu::escape_lines("a\n\nb\xFF", "  "), "a\n  \n  b\xEF\xBF\xBD");
  EXPECT_EQ(zu::escape_lines(""), "");
}

}  // namespace
