/*
 * Pins message_id to literal 64-bit values, then checks which fields feed it by changing one field
 * of a copy at a time.
 */
#include <gtest/gtest.h>

#include "zu_coord/coord.hpp"

namespace zu_coord {
namespace {

struct IdCase {
  AppMessage message;
  std::uint64_t id;
};

TEST(CoordMessageId, Vectors) {
  const IdCase cases[] = {
      {{"a", "t", "00", 0, std::nullopt}, 0x6ff40bf052576fefull},
      {{"a", "t", "00", 0, 7}, 0xea5467e060ddf561ull},
      {{"", "", "", 0, std::nullopt}, 0x6479a9854a50fae3ull},
      {{"n1", "zu-kv/x/1", "7b7d", 0, 18446744073709551615ull}, 0x3cf33e5bb7e16f43ull},
  };
  for (const auto& c : cases) EXPECT_EQ(message_id(c.message), c.id) << c.message.to_json();
}

TEST(CoordMessageId, ReceiveTimeIsNotPartOfIt) {
  AppMessage a{"a", "t", "00", 1, 7};
  AppMessage b = a;
  b.received_at = 99;
  EXPECT_EQ(message_id(a), message_id(b));
  b.reply_token = 8;
  EXPECT_NE(message_id(a), message_id(b));
  b.reply_token.reset();
  EXPECT_NE(message_id(a), message_id(b));
  b = a;
  // Just one trailing space: the hex text counts as it stands, untrimmed.
  b.payload_hex = "00 ";
  EXPECT_NE(message_id(a), message_id(b));
}

}  // namespace
}  // namespace zu_coord
