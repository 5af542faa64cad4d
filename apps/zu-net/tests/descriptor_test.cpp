// Schema numbers as descriptors and pages write them.

#include "bramble_native/dynwire/descriptor.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace bramble_native::dynwire {
namespace {

TEST(ZuNetSchemaNumber, ReadsHexWithPrefixesAndSign) {
  // Every leading "0x" is stripped first, then a single "+" may follow: "0x0x1f" and "0x+1f" both
  // leave 1f, which is 31.
  const std::pair<const char*, std::uint64_t> good[] = {
      {"1F", 31}, {"0x001f", 31}, {"0x0x1f", 31}, {"+1f", 31}, {"0x+1f", 31}, {"0", 0},
      {"0ffffffffffffffff", 0xffffffffffffffffull},  // leading zeros do not count
      {"00000000000000000000000000001", 1}};
  for (const auto& [text, value] : good) {
    auto read = schema_number(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, value) << text;
  }
  // The first problem met from the left decides the message. Seventeen f digits overflow 64 bits
  // before the z is reached, while a leading z fails at once. In "+0x1f" the sign ends the prefix
  // stripping, so the x is read as a digit and refused.
  const std::pair<const char*, const char*> bad[] = {
      {"", "cannot parse integer from empty string"},
      {"0x", "cannot parse integer from empty string"},
      {"0x0x", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {"0X1f", "invalid digit found in string"},
      {"+0x1f", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"1g", "invalid digit found in string"},
      {"10000000000000000", "number too large to fit in target type"},
      {"fffffffffffffffffz", "number too large to fit in target type"},  // digits are read left to right
      {"zfffffffffffffffff", "invalid digit found in string"}};
  for (const auto& [text, failure] : bad) {
    auto read = schema_number(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), failure) << text;
  }
  // The output is padded to sixteen lowercase digits, so 0xff gets fourteen zeros in front.
  // schema_number accepts this form, since it drops the prefix and ignores leading zeros.
  EXPECT_EQ(schema_hex(0xff), "0x00000000000000ff");
  EXPECT_EQ(schema_hex(0xe3ef4bbd3bf3ddd8ull), "0xe3ef4bbd3bf3ddd8");
}

}  // namespace
}  // namespace bramble_native::dynwire
