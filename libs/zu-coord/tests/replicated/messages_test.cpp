/*
 * Fixes the JSON form of the replication messages byte for byte, in both directions, along with
 * the exact error texts. An operation is written as JSON first, and an Entry then carries those
 * bytes as an array of numbers beside its version, so reading one back takes two parses. The tests
 * go from entries through catch-up requests and replies to the operations themselves, and end with
 * applying operations to a map.
 */
#include "zu_coord/replicated/messages.hpp"

#include <gtest/gtest.h>

#include "zu_json/json.hpp"

namespace zu_coord::replicated {
namespace {

zu::ByteView bytes(std::string_view text) { return zu::as_bytes(text); }

// A text that is read gives "<read>", which matches none of the expected errors, so wrongly
// accepted input fails the comparison.
std::string read_error_of_entry(std::string_view text) {
  auto r = Entry::from_json(bytes(text));
  return r ? "<read>" : r.error().to_string();
}

constexpr std::string_view kDelAtThree =
    R"({"version":3,"op":[123,34,68,101,108,34,58,123,34,107,101,121,34,58,34,97,34,125,125]})";

TEST(ReplicatedMessages, EntryVectorIsByteForByte) {
  const KvOp del = KvOp::Del{"a"};
  const std::string op = del.to_json();
  EXPECT_EQ(op, R"({"Del":{"key":"a"}})");
  EXPECT_EQ(op.size(), 19u);
  const zu::Bytes op_bytes(op.begin(), op.end());
  // Three ways to write the same entry, from loose parts, from the struct and through the JSON
  // library, must not drift apart.
  EXPECT_EQ(Entry::to_json(3, op_bytes), kDelAtThree);
  EXPECT_EQ((Entry{3, op_bytes}.to_json()), kDelAtThree);
  EXPECT_EQ(zu_json::to_compact(Entry{3, op_bytes}), kDelAtThree);

  auto entry = Entry::from_json(bytes(kDelAtThree));
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_EQ(entry->version, 3u);
  EXPECT_EQ(entry->op, op_bytes);
  EXPECT_EQ(entry->to_json(), kDelAtThree);
  // Entry leaves op unread, as plain bytes; only this second parse shows whether they hold an
  // operation.
  auto back = KvOp::from_json(entry->op);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, del);
}

TEST(ReplicatedMessages, EntryReading) {
  // Objects may also come as arrays with the fields in declared order; 123 and 125 are the two
  // braces.
  auto array_form = Entry::from_json(bytes("[3,[123,125]]"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->version, 3u);
  EXPECT_EQ(zu::as_text(array_form->op), "{}");

  // An empty op is a valid entry. The failure comes only when the operation is parsed, at column 0
  // because there is no character to point at.
  auto empty_op = Entry::from_json(bytes(R"({"version":1,"op":[]})"));
  ASSERT_TRUE(empty_op);
  EXPECT_TRUE(empty_op->op.empty());
  auto empty_kv = KvOp::from_json(empty_op->op);
  ASSERT_FALSE(empty_kv);
  EXPECT_EQ(empty_kv.error().to_string(), "EOF while parsing a value at line 1 column 0");

  // Unknown fields are skipped with all they contain, and the order of the known ones does not
  // matter.
  auto extra = Entry::from_json(bytes(R"({"extra":{"x":[1]},"op":[1],"version":2})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ((*extra), (Entry{2, {1}}));

  // The column is that of the last character of the bad value: 18 characters come before the
  // string and it takes 4, which gives 22.
  EXPECT_EQ(read_error_of_entry(R"({"version":1,"op":"{}"})"),
            "invalid type: string \"{}\", expected a sequence at line 1 column 22");
  EXPECT_EQ(read_error_of_entry(R"({"version":1,"op":[1,256]})"),
            "invalid value: integer `256`, expected u8 at line 1 column 24");
  // A missing field is known only at the closing brace, here the ninth character.
  EXPECT_EQ(read_error_of_entry(R"({"op":[]})"), "missing field `version` at line 1 column 9");
  EXPECT_EQ(read_error_of_entry("5"), "invalid type: integer `5`, expected struct Entry at line 1 column 1");
  EXPECT_EQ(read_error_of_entry("[1]"), "invalid length 1, expected struct Entry with 2 elements at line 1 column 3");
}

TEST(ReplicatedMessages, CatchUp) {
  EXPECT_EQ(CatchUp::to_json(12), R"({"from":12})");
  // An absent caps is left out altogether, not written as null.
  EXPECT_EQ((CatchUp{1, std::nullopt}.to_json()), R"({"from":1})");
  EXPECT_EQ((CatchUp{1, "ab"}.to_json()), R"({"from":1,"caps":"ab"})");
  EXPECT_EQ(CatchUp::from_json(bytes(R"({"caps":"ab","from":1})")).value(), (CatchUp{1, "ab"}));
  auto r = CatchUp::from_json(bytes("[12]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, 12u);
  // Reported at the end of the second key, column 16, before its value is read.
  auto twice = CatchUp::from_json(bytes(R"({"from":1,"from":2})"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "duplicate field `from` at line 1 column 16");
  auto none = CatchUp::from_json(bytes("[]"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "invalid length 0, expected struct CatchUp with 1 element");
}

TEST(ReplicatedMessages, CatchUpReplyAndCheckpoint) {
  // Unlike caps above, an absent redirect is written out as null.
  EXPECT_EQ(CatchUpReply{}.to_json(), R"({"tail":[],"redirect":null})");
  EXPECT_EQ((Checkpoint{7, "x"}.to_json()), R"({"base":7,"cid":"x"})");
  const CatchUpReply full{{Entry{1, {123, 125}}, Entry{2, {}}}, Checkpoint{40, "cid1"}};
  EXPECT_EQ(full.to_json(),
            R"({"tail":[{"version":1,"op":[123,125]},{"version":2,"op":[]}],"redirect":{"base":40,"cid":"cid1"}})");
  auto back = CatchUpReply::from_json(bytes(full.to_json()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  // An object may leave redirect out, but the array form needs both places filled, as the
  // one-element array below shows.
  for (std::string_view same : {R"({"tail":[]})", R"({"tail":[],"redirect":null})", "[[],null]"}) {
    auto r = CatchUpReply::from_json(bytes(same));
    ASSERT_TRUE(r) << same;
    EXPECT_EQ(*r, CatchUpReply{}) << same;
  }
  auto short_array = CatchUpReply::from_json(bytes("[[]]"));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().to_string(),
            "invalid length 1, expected struct CatchUpReply with 2 elements at line 1 column 4");
  auto no_tail = CatchUpReply::from_json(bytes(R"({"redirect":null})"));
  ASSERT_FALSE(no_tail);
  EXPECT_EQ(no_tail.error().message, "missing field `tail`");
  auto bad_redirect = CatchUpReply::from_json(bytes(R"({"tail":[],"redirect":[7]})"));
  ASSERT_FALSE(bad_redirect);
  EXPECT_EQ(bad_redirect.error().message, "invalid length 1, expected struct Checkpoint with 2 elements");
}

TEST(ReplicatedMessages, KvOpForms) {
  EXPECT_EQ((KvOp{KvOp::Put{"a", 1}}.to_json()), R"({"Put":{"key":"a","value":1}})");
  // A null value is stored as such and differs from a missing value, which is refused further
  // down.
  EXPECT_EQ((KvOp{KvOp::Put{"a", zu_json::Value()}}.to_json()), R"({"Put":{"key":"a","value":null}})");
  zu::Bytes buffer{'x'};
  // Serializing appends: the x already in the buffer stays in front.
  KvOp{KvOp::Del{"k"}}.serialize(buffer);
  EXPECT_EQ(zu::as_text(buffer), R"(x{"Del":{"key":"k"}})");

  auto nested = zu_json::parse(R"({"b":[1,{"c":null}],"a":"x"})");
  ASSERT_TRUE(nested);
  const KvOp put = KvOp::Put{"k", *nested};
  // The keys of the nested object come out sorted, a before b, although they were read the other
  // way round.
  EXPECT_EQ(put.to_json(), R"({"Put":{"key":"k","value":{"a":"x","b":[1,{"c":null}]}}})");
  const std::string entry = Entry::to_json(9, zu::as_bytes(put.to_json()));
  auto read = Entry::from_json(zu::as_bytes(entry));
  ASSERT_TRUE(read);
  auto op = KvOp::from_json(read->op);
  ASSERT_TRUE(op);
  EXPECT_EQ(*op, put);

  auto array_form = KvOp::from_json(bytes(R"({"Del":["a"]})"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, (KvOp{KvOp::Del{"a"}}));
  auto extra_inside = KvOp::from_json(bytes(R"({"Del":{"key":"a","x":1}})"));
  ASSERT_TRUE(extra_inside);

  struct Bad {
    std::string_view text;
    std::string_view error;
  };
  // An operation is an object with exactly one variant. In the second case the comma after the
  // first variant is refused, and the column is where that variant ended: 7 characters, then 11,
  // make 18.
  const Bad bads[] = {
      {R"({"Get":{"key":"a"}})", "unknown variant `Get`, expected `Put` or `Del` at line 1 column 6"},
      {R"({"Del":{"key":"a"},"Put":{"key":"a","value":1}})", "expected value at line 1 column 18"},
      {R"({"Put":{"key":"a"}})", "missing field `value` at line 1 column 18"},
      {R"({"Put":["a"]})", "invalid length 1, expected struct variant KvOp::Put with 2 elements at line 1 column 12"},
      {R"({"Del":[]})", "invalid length 0, expected struct variant KvOp::Del with 1 element at line 1 column 9"},
      {R"("Del")", "invalid type: unit variant, expected struct variant at line 1 column 5"},
      {"{}", "expected value at line 1 column 2"},
  };
  for (const auto& b : bads) {
    auto r = KvOp::from_json(bytes(b.text));
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().to_string(), b.error) << b.text;
  }
}

TEST(ReplicatedMessages, ApplyingOperations) {
  StateMap map;
  KvOp{KvOp::Put{"k", 1}}.apply(map);
  // A second Put on the same key replaces the value.
  KvOp{KvOp::Put{"k", 2}}.apply(map);
  KvOp{KvOp::Put{"a", "x"}}.apply(map);
  EXPECT_EQ(map.at("k"), zu_json::Value(2));
  const StateMap before = map;
  KvOp{KvOp::Del{"missing"}}.apply(map);
  // Deleting a key that is not there changes nothing and is no error.
  EXPECT_EQ(map, before);
  KvOp{KvOp::Del{"k"}}.apply(map);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "a");
}

}  // namespace
}  // namespace zu_coord::replicated
