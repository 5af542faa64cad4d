// The generic value, the writer's calls and the value form of records.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include "test_records.hpp"
#include "zu_json/json.hpp"

namespace zu_json_test {
namespace {

using zu_json::Value;

TEST(JsonValue, KindsAndAccessors) {
  EXPECT_TRUE(Value().is_null());
  EXPECT_EQ(Value(nullptr).kind(), Value::Kind::Null);
  EXPECT_EQ(Value(true).kind(), Value::Kind::Bool);
  // The kind follows the number's sign, not its C++ type: int 5 and int64 7 are both Unsigned, and
  // only the negative -5 is Signed.
  EXPECT_EQ(Value(5).kind(), Value::Kind::Unsigned);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::Signed);
  EXPECT_EQ(Value(std::int64_t{7}).kind(), Value::Kind::Unsigned);
  EXPECT_EQ(Value(2.5).kind(), Value::Kind::Float);
  EXPECT_EQ(Value("s").kind(), Value::Kind::String);
  EXPECT_EQ(Value::array().kind(), Value::Kind::Array);
  EXPECT_EQ(Value::object().kind(), Value::Kind::Object);
  EXPECT_EQ(Value(-5).as_double(), -5.0);
  // A value that is no number gives 0.0 rather than an error, so a caller who must tell it from a
  // real zero has to check the kind.
  EXPECT_EQ(Value("s").as_double(), 0.0);

  Value v;
  // Indexing a null value turns it into an object and creates the missing key, so this one line
  // makes two nested objects; push_back turns a null into an array in the same way.
  v["b"]["c"] = 1;
  v["a"].push_back("x");
  v["a"].push_back(Value::object());
  EXPECT_EQ(zu_json::to_compact(v), R"({"a":["x",{}],"b":{"c":1}})");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->size(), 1u);
  EXPECT_EQ(v.find("zz"), nullptr);
  // A value that is not an object gives a null pointer, just as a missing key does.
  EXPECT_EQ(Value(1).find("a"), nullptr);
}

// Containers and strings are held apart from the value: copies must not share
// them, and moving a member of a value into that value must not free it first.
TEST(JsonValue, CopiesAreDeepMovesLeaveNullAndMayTakeFromInside) {
  auto original = zu_json::parse(R"({"a":[1,{"b":"text that is longer than a short string"}],"c":"s"})");
  ASSERT_TRUE(original);
  Value copy = *original;
  // Changes the copy at its inner levels, an object within an array and a string, because a copy
  // of the outer level alone would let these edits show in the original.
  copy["a"].if_array()->at(1)["b"] = "changed";
  copy["c"].if_string()->append("!");
  EXPECT_EQ(zu_json::to_compact(*original),
            R"({"a":[1,{"b":"text that is longer than a short string"}],"c":"s"})");
  EXPECT_NE(copy, *original);
  copy = *original;
  EXPECT_EQ(copy, *original);
  copy = copy;  // NOLINT: self-assignment keeps the value
  EXPECT_EQ(copy, *original);

  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT: a moved-from value is null
  EXPECT_EQ(moved, *original);
  copy = std::move(moved);
  EXPECT_TRUE(moved.is_null());  // NOLINT
  EXPECT_EQ(copy, *original);

  // The member is taken out before the object around it goes.
  copy = std::move((*copy.if_object())["a"]);
  EXPECT_EQ(zu_json::to_compact(copy), R"([1,{"b":"text that is longer than a short string"}])");
  // The value is now the array left by the step before, and its element 1 replaces the array that
  // holds it.
  copy = std::move(copy.if_array()->at(1));
  EXPECT_EQ(zu_json::to_compact(copy), R"({"b":"text that is longer than a short string"})");
  // Without std::move this is a copy assignment, which has to withstand a source inside its own
  // target too.
  copy = copy.member("b");
  EXPECT_EQ(copy, Value("text that is longer than a short string"));
}

// Copying a member or element over the value that holds it, for every kind:
// the container goes only after the copy is made.
TEST(JsonValue, CopiesMayTakeFromInside) {
  const char* const members[] = {"null", "true", "7", "-7", "1.5", R"("s")", "[1]", R"({"c":2})"};
  for (const char* member : members) {
    // Parsed on its own, so the expected value shares nothing with the one about to be
    // overwritten.
    auto expected = zu_json::parse(member);
    ASSERT_TRUE(expected);
    auto object = zu_json::parse(std::string(R"({"a":0,"b":)") + member + "}");
    ASSERT_TRUE(object);
    Value v = *object;
    v = v.member("b");
    EXPECT_EQ(v, *expected) << member;
    auto array = zu_json::parse(std::string("[0,") + member + "]");
    ASSERT_TRUE(array);
    v = *array;
    v = v.element(1);
    EXPECT_EQ(v, *expected) << member;
  }
}

// A repeated key reads over the earlier value, whatever the kinds and the key order.
TEST(JsonValue, ParsedRepeatedKeysKeepTheLaterValue) {
  struct Case {
    const char* text;
    const char* compact;
  };
  // The rows replace an object by a string, a string by an array, and a number between or after
  // other keys. In the third, "a" goes from 1 to [3] while "b" and "c" stay; in the last, the keys
  // also arrive in descending order.
  for (const Case& c : {Case{R"({"k":{"a":[1]},"k":"s"})", R"({"k":"s"})"},
                        Case{R"({"k":"s","k":[1,{"x":2}]})", R"({"k":[1,{"x":2}]})"},
                        Case{R"({"a":1,"b":2,"a":[3],"c":4})", R"({"a":[3],"b":2,"c":4})"},
                        Case{R"({"c":1,"b":2,"a":3,"b":{}})", R"({"a":3,"b":{},"c":1})"}}) {
    auto v = zu_json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(zu_json::to_compact(*v), c.compact);
  }
}

TEST(JsonValue, MemberAndElementGiveNullForAnyMissingStep) {
  auto v = zu_json::parse(R"({"a":{"b":[10,{"c":true}]},"n":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->member("a").member("b").element(0), Value(10));
  EXPECT_EQ(v->member("a").member("b").element(1).member("c"), Value(true));
  EXPECT_TRUE(v->member("a").member("b").element(2).is_null());     // past the end
  EXPECT_TRUE(v->member("a").member("b").member("0").is_null());    // keys never index arrays
  EXPECT_TRUE(v->member("a").element(0).is_null());                 // objects have no elements
  EXPECT_TRUE(v->member("zz").member("b").is_null());               // null stays null
  EXPECT_TRUE(Value("text").member("a").is_null());
  EXPECT_TRUE(Value(3).element(0).is_null());
  EXPECT_TRUE(v->member("n").is_null());
  // The null a missing step gives is one shared value, untouched by lookups.
  EXPECT_EQ(&v->member("x"), &Value(1).element(5));
}

TEST(JsonValue, StreamsAsCompactText) {
  std::ostringstream out;
  // 2.0 keeps its fraction in the output, so it reads back as a Float and not as the integer 2.
  out << *zu_json::parse(R"({ "b" : [1, 2.0], "a" : "x" })");
  EXPECT_EQ(out.str(), R"({"a":"x","b":[1,2.0]})");
}

TEST(JsonValue, ParsedValueWritesBackInSortedCompactForm) {
  auto v = zu_json::parse(R"( { "z" : [ 1 , -2 , 3.5 , "s" , true , false , null , { } , [ ] ] , "a" : { "y" : 1 } } )");
  ASSERT_TRUE(v);
  EXPECT_EQ(zu_json::to_compact(*v), R"({"a":{"y":1},"z":[1,-2,3.5,"s",true,false,null,{},[]]})");
  // Two spaces per level, empty containers closed on the same line, and no line break at the end.
  EXPECT_EQ(zu_json::to_pretty(*v),
            "{\n  \"a\": {\n    \"y\": 1\n  },\n  \"z\": [\n    1,\n    -2,\n    3.5,\n    \"s\",\n    true,\n"
            "    false,\n    null,\n    {},\n    []\n  ]\n}");
  auto again = zu_json::parse(zu_json::to_pretty(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

TEST(JsonValue, DeepValuesAreWrittenWithoutRecursion) {
  Value deep;
  Value* at = &deep;
  // Each turn appends an empty array and steps into it. The pointer stays good because nothing is
  // added to an outer array once the loop has moved inward.
  for (int i = 0; i < 100000; ++i) {
    at->push_back(Value::array());
    at = &at->if_array()->back();
  }
  const std::string text = zu_json::to_compact(deep);
  // The outermost array and the 100000 inside it make 100001 pairs of brackets, 200002 characters,
  // with no commas since no array has two elements.
  EXPECT_EQ(text.size(), 200002u);
  // Tear down without recursing through the destructor either.
  while (auto* array = deep.if_array()) {
    if (array->empty()) break;
    // The inner array is taken out first, so the assignment below frees a level that holds only a
    // null. Going straight to the end of the test would leave all the nested levels to one
    // destructor call.
    Value inner = std::move(array->back());
    deep = std::move(inner);
  }
}

TEST(JsonWriter, InvalidUtf8IsReplacedSoOutputAlwaysReads) {
  // The literal is split because a hex escape runs on over hex digits, and "b" is one. 0xFF can't
  // occur in UTF-8, and 0xC3 begins a sequence that the string ends before completing.
  const std::string bad = "a\xFF" "b\xC3";
  const std::string text = zu_json::to_compact(Value(bad));
  // Each bad byte becomes U+FFFD, the three bytes EF BF BD, and the letters around it stay.
  EXPECT_EQ(text, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_TRUE(zu_json::parse(text));
}

TEST(JsonWriter, CallsProduceBothLayouts) {
  for (const auto layout : {zu_json::Layout::Compact, zu_json::Layout::Pretty}) {
    std::string out;
    zu_json::Writer w(out, layout);
    w.begin_object();
    w.key("list");
    w.begin_array();
    w.u64(1);
    w.i64(-1);
    w.f64(0.5);
    w.boolean(false);
    w.null();
    w.string("s");
    w.end_array();
    // The writer keeps the order of the calls, so "empty" follows "list"; a Value would sort the
    // two. It also puts in the commas, which no call here asks for.
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.end_object();
    if (layout == zu_json::Layout::Compact) {
      EXPECT_EQ(out, R"({"list":[1,-1,0.5,false,null,"s"],"empty":{}})");
    } else {
      EXPECT_EQ(out,
                "{\n  \"list\": [\n    1,\n    -1,\n    0.5,\n    false,\n    null,\n    \"s\"\n  ],\n"
                "  \"empty\": {}\n}");
    }
  }
}

// Integers at every change of digit count, both signs, and the extremes.
TEST(JsonWriter, IntegersAsToCharsWritesThem) {
  // `v` keeps the type it is passed with, so std::to_chars formats the same signed or unsigned
  // number that the writer gets.
  const auto expect_text = [](auto v, auto write) {
    std::string out;
    zu_json::Writer w(out);
    write(w, v);
    // The longest texts, the largest uint64 and the smallest int64, take 20 characters. to_chars
    // adds no terminator, so the string ends at the pointer it returns.
    char text[24];
    EXPECT_EQ(out, std::string(text, std::to_chars(text, text + sizeof text, v).ptr));
  };
  const auto u64 = [](zu_json::Writer& w, std::uint64_t v) { w.u64(v); };
  const auto i64 = [](zu_json::Writer& w, std::int64_t v) { w.i64(v); };
  // The last multiplication gives 10^19, which still fits in 64 unsigned bits, so the loop ends by
  // its condition and does not wrap.
  for (std::uint64_t p = 1; p <= 1'000'000'000'000'000'000u; p *= 10) {
    // For p = 10 this gives 9, 10 and 11, both sides of a change in length; for p = 1 it includes
    // 0. The largest, 10^18 + 1, fits in an int64, so the casts and the negation below can't
    // overflow.
    for (const std::uint64_t v : {p - 1, p, p + 1}) {
      expect_text(v, u64);
      expect_text(static_cast<std::int64_t>(v), i64);
      expect_text(-static_cast<std::int64_t>(v), i64);
    }
  }
  expect_text(std::numeric_limits<std::uint64_t>::max(), u64);
  expect_text(std::numeric_limits<std::int64_t>::max(), i64);
  // Given directly because its magnitude is one more than the largest int64, so negating a
  // positive value can't reach it.
  expect_text(std::numeric_limits<std::int64_t>::min(), i64);
}

TEST(JsonValueForm, RecordsBecomeValuesWithSortedKeys) {
  const CachedRevocationSet set{{{"ab", 1}}, 2, 3};
  const Value v = zu_json::to_value(set);
  // The record's own order is pairs, fetched_at, ttl_secs; the value form sorts the keys, and a
  // pair becomes a two-element array.
  EXPECT_EQ(zu_json::to_compact(v), R"({"fetched_at":2,"pairs":[["ab",1]],"ttl_secs":3})");
  // Whether an absent member is written is up to its field: one of the two empty optionals appears
  // as "revoked":null, while the other and the empty {} member are left out.
  const Mixed m{"n", std::nullopt, std::nullopt, {}, Effect::Deny, Shape{shape::Custom{"a", "b"}}};
  EXPECT_EQ(zu_json::to_compact(zu_json::to_value(m)),
            R"({"effect":"Deny","name":"n","revoked":null,"shape":{"Custom":["a","b"]}})");
  Numbers n;
  // JSON has no text for NaN, so the member is kept and holds null.
  n.f64 = std::nan("");
  EXPECT_TRUE(zu_json::to_value(n).find("f64")->is_null());
}

}  // namespace
}  // namespace zu_json_test
