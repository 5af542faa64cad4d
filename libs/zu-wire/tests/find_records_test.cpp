/*
 * Pins the byte layout and the printed texts of the lookup records. Requests and answers go
 * through codec::enc and are compared with literal bytes, then back through codec::dec. An answer
 * is a result: an index byte picks the reply or the FindError, and the chosen value follows. The
 * later tests cover decode errors and the strings built by debug() and display().
 */
#include "zu_wire/find_records.hpp"

#include <gtest/gtest.h>

#include "hex_bytes.hpp"

namespace zu_wire::find {
namespace {

using zu_wire_test::hex;

TEST(WireFindRecords, Encodings) {
  EXPECT_EQ(codec::enc(FindReq{"ab", 1}), hex("02 61 62 01"));
  const FindAnswer reply(FindReply{{Replica{"h:1", "n", "1.0", 300, 5}}, true});
  // After index 00 come a count of 1 and the replica's fields. Strings carry a length prefix, and
  // 300 becomes the varint AC 02 (0x2C + 2 * 128). The last byte is the bool.
  EXPECT_EQ(codec::enc(reply), hex("00 01 03 68 3A 31 01 6E 03 31 2E 30 AC 02 05 01"));
  const FindAnswer failed(zu::unexpected(FindError{FindError::StartFailed{"c", {"a", "c"}, "x"}}));
  EXPECT_EQ(codec::enc(failed), hex("01 03 01 63 02 01 61 01 63 01 78"));
  const FindAnswer timeout(zu::unexpected(FindError{FindError::Timeout{1000}}));
  EXPECT_EQ(codec::enc(timeout), hex("01 04 E8 07"));

  for (const auto& answer : {reply, failed, timeout}) {
    auto back = codec::dec<FindAnswer>(codec::enc(answer));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->has_value(), answer.has_value());
    if (answer.has_value()) {
      EXPECT_EQ(**back, *answer);
    } else {
      EXPECT_EQ(back->error(), answer.error());
    }
  }
}

TEST(WireFindRecords, DecodeFailures) {
  EXPECT_EQ(codec::dec<FindAnswer>(hex("02")).error(), codec::CodecError::BadValue);     // result index
  EXPECT_EQ(codec::dec<FindAnswer>(hex("01 05")).error(), codec::CodecError::BadValue);  // FindError index
  // Zero replicas is valid, so decoding gets as far as the bool and fails there.
  EXPECT_EQ(codec::dec<FindAnswer>(hex("00 00 02")).error(), codec::CodecError::BadBool);
  // One replica is announced but no bytes follow.
  EXPECT_EQ(codec::dec<FindAnswer>(hex("00 01")).error(), codec::CodecError::EndOfInput);
}

TEST(WireFindRecords, FindErrorDebug) {
  EXPECT_EQ((FindError{FindError::Unauthorized{}}).debug(), "Unauthorized");
  EXPECT_EQ((FindError{FindError::NotFound{}}).debug(), "NotFound");
  EXPECT_EQ((FindError{FindError::NoStartSpec{}}).debug(), "NoStartSpec");
  EXPECT_EQ((FindError{FindError::StartFailed{"db", {"app", "db"}, "exit \"1\""}}).debug(),
            "StartFailed { cell: \"db\", dep_chain: [\"app\", \"db\"], cause: \"exit \\\"1\\\"\" }");
  EXPECT_EQ((FindError{FindError::Timeout{250}}).debug(), "Timeout { after_ms: 250 }");
}

TEST(WireFindRecords, UnreachableTexts) {
  Unreachable plain{"x.api", 2, std::nullopt, "door", "connection refused"};
  EXPECT_EQ(plain.display(), "x.api@2 not reachable: connection refused");
  EXPECT_EQ(plain.debug(),
            "Unreachable { api: \"x.api\", major: 2, find: None, tried: \"door\", cause: \"connection refused\" }");

  // A StartFailed supplies its own cause and chain, so the outer cause "ignored" stays out of the
  // text.
  Unreachable start{"app", 1, FindError{FindError::StartFailed{"dep", {"app", "dep"}, "build failed"}}, "", "ignored"};
  EXPECT_EQ(start.display(), "app@1 could not start: dep failed (app -> dep): build failed");

  Unreachable not_found{"app", 1, FindError{FindError::NotFound{}}, "", "no replica"};
  EXPECT_EQ(not_found.display(), "app@1 not reachable: net.find NotFound; no replica");
  EXPECT_EQ(not_found.debug(),
            "Unreachable { api: \"app\", major: 1, find: Some(NotFound), tried: \"\", cause: \"no replica\" }");
}

}  // namespace
}  // namespace zu_wire::find
