// Reading records from in-memory values: no positions, and the two flavours'
// own texts for over-long arrays and data-less variants.

#include <gtest/gtest.h>

#include "test_records.hpp"
#include "zu_json/json.hpp"

namespace zu_json_test {
namespace {

using zu_json::Value;
using zu_json::ValueReader;

// A parse failure is recorded with its text and null is returned, so the calling test goes on to
// its own comparison and never dereferences a failed result.
Value parsed(std::string_view text) {
  auto v = zu_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Success comes back as the marker "<read>", so a test can state either outcome, read or refused,
// as one string comparison.
template <class T>
std::string value_error(std::string_view text) {
  auto r = zu_json::from_value<T>(parsed(text));
  return r ? std::string("<read>") : r.error().to_string();
}

// Takes the member list itself rather than JSON text, so a test can hand over a repeated key:
// parsing would keep just the later of the two.
template <class T>
std::string kept_error(const zu_json::Members& members) {
  ValueReader reader(members, ValueReader::Flavor::Kept);
  T out{};
  // The codec's result says only whether it read; the reason stays in the reader, so the same
  // reader has to be asked for it.
  if (zu_json::Codec<T>::read(reader, out)) return "<read>";
  return reader.error().to_string();
}

TEST(JsonFromValue, ReadsObjectsAndArrays) {
  // The text names ttl_secs first and fetched_at last, so this passes only if members are matched
  // by name.
  auto r = zu_json::from_value<CachedRevocationSet>(parsed(R"({"ttl_secs":3,"pairs":[["ab",1]],"fetched_at":2})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CachedRevocationSet{{{"ab", 1}}, 2, 3}));
  // The array form goes by position instead: pairs, then fetched_at (2), then ttl_secs (3).
  auto a = zu_json::from_value<CachedRevocationSet>(parsed(R"([[["ab",1]],2,3])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *r);
}

TEST(JsonFromValue, ErrorsCarryNoPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Too few and too many elements have different texts: 2 of 3 names the struct, 4 only asks for
  // fewer, and the inner pair follows the same split with 1 and 3. For u64, 5.0 is the wrong type
  // even though it is whole, while -1 is an integer of the wrong value.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct CachedRevocationSet"},
      {"{}", "missing field `pairs`"},
      {"[[],0]", "invalid length 2, expected struct CachedRevocationSet with 3 elements"},
      {"[[],0,0,0]", "invalid length 4, expected fewer elements in array"},
      {R"({"pairs":[["a"]],"fetched_at":0,"ttl_secs":0})", "invalid length 1, expected a tuple of size 2"},
      {R"({"pairs":[["a",1,2]],"fetched_at":0,"ttl_secs":0})", "invalid length 3, expected fewer elements in array"},
      {R"({"pairs":[],"fetched_at":5.0,"ttl_secs":0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"pairs":[],"fetched_at":-1,"ttl_secs":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"pairs":[],"fetched_at":"5","ttl_secs":0})", "invalid type: string \"5\", expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<CachedRevocationSet>(c.text), c.error) << c.text;
}

TEST(JsonFromValue, Enumerations) {
  // A variant with data is an object with exactly one key, so two members and none fail with the
  // same text.
  EXPECT_EQ(value_error<Shape>(R"({"node":"a","any":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Shape>("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Shape>("5"), "invalid type: integer `5`, expected string or map");
  // A bare string can only name a variant without data, and `node` needs some.
  EXPECT_EQ(value_error<Shape>(R"("node")"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(value_error<Shape>(R"({"Custom":"a"})"), "invalid type: string \"a\", expected tuple variant");
  EXPECT_EQ(value_error<Shape>(R"({"Put":5})"), "invalid type: integer `5`, expected struct variant");
  // This flavour takes null, not {}, as the data of a variant that has none; the Kept flavour
  // below accepts {}.
  EXPECT_EQ(value_error<Shape>(R"({"any":{}})"), "invalid type: map, expected unit");
  EXPECT_EQ(value_error<Shape>(R"({"any":null})"), "<read>");
  EXPECT_EQ(value_error<Shape>(R"({"x":null})"),
            "unknown variant `x`, expected one of `any`, `node`, `Custom`, `Put`");
}

TEST(JsonKeptMembers, OverLongArraysAndEmptyObjectsForUnitVariants) {
  // One element over the 32 that array_key takes; hex_key is well formed, so the array alone can
  // cause the error.
  std::vector<Value> too_long(33, Value(0));
  zu_json::Members members{{"hex_key", Value(std::string(64, 'a'))},
                           {"array_key", Value(zu_json::Array(too_long))}};
  EXPECT_EQ(kept_error<Keys>(members), "invalid length 33, expected 32 elements in sequence");
  // One element short gives another text than one too many, so both sides of the limit are
  // checked.
  members[1].second = Value(zu_json::Array(std::vector<Value>(31, Value(0))));
  EXPECT_EQ(kept_error<Keys>(members), "invalid length 31, expected an array of length 32");
  members[1].second = Value(zu_json::Array(std::vector<Value>(32, Value(1))));
  EXPECT_EQ(kept_error<Keys>(members), "<read>");

  // Both hex_key values have a valid length, which leaves the repetition as the only thing to
  // refuse.
  zu_json::Members twice{{"hex_key", Value(std::string(64, 'a'))},
                         {"array_key", Value(zu_json::Array(std::vector<Value>(32, Value(1))))},
                         {"hex_key", Value(std::string(64, 'b'))}};
  EXPECT_EQ(kept_error<Keys>(twice), "duplicate field `hex_key`");

  const Value unit = parsed(R"({"any":{}})");
  ValueReader unit_reader(unit, ValueReader::Flavor::Kept);
  Shape s;
  EXPECT_TRUE(zu_json::Codec<Shape>::read(unit_reader, s));
  const Value custom = parsed(R"({"Custom":["a","b","c"]})");
  // Custom holds two strings, so the third element is one too many and gets the "in sequence"
  // text, as the 33-element array did.
  ValueReader custom_reader(custom, ValueReader::Flavor::Kept);
  EXPECT_FALSE(zu_json::Codec<Shape>::read(custom_reader, s));
  EXPECT_EQ(custom_reader.error().message, "invalid length 3, expected 2 elements in sequence");
}

}  // namespace
}  // namespace zu_json_test
