/*
 * Pins the hex codec's results and the exact text of its errors, which come back as values and are
 * tested for before their messages are read.
 */
#include "zu/hex.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CommonHex, EncodesLowerCase) {
  EXPECT_EQ(zu::hex_encode(zu::Bytes{0x00, 0xAB, 0x7f}), "00ab7f");
  EXPECT_EQ(zu::hex_encode(zu::Bytes{}), "");
}

TEST(CommonHex, DecodesEitherCase) {
  auto r = zu::hex_decode("00aBFf");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (zu::Bytes{0x00, 0xAB, 0xFF}));
}

TEST(CommonHex, DecoderMessages) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Positions count from zero: in "00\n1" two digits precede the newline, hence position 2.
  // Unprintable characters appear escaped in the message.
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"zz", "Invalid character 'z' at position 0"},
      {"00\n1", "Invalid character '\\n' at position 2"},
      {"'0", "Invalid character '\\'' at position 0"},
      {"0\x01", "Invalid character '\\u{1}' at position 1"},
      {"x0y", "Odd number of digits"},  // length is checked before characters
  };
  for (const auto& c : cases) {
    auto r = zu::hex_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(CommonHex, FixedLengthDecode) {
  std::uint8_t out[2];
  EXPECT_TRUE(zu::hex_decode_into("0102", out));
  EXPECT_EQ(out[1], 2);
  auto wrong = zu::hex_decode_into("010203", out);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Invalid string length");
  // Three digits are wrong both as a count and for a two-byte buffer; the odd count is the error
  // reported, while six digits above get the length error.
  EXPECT_EQ(zu::hex_decode_into("012", out).error().message(), "Odd number of digits");
}

}  // namespace
