#include "zu/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},          // é
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x9F\x98\x80", true},  // emoji
      {"\xC0\xAF", false},         // overlong
      {"\xE0\x80\xAF", false},     // overlong
      {"\xED\xA0\x80", false},     // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},             // truncated
      {"\x80", false},             // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zu::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(zu::trim_unicode("  ab c \n"), "ab c");
  EXPECT_EQ(zu::trim_unicode("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(zu::trim_unicode(" \t\r\n"), "");
  EXPECT_EQ(zu::trim_unicode("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace

namespace {

TEST(DebugQuote, EscapesLikeDiagnostics) {
  EXPECT_EQ(zu::debug_quote("x:1"), "\"x:1\"");
  EXPECT_EQ(zu::debug_quote("a\"b\\c\n'"), "\"a\\\"b\\\\c\\n'\"");
  EXPECT_EQ(zu::debug_quote(std::string("\x01", 1)), "\"\\u{1}\"");
  EXPECT_EQ(zu::debug_quote("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(zu::char_literal(U'\''), "'\\''");
  EXPECT_EQ(zu::char_literal(U'"'), "'\"'");
}

}  // namespace
