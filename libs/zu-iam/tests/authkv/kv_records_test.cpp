/*
 * Pins the JSON of key-value requests, replies and a stored map by reading and writing literal
 * texts. Requests are read from bytes in an object or an array form, and each one is also written
 * from a generic value and read back, so both directions must agree. Refused requests are compared
 * by their whole message, including line and column. Replies are built by free functions and read
 * by KvReply, which passes over parts of the wrong shape where the request reader gives an error.
 */
#include "zu_iam/authkv/kv_records.hpp"

#include <gtest/gtest.h>

#include "zu_json/json.hpp"

namespace zu_iam::authkv {
namespace {

zu::ByteView bytes(std::string_view text) { return zu::as_bytes(text); }

// Gives the error with its position, or "<read>" when the text was accepted, so that a wrongly
// accepted text shows as a plain mismatch and no absent error is touched.
std::string request_error(std::string_view text) {
  auto r = KvReq::from_json(bytes(text));
  return r ? std::string("<read>") : r.error().to_string();
}

TEST(IamKvRecords, RequestsRead) {
  struct Case {
    std::string_view text;
    KvReq expected;
  };
  // The op may stand anywhere in the object, unknown fields are skipped, and an absent caps,
  // prefix or limit reads as "" or 0. In the array form the op comes first and the fields follow
  // in order; a trailing caps may be left out, as in ["get","k"].
  const Case cases[] = {
      {R"({"op":"get","key":"meta"})", KvReq::Get{"meta", ""}},
      {R"({"key":"meta","op":"get","extra":1})", KvReq::Get{"meta", ""}},
      {R"({"key":"meta","ns":"x","op":"get","caps":"ab"})", KvReq::Get{"meta", "ab"}},
      {R"({"op":"list"})", KvReq::List{"", 0, ""}},
      {R"({"op":"list","prefix":"s.","limit":5})", KvReq::List{"s.", 5, ""}},
      {R"({"op":"put","key":"k","value":null})", KvReq::Put{"k", zu_json::Value(), ""}},
      {R"({"op":"put","value":{"b":[1]},"key":"k","caps":"c"})",
       KvReq::Put{"k", *zu_json::parse(R"({"b":[1]})"), "c"}},
      {R"({"op":"del","key":"k"})", KvReq::Del{"k", ""}},
      {R"(["get","k"])", KvReq::Get{"k", ""}},
      {R"(["put","k",7,"c"])", KvReq::Put{"k", 7, "c"}},
      {R"(["list"])", KvReq::List{"", 0, ""}},
  };
  for (const auto& c : cases) {
    auto r = KvReq::from_json(bytes(c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  EXPECT_EQ(KvReq(KvReq::Put{"k", 1, "tok"}).caps(), "tok");
  // Built the way the client builds requests (a generic map), every variant reads back.
  for (const auto& c : cases) {
    // The generic value writes its keys sorted, so a put comes out as caps, key, op, value: the
    // reader meets fields before it learns which request they belong to.
    const std::string built = zu_json::to_compact(zu_json::to_value(c.expected));
    auto back = KvReq::from_json(bytes(built));
    ASSERT_TRUE(back) << built << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.expected) << built;
  }
  EXPECT_EQ(zu_json::to_compact(zu_json::to_value(KvReq(KvReq::Put{"k", 1, ""}))),
            R"({"caps":"","key":"k","op":"put","value":1})");
  EXPECT_EQ(KvReq(KvReq::List{}).caps(), "");
}

TEST(IamKvRecords, RequestsRefused) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A bad op is reported at its own closing quote, column 11. A bad, repeated or missing field is
  // reported at the object's closing brace: in {"op":"list","limit":-1} the number ends at column
  // 23 and the error says 24. With key and value both missing, key is the one named. In an array
  // the op is not counted, so ["get"] has length 0.
  const Case cases[] = {
      {R"({"op":"GET","key":"x"})",
       "unknown variant `GET`, expected one of `get`, `put`, `del`, `list` at line 1 column 11"},
      {R"({"key":"x"})", "missing field `op` at line 1 column 11"},
      {R"({"op":"put","key":"k"})", "missing field `value` at line 1 column 22"},
      {R"({"op":"put","caps":""})", "missing field `key` at line 1 column 22"},
      {R"({"op":"list","limit":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"op":"list","limit":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 25"},
      {R"({"op":"list","limit":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 25"},
      {R"({"op":"get","key":"k","caps":null})", "invalid type: null, expected a string at line 1 column 34"},
      {R"({"op":"get","key":"a","key":"b"})", "duplicate field `key` at line 1 column 32"},
      {R"({"op":"get","key":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"(["get"])", "invalid length 0, expected struct variant KvReq::Get with 2 elements at line 1 column 7"},
      {R"(["put","k"])", "invalid length 1, expected struct variant KvReq::Put with 3 elements at line 1 column 11"},
      {R"(["get","k","c",1])", "invalid length 3, expected 2 elements in sequence at line 1 column 17"},
      {R"("get")", "invalid type: string \"get\", expected internally tagged enum KvReq at line 1 column 5"},
      {R"({"op":"get","key":"k"}x)", "trailing characters at line 1 column 23"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_error(c.text), c.error) << c.text;
}

TEST(IamKvRecords, Journal) {
  EXPECT_EQ(AuthKvMap{}.to_json(), R"({"m":{}})");
  AuthKvMap map;
  map.m["b"] = 1;
  map.m["a"] = "x";
  EXPECT_EQ(map.to_json(), R"({"m":{"a":"x","b":1}})");
  auto back = AuthKvMap::from_json(bytes(map.to_json()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, map);
  // Unknown fields are skipped here too, but a key repeated inside m keeps its last value, 2,
  // where a repeated request field is an error.
  auto repeated = AuthKvMap::from_json(bytes(R"({"other":[1],"m":{"k":1,"k":2}})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->m.at("k"), zu_json::Value(2));
  auto missing = AuthKvMap::from_json(bytes(R"({"x":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `m`");
  auto short_array = AuthKvMap::from_json(bytes("[]"));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message, "invalid length 0, expected struct AuthKvMap with 2 elements");
  // The log's version the map stands at: written when there is one, 0 when
  // absent (a file from before it was kept).
  map.v = 7;
  EXPECT_EQ(map.to_json(), R"({"m":{"a":"x","b":1},"v":7})");
  EXPECT_EQ(AuthKvMap::from_json(bytes(map.to_json())).value(), map);
  EXPECT_EQ(AuthKvMap::from_json(bytes(R"({"m":{}})")).value().v, 0u);
}

TEST(IamKvRecords, Replies) {
  const zu_json::Value stored = *zu_json::parse(R"({"z":1,"a":[true]})");
  // Object keys are sorted on output, so the stored z, a comes back as a, z. A null pointer stands
  // for having no value and is written as null.
  EXPECT_EQ(zu_json::to_compact(value_reply(&stored)), R"({"value":{"a":[true],"z":1}})");
  EXPECT_EQ(zu_json::to_compact(value_reply(nullptr)), R"({"value":null})");
  EXPECT_EQ(zu_json::to_compact(ok_reply()), R"({"ok":true})");
  EXPECT_EQ(zu_json::to_compact(error_reply("denied")), R"({"error":"denied"})");
  EXPECT_EQ(zu_json::to_compact(items_reply({{"a", 1}, {"b", zu_json::Value()}})),
            R"({"items":[{"key":"a","value":1},{"key":"b","value":null}]})");
  EXPECT_EQ(zu_json::to_compact(items_reply({})), R"({"items":[]})");
}

TEST(IamKvRecords, ClientReadingOfReplies) {
  // The parse result is used unchecked, so each text given to this helper must be valid JSON; only
  // its shape may be odd.
  const auto read = [](std::string_view text) { return KvReply::from_value(*zu_json::parse(text)); };
  EXPECT_EQ(read(R"({"error":"no"})").error, "no");
  // A field of the wrong type reads as absent instead of failing the whole reply. A null value
  // also counts as no value, while 0 is a real one.
  EXPECT_FALSE(read(R"({"error":42})").error);
  EXPECT_FALSE(read(R"({"value":null})").value);
  EXPECT_FALSE(read("{}").value);
  EXPECT_EQ(read(R"({"value":0})").value, zu_json::Value(0));
  EXPECT_TRUE(read(R"({"items":5})").items.empty());
  // Entries without a string key are skipped, here {"key":2} and "x". An entry with a key but no
  // value is kept with null, which leaves a and b in their order.
  const KvReply list = read(R"({"items":[{"key":"a","value":1},{"key":2},"x",{"key":"b"}]})");
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].first, "a");
  EXPECT_EQ(list.items[0].second, zu_json::Value(1));
  EXPECT_EQ(list.items[1].first, "b");
  EXPECT_TRUE(list.items[1].second.is_null());
}

}  // namespace
}  // namespace zu_iam::authkv
