/*
 * Pins the JSON contract of the node client's records: what text each one accepts, what it fills
 * in for absent fields, and the exact error text for input it rejects. Records are read either
 * from an object keyed by field name or from an array in field order. Most checks test a result
 * with ASSERT before dereferencing it, so a failed parse ends the test instead of reading an
 * absent value. Errors are compared through `to_string()` where the line and column matter, and
 * through `message` where only the reason does.
 */
#include "zu_node_client/records.hpp"

#include <gtest/gtest.h>

#include "zu_json/json.hpp"

namespace zu_node_client {
namespace {

TEST(NodeClientNodeRecords, NodeStatus) {
  auto minimal = NodeStatus::from_json(R"({"node_id":"ab"})");
  ASSERT_TRUE(minimal);
  // Only `node_id` is required; absent fields become an empty string, 0 and no value.
  EXPECT_EQ(*minimal, (NodeStatus{"ab", "", 0, std::nullopt}));

  // Keys may come in any order, the unknown `x` is ignored, and 65535 is the largest port a u16
  // holds.
  auto full = NodeStatus::from_json(R"({"economy":true,"listen_port":65535,"peer_id":"p","node_id":"ab","x":[]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (NodeStatus{"ab", "p", 65535, true}));

  // An array may stop after any element from the first on, and the rest take their defaults.
  for (std::string_view array : {R"(["ab"])", R"(["ab","p"])", R"(["ab","p",7])", R"(["ab","p",7,null])"}) {
    auto r = NodeStatus::from_json(array);
    ASSERT_TRUE(r) << array;
    EXPECT_EQ(r->node_id, "ab");
  }

  struct Bad {
    std::string_view text;
    std::string_view error;
  };
  // Columns count from 1 and point at the last character read: 35 is the final digit of 65536, 18
  // the surplus fifth element.
  const Bad bads[] = {
      {"{}", "missing field `node_id` at line 1 column 2"},
      {R"({"node_id":"ab","listen_port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 35"},
      {"[]", "invalid length 0, expected struct NodeStatus with 4 elements at line 1 column 2"},
      {R"(["ab","p",7,null,1])", "trailing characters at line 1 column 18"},
      {R"({"node_id":"ab","economy":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 31"},
  };
  for (const auto& b : bads) {
    auto r = NodeStatus::from_json(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().to_string(), b.error);
  }
}

TEST(NodeClientNodeRecords, AppMessage) {
  const AppMessage plain{"n1", "t/x", "00ff", 7, std::nullopt};
  EXPECT_EQ(plain.to_json(), R"({"from":"n1","topic":"t/x","payload_hex":"00ff","received_at":7})");
  AppMessage directed = plain;
  // The largest u64 must survive the round trip digit for digit, which a detour through a double
  // would not allow.
  directed.reply_token = 18446744073709551615u;
  EXPECT_EQ(directed.to_json(),
            R"({"from":"n1","topic":"t/x","payload_hex":"00ff","received_at":7,"reply_token":18446744073709551615})");
  for (const auto& m : {plain, directed}) {
    auto back = AppMessage::from_json(m.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
  // A null token and a left-out fifth element both read as no token.
  for (std::string_view same : {R"({"from":"n1","topic":"t/x","payload_hex":"00ff","received_at":7,"reply_token":null})",
                                R"(["n1","t/x","00ff",7])", R"(["n1","t/x","00ff",7,null])"}) {
    auto r = AppMessage::from_json(same);
    ASSERT_TRUE(r) << same;
    EXPECT_EQ(*r, plain) << same;
  }
  // Four elements suffice, yet the error names all five fields.
  auto three = AppMessage::from_json(R"(["n1","t/x","00ff"])");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message, "invalid length 3, expected struct AppMessage with 5 elements");
  auto fraction = AppMessage::from_json(R"({"from":"n","topic":"t","payload_hex":"","received_at":1.5})");
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().message, "invalid type: floating point `1.5`, expected u64");
}

TEST(NodeClientNodeRecords, AppMessagePayload) {
  AppMessage m{"n", "t", "00aBFf", 0, std::nullopt};
  auto bytes = m.payload();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (zu::Bytes{0x00, 0xAB, 0xFF}));
  // An empty payload decodes successfully to zero bytes.
  m.payload_hex = "";
  EXPECT_TRUE(m.payload()->empty());
  m.payload_hex = "abc";
  EXPECT_EQ(m.payload().error().message(), "bad payload hex: Odd number of digits");
  // The reported position counts from 0.
  m.payload_hex = "0g";
  EXPECT_EQ(m.payload().error().message(), "bad payload hex: Invalid character 'g' at position 1");
}

TEST(NodeClientNodeRecords, RevokedList) {
  // Object and array forms may be mixed within one list.
  auto list = read_revoked(R"([{"issuer":"a","nonce":1},["b",2],{"nonce":3,"issuer":"c","x":0}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<R>{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_TRUE(read_revoked("[]")->empty());
  auto short_pair = read_revoked(R"([["a"]])");
  ASSERT_FALSE(short_pair);
  EXPECT_EQ(short_pair.error().message, "invalid length 1, expected struct R with 2 elements");
  auto not_list = read_revoked("{}");
  ASSERT_FALSE(not_list);
  // Column 0 means the wrong type was noticed before any character was consumed.
  EXPECT_EQ(not_list.error().to_string(), "invalid type: map, expected a sequence at line 1 column 0");
  // Printed as a generic value, keys in order.
  EXPECT_EQ(zu_json::to_compact(zu_json::to_value(R{"a", 1})), R"({"issuer":"a","nonce":1})");
}

TEST(NodeClientNodeRecords, RevokeReply) {
  // With its sole field optional, even an empty array is a valid reply.
  for (std::string_view none : {"{}", "[]", R"({"tx_id":null})"}) {
    auto r = RevokeReply::from_json(none);
    ASSERT_TRUE(r) << none;
    EXPECT_FALSE(r->tx_id) << none;
  }
  auto one = RevokeReply::from_json(R"(["t1"])");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->tx_id, "t1");
  auto longer = RevokeReply::from_json(R"(["t1","t2"])");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "trailing characters");
}

}  // namespace
}  // namespace zu_node_client
