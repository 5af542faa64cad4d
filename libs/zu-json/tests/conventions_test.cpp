// The shared JSON conventions of the identity program's records: layouts,
// value forms, escapes, member order, reading rules and error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_records.hpp"
#include "zu_json/json.hpp"

namespace zu_json_test {
namespace {

using zu_json::Value;

// Members in declaration order: pairs, fetched_at, ttl_secs. Several tests compare against this
// record as the pretty text, the compact text and the three-element array [[["ab",1]],0,300], so a
// change here must be carried into each of those literals.
const CachedRevocationSet kOnePair{{{"ab", 1}}, 0, 300};

// Two spaces per level, and a pair is laid out like any other list, with one element per line. The
// text ends at the closing brace without a line feed.
constexpr std::string_view kOnePairPretty =
    "{\n"
    "  \"pairs\": [\n"
    "    [\n"
    "      \"ab\",\n"
    "      1\n"
    "    ]\n"
    "  ],\n"
    "  \"fetched_at\": 0,\n"
    "  \"ttl_secs\": 300\n"
    "}";

TEST(JsonLayouts, PrettyRevocationSetExample) {
  EXPECT_EQ(zu_json::to_pretty(kOnePair), kOnePairPretty);
}

TEST(JsonLayouts, CompactRevocationSetExample) {
  EXPECT_EQ(zu_json::to_compact(kOnePair), R"({"pairs":[["ab",1]],"fetched_at":0,"ttl_secs":300})");
}

TEST(JsonLayouts, BothLayoutsReadBackToTheSameRecord) {
  for (const auto& text : {zu_json::to_pretty(kOnePair), zu_json::to_compact(kOnePair)}) {
    auto r = zu_json::from_text<CachedRevocationSet>(text);
    // A fatal assertion leaves the test here, so the dereference below is reached only when there
    // is a record to compare.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, kOnePair);
  }
}

// Removes spaces and line feeds that stand outside strings from the pretty text and expects
// exactly the compact text. The sample has spaces inside "a b" and "v w", so a filter or a writer
// that touched string contents would show up as a difference.
TEST(JsonLayouts, PrettyDiffersFromCompactOnlyInWhitespace) {
  const Mixed m{"a b", "x", std::nullopt, {"t1", "t2"}, Effect::Deny, Shape{shape::Put{"k", Value("v w")}}};
  const std::string pretty = zu_json::to_pretty(m);
  std::string squeezed;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    // The flag flips before the filter below runs. An opening quote is therefore already inside
    // the string, and a closing quote is outside it but is neither a space nor a line feed, so
    // both quotes are kept. A quote right after a backslash is taken as part of the string.
    if (c == '"' && (i == 0 || pretty[i - 1] != '\\')) in_string = !in_string;
    if (in_string || (c != ' ' && c != '\n')) squeezed += c;
  }
  EXPECT_EQ(squeezed, zu_json::to_compact(m));
  // The filter above drops only spaces and line feeds, so these checks name the whitespace that
  // pretty text must not use, and the last one rules out a final line feed.
  EXPECT_EQ(pretty.find('\r'), std::string::npos);
  EXPECT_EQ(pretty.find('\t'), std::string::npos);
  EXPECT_NE(pretty.back(), '\n');
}

TEST(JsonLayouts, EmptyListsAndObjects) {
  const CachedRevocationSet empty{};
  EXPECT_EQ(zu_json::to_compact(empty), R"({"pairs":[],"fetched_at":0,"ttl_secs":0})");
  // An empty list stays "[]" on its member's line even in the pretty layout; no line is opened for
  // elements that do not exist.
  EXPECT_EQ(zu_json::to_pretty(empty), "{\n  \"pairs\": [],\n  \"fetched_at\": 0,\n  \"ttl_secs\": 0\n}");
  EXPECT_EQ(zu_json::to_compact(Value::object()), "{}");
  EXPECT_EQ(zu_json::to_pretty(Value::object()), "{}");
  EXPECT_EQ(zu_json::to_pretty(Value::array()), "[]");
  // Starts as a default Value and becomes an object through the first member assignment, so no
  // explicit Value::object() is needed.
  Value nested;
  nested["a"] = Value::object();
  nested["b"] = Value::array();
  EXPECT_EQ(zu_json::to_pretty(nested), "{\n  \"a\": {},\n  \"b\": []\n}");
  // A record whose members are all omitted.
  EXPECT_EQ(zu_json::to_compact(Roots{}), R"({"roots":{}})");
}

TEST(JsonLayouts, ArrayFormKeyTakesThirtyFourPrettyLines) {
  Keys keys;
  // Gives 0, 8, 16 up to 31 * 8 = 248, which still fits a byte. Every element is different, so a
  // line checked below identifies one position in the key.
  for (std::size_t i = 0; i < 32; ++i) keys.array_key[i] = static_cast<std::uint8_t>(i * 8);
  const std::string pretty = zu_json::to_pretty(keys);
  // "{", the key's 34 lines, the hex member, "}".
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The search runs in the condition and the step moves past the line feed just found. The text
  // after the last line feed is not pushed by the loop, which is why one more push follows it.
  for (std::size_t nl; (nl = pretty.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(pretty.substr(start, nl - start));
  }
  lines.push_back(pretty.substr(start));
  // 1 opening brace + 34 lines for the array + 1 hex member + 1 closing brace = 37. The 34 are the
  // line with the name and "[", 32 numbers and "],". The assertion is fatal because the checks
  // below index up to lines[35]. Element i stands on lines[2 + i], so lines[33] is element 31, the
  // last one, and has no comma.
  ASSERT_EQ(lines.size(), 37u);
  EXPECT_EQ(lines[1], "  \"array_key\": [");
  EXPECT_EQ(lines[2], "    0,");
  EXPECT_EQ(lines[33], "    248");
  EXPECT_EQ(lines[34], "  ],");
  EXPECT_EQ(lines[35], "  \"hex_key\": \"" + std::string(64, '0') + "\"");
}

TEST(JsonValues, IntegersAreDecimalWithoutDecoration) {
  // The largest value of each unsigned width and the smallest int64_t. 18446744073709551615 has 20
  // digits, exactly the size of the buffer in Writer::u64. The minimum int64_t has no positive
  // counterpart in its own type, so Writer::i64 writes the sign first and takes the magnitude in
  // unsigned arithmetic. The final 0 goes into a double and is written as 0.0.
  Numbers n{255, 65535, 4294967295u, std::numeric_limits<std::uint64_t>::max(),
            std::numeric_limits<std::int64_t>::min(), 0};
  EXPECT_EQ(zu_json::to_compact(n),
            R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,)"
            R"("i64":-9223372036854775808,"f64":0.0})");
  auto back = zu_json::from_text<Numbers>(zu_json::to_compact(n));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
}

TEST(JsonValues, FloatsAreShortestRoundTripText) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Covers the layouts on both sides of their limits. 0.5 is 1 / 2^1, so write_double finds whole
  // 0 and fraction 5 without to_chars. 1e15 is a whole number below 2^53 and stays plain, while
  // 1e16 has point 17, above 16, and takes the exponent form. 0.00001 has point -4 and is still
  // written with leading zeros; 1e-7 has point -6 and is not. -0.0 keeps its sign because the sign
  // comes from signbit, not from a comparison with zero.
  const Case cases[] = {
      {1.0, "1.0"},          {0.5, "0.5"},     {1e21, "1e21"},   {100.0, "100.0"},       {-0.0, "-0.0"},
      {0.1, "0.1"},          {1e16, "1e16"},   {1e15, "1000000000000000.0"},            {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},  {1e-7, "1e-7"},   {123.456, "123.456"},                   {-2.5, "-2.5"},
      {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zu_json::to_compact(Value(c.value)), c.text);
    auto back = zu_json::parse(c.text);
    ASSERT_TRUE(back) << c.text;
    // if_float yields a pointer, null for another kind, so this also checks that texts such as 1.0
    // and 1e21 are read as floats and not as integers. It must be fatal because the next line
    // dereferences the pointer.
    ASSERT_NE(back->if_float(), nullptr) << c.text;
    // -0.0 and 0.0 compare equal as doubles, so for that case the sign is pinned by the text
    // comparison above and not by this line.
    EXPECT_EQ(*back->if_float(), c.value) << c.text;
  }
  // JSON has no number for NaN or the infinities. Writer::f64 writes null for them, so such a
  // value does not come back as a float.
  EXPECT_EQ(zu_json::to_compact(Value(std::nan(""))), "null");
  EXPECT_EQ(zu_json::to_compact(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(zu_json::to_compact(Value(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonValues, GenericNumbersKeepIntegersApartFromFloats) {
  struct Case {
    std::string_view in;
    std::string_view out;
    Value::Kind kind;
  };
  // A fraction or an exponent makes a number a float even when its value is whole: 1e2 becomes
  // 100.0. Integers outside the 64-bit ranges fall back to the nearest double:
  // 18446744073709551615 is still Unsigned, one more is Float, and likewise one below the smallest
  // int64_t. -0 is a float because an integer cannot carry the sign of zero. 1e-400 underflows
  // quietly to 0.0, whereas 1e400 is refused as out of range in the failure table.
  const Case cases[] = {
      {"1e2", "100.0", Value::Kind::Float},
      {"1", "1", Value::Kind::Unsigned},
      {"1.0", "1.0", Value::Kind::Float},
      {"-1", "-1", Value::Kind::Signed},
      {"-0", "-0.0", Value::Kind::Float},
      {"18446744073709551615", "18446744073709551615", Value::Kind::Unsigned},
      {"18446744073709551616", "1.8446744073709552e19", Value::Kind::Float},
      {"-9223372036854775808", "-9223372036854775808", Value::Kind::Signed},
      {"-9223372036854775809", "-9.223372036854776e18", Value::Kind::Float},
      {"1E+2", "100.0", Value::Kind::Float},
      {"1e-400", "0.0", Value::Kind::Float},
  };
  for (const auto& c : cases) {
    auto v = zu_json::parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->kind(), c.kind) << c.in;
    EXPECT_EQ(zu_json::to_compact(*v), c.out) << c.in;
  }
  // An integer and a float with the same numeric value are different Values. A nonnegative integer
  // compares equal whether it came from a signed or an unsigned C++ type.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(1), Value(std::uint64_t{1}));
}

TEST(JsonValues, GenericObjectsWriteKeysInByteOrder) {
  Value row;
  row["name"] = "db";
  row["type"] = "x";
  row["created_at"] = "t";
  EXPECT_EQ(zu_json::to_compact(row), R"({"created_at":"t","name":"db","type":"x"})");
  // Order goes by byte value: Z is 0x5A and comes before a at 0x61, and 0xC3 comes after all of
  // ASCII only because bytes are compared as unsigned.
  Value cased;
  cased["a"] = 1;
  cased["Z"] = 2;
  cased["\xC3\xA9"] = 3;  // é sorts after every ASCII key
  cased["created_at"] = 4;
  cased["fp"] = 5;
  EXPECT_EQ(zu_json::to_compact(cased), "{\"Z\":2,\"a\":1,\"created_at\":4,\"fp\":5,\"\xC3\xA9\":3}");
  // Reading keeps the same order whatever the text's order.
  auto read = zu_json::parse(R"({"b":1,"a":2})");
  ASSERT_TRUE(read);
  EXPECT_EQ(zu_json::to_compact(*read), R"({"a":2,"b":1})");
}

TEST(JsonValues, MapsWriteKeysInByteOrderAndLaterKeysWin) {
  Roots r;
  r.roots["b"] = "2";
  r.roots["a"] = "1";
  r.roots["B"] = "0";
  EXPECT_EQ(zu_json::to_compact(r), R"({"roots":{"B":"0","a":"1","b":"2"}})");
  // A repeated key in a map replaces the earlier entry, unlike a repeated declared member of a
  // record, which is an error. For generic objects this is the insert_or_assign in
  // ValueBuilder::place.
  auto read = zu_json::from_text<Roots>(R"({"roots":{"k":"first","k":"second"}})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->roots.at("k"), "second");
  auto generic = zu_json::parse(R"({"k":1,"k":2})");
  ASSERT_TRUE(generic);
  EXPECT_EQ(zu_json::to_compact(*generic), R"({"k":2})");
}

TEST(JsonValues, OptionalMembersOmittedOrNull) {
  // The two optionals differ in writing: an empty label disappears, while an empty revoked is
  // written as null. The empty tags list and the empty shape disappear as well, but effect is
  // written even though Allow is also what a reader gets when the member is absent.
  const Mixed bare{"n", std::nullopt, std::nullopt, {}, Effect::Allow, std::nullopt};
  EXPECT_EQ(zu_json::to_compact(bare), R"({"name":"n","revoked":null,"effect":"Allow"})");
  const Mixed full{"n", "l", 7, {"t"}, Effect::Deny, Shape{shape::Any{}}};
  EXPECT_EQ(zu_json::to_compact(full),
            R"({"name":"n","label":"l","revoked":7,"tags":["t"],"effect":"Deny","shape":"any"})");
  for (const Mixed& m : {bare, full}) {
    auto back = zu_json::from_text<Mixed>(zu_json::to_pretty(m));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, m);
  }
}

TEST(JsonValues, KeysInArrayAndHexForm) {
  Keys k;
  for (std::size_t i = 0; i < 32; ++i) {
    // Runs from 255 down to 224, and the hex key from 0xA0 up to 0xBF. All values fit a byte, and
    // both keys are asymmetric, so reversed or swapped bytes cannot pass.
    k.array_key[i] = static_cast<std::uint8_t>(255 - i);
    k.hex_key[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  const std::string text = zu_json::to_compact(k);
  EXPECT_NE(text.find(R"("array_key":[255,254,253,)"), std::string::npos);
  EXPECT_NE(text.find(R"("hex_key":"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf")"),
            std::string::npos);
  auto back = zu_json::from_text<Keys>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
}

TEST(JsonValues, UpperCaseHexReadsTheSameAndIsWrittenLower) {
  const std::string zeros(64, '0');
  const std::string lower = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  std::string upper = lower;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string array = "[" + std::string("0,", 2) + "0" + "]";
  // Builds a record whose array_key is always a valid run of 32 zeros, so any failure comes from
  // the hex text passed in. The hex text is inserted without escaping and must not contain quotes
  // or backslashes.
  auto make = [&](const std::string& hex) {
    std::string keys = "[0";
    for (int i = 1; i < 32; ++i) keys += ",0";
    return R"({"array_key":)" + keys + R"(],"hex_key":")" + hex + "\"}";
  };
  auto a = zu_json::from_text<Keys>(make(lower));
  auto b = zu_json::from_text<Keys>(make(upper));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->hex_key, b->hex_key);
  EXPECT_NE(zu_json::to_compact(*b).find(lower), std::string::npos);
  EXPECT_EQ(zu_json::to_compact(*b).find(upper), std::string::npos);

  // The decoder's own texts.
  EXPECT_EQ(read_message<Keys>(make("abc")), "Odd number of digits");
  // Each text fails one check of the decoder. The position in its message counts from 0 within the
  // hex text, so the g in "0g..." is at 1. "00" consists of valid digits but decodes to 1 byte
  // instead of 32. "abc" has the wrong length too, yet the odd digit count is what gets reported.
  EXPECT_EQ(read_message<Keys>(make("0g" + zeros.substr(2))), "Invalid character 'g' at position 1");
  EXPECT_EQ(read_message<Keys>(make("00")), "Invalid string length");
}

TEST(JsonEscapes, StringsEscapeOnlyWhatTheyMust) {
  struct Case {
    std::string in;
    std::string_view out;
  };
  const Case cases[] = {
      {std::string("a\x1f" "b"), R"("a\u001fb")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x0e", 4), R"("\u0000\u0001\u000b\u000e")"},
      {"a/b", R"("a/b")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zu_json::to_compact(Value(c.in)), c.out);
    // A lone string has no elements to lay out, so both layouts must give the same text.
    EXPECT_EQ(zu_json::to_pretty(Value(c.in)), c.out);
    auto back = zu_json::parse(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(*back->if_string(), c.in);
  }
}

TEST(JsonEscapes, ReaderDecodesEveryEscape) {
  // The raw literal hands the backslashes to the reader untouched. The reader also accepts \/,
  // which the writer does not produce, and hex digits in either case. A surrogate pair joins into
  // one code point: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in
  // UTF-8.
  auto v = zu_json::parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\uD83D\uDE00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->if_string(), "\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
}

TEST(JsonEnumerations, Forms) {
  // An alternative without data is a bare string; one with data is an object with a single member
  // named after it, holding the value itself, an array for several unnamed values, or an object
  // for named members.
  EXPECT_EQ(zu_json::to_compact(Effect::Deny), R"("Deny")");
  EXPECT_EQ(zu_json::to_compact(Shape{shape::Any{}}), R"("any")");
  EXPECT_EQ(zu_json::to_compact(Shape{shape::Node{"n1"}}), R"({"node":"n1"})");
  EXPECT_EQ(zu_json::to_compact(Shape{shape::Custom{"a", "b"}}), R"({"Custom":["a","b"]})");
  EXPECT_EQ(zu_json::to_compact(Shape{shape::Put{"k", Value(1)}}), R"({"Put":{"key":"k","value":1}})");
  EXPECT_EQ(zu_json::to_pretty(Shape{shape::Node{"n1"}}), "{\n  \"node\": \"n1\"\n}");

  struct Case {
    std::string_view text;
    Shape expected;
  };
  // Reading is wider than writing: an alternative without data may also come as a member with
  // null, and one with named members takes them in any order or as an array in declaration order.
  const Case cases[] = {
      {R"("any")", Shape{shape::Any{}}},
      {R"({"any":null})", Shape{shape::Any{}}},
      {R"({ "node" : "n1" })", Shape{shape::Node{"n1"}}},
      {R"({"Custom":["a","b"]})", Shape{shape::Custom{"a", "b"}}},
      {R"({"Put":{"value":null,"key":"k"}})", Shape{shape::Put{"k", Value()}}},
      {R"({"Put":["k",[1]]})", Shape{shape::Put{"k", Value(zu_json::Array{Value(1)})}}},
  };
  for (const auto& c : cases) {
    auto r = zu_json::from_text<Shape>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    // Both sides are viewed as the underlying variant, so the comparison covers which alternative
    // is held as well as its contents.
    EXPECT_EQ(static_cast<const Shape::variant&>(*r), static_cast<const Shape::variant&>(c.expected)) << c.text;
  }
  auto unit = zu_json::from_text<Effect>(R"({"Deny":null})");
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, Effect::Deny);
}

TEST(JsonEnumerations, ReaderErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Columns count from 1. An unknown name is reported at its closing quote: in {"Nope":1} that is
  // column 7. Names are case-sensitive. Too few elements are reported at the closing bracket, as
  // an invalid length; too many are reported as trailing characters at the first extra element, so
  // in {"Custom":["a","b","c"]} column 20 is the opening quote of "c".
  const Case shapes[] = {
      {R"("nope")", "unknown variant `nope`, expected one of `any`, `node`, `Custom`, `Put` at line 1 column 6"},
      {R"({"Nope":1})", "unknown variant `Nope`, expected one of `any`, `node`, `Custom`, `Put` at line 1 column 7"},
      {R"("node")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"("Custom")", "invalid type: unit variant, expected tuple variant at line 1 column 8"},
      {R"("Put")", "invalid type: unit variant, expected struct variant at line 1 column 5"},
      {R"({"node":"a","x":1})", "expected value at line 1 column 11"},
      {R"({"node":"a")", "EOF while parsing an object at line 1 column 11"},
      {"null", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"any":5})", "invalid type: integer `5`, expected unit at line 1 column 8"},
      {R"({"Custom":["a"]})", "invalid length 1, expected tuple variant Shape::Custom with 2 elements at line 1 column 15"},
      {R"({"Custom":["a","b","c"]})", "trailing characters at line 1 column 20"},
      {R"({"Custom":"a"})", "invalid type: string \"a\", expected tuple variant Shape::Custom at line 1 column 13"},
      {R"({"Put":"a"})", "invalid type: string \"a\", expected struct variant Shape::Put at line 1 column 10"},
      {R"({"Put":[]})", "invalid length 0, expected struct variant Shape::Put with 2 elements at line 1 column 9"},
      {R"({"Put":{"key":"k"}})", "missing field `value` at line 1 column 18"},
  };
  for (const auto& c : shapes) EXPECT_EQ(read_error<Shape>(c.text), c.error) << c.text;
  EXPECT_EQ(read_error<Effect>(R"("deny")"), "unknown variant `deny`, expected `Allow` or `Deny` at line 1 column 6");
}

TEST(JsonEnumerations, UnknownVariantListsEveryName) {
  // The wording depends on the number of names: one stands alone, two are joined by "or", and
  // three or more become a list after "one of".
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(zu_json::msg::unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(zu_json::msg::unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(zu_json::msg::unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  // The expectation texts of over-long arrays held aside for merged records.
  EXPECT_EQ(zu_json::msg::invalid_length(2, zu_json::msg::elements_in_sequence(1)),
            "invalid length 2, expected 1 element in sequence");
  // A count of 1 takes the singular "element"; other counts take the plural, 0 included, as the
  // error for ["status",1] in the next test shows.
  EXPECT_EQ(zu_json::msg::invalid_length(33, zu_json::msg::elements_in_sequence(32)),
            "invalid length 33, expected 32 elements in sequence");
}

TEST(JsonEnumerations, InternallyTagged) {
  struct Ok {
    std::string_view text;
    Request expected;
  };
  // The tag may stand anywhere in the object, so members met before it have to be kept until the
  // alternative is known. In the array form the tag is the first element and the alternative's
  // members follow in declaration order. Omitted caps, ns and limit take their defaults, and
  // undeclared members such as extra are ignored.
  const Ok oks[] = {
      {R"({"op":"get","key":"k"})", Request{request::Get{"k", ""}}},
      {R"({"key":"k","extra":{"a":[1]},"op":"get","caps":"c"})", Request{request::Get{"k", "c"}}},
      {R"({"op":"list"})", Request{request::List{"", 0}}},
      {R"(["list","p",5])", Request{request::List{"p", 5}}},
      {R"({"op":"status","ns":"x"})", Request{request::Status{}}},
      {R"(["status"])", Request{request::Status{}}},
  };
  for (const auto& c : oks) {
    auto r = zu_json::from_text<Request>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(static_cast<const Request::variant&>(*r), static_cast<const Request::variant&>(c.expected)) << c.text;
  }
  struct Bad {
    std::string_view text;
    std::string_view error;
  };
  // Faults in the tag are reported where the tag stands: GET at column 11, a second op at column
  // 16, its closing quote. Faults in the other members show only once the whole object or array
  // has been taken in, so their column is that of the closing bracket: the second key in the fifth
  // case is reported at column 32 and not where it occurs. The array form is stricter than the
  // object form, as status ignores an extra member but refuses an extra element.
  const Bad bads[] = {
      {R"({"op":"GET","key":"x"})", "unknown variant `GET`, expected one of `get`, `list`, `status` at line 1 column 11"},
      {R"({"key":"x"})", "missing field `op` at line 1 column 11"},
      {R"({"op":"get"})", "missing field `key` at line 1 column 12"},
      {R"({"op":"get","op":"get"})", "duplicate field `op` at line 1 column 16"},
      {R"({"op":"get","key":"a","key":"b"})", "duplicate field `key` at line 1 column 32"},
      {R"({"op":"get","key":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"op":"list","limit":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"op":"list","limit":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 25"},
      {R"({"op":"get","key":"k","caps":null})", "invalid type: null, expected a string at line 1 column 34"},
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
      {R"(["status",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 12"},
      {R"(["get"])", "invalid length 0, expected struct variant Request::Get with 2 elements at line 1 column 7"},
      {R"([])", "missing field `op` at line 1 column 2"},
      {R"("get")", "invalid type: string \"get\", expected internally tagged enum Request at line 1 column 5"},
      {R"({"op":"get","key":"k"} x)", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : bads) EXPECT_EQ(read_error<Request>(c.text), c.error) << c.text;
}

TEST(JsonReading, WhitespaceIsSpaceTabLineFeedCarriageReturn) {
  // read_error gives "<read>" when the text is accepted, so one comparison serves both outcomes.
  EXPECT_EQ(read_error<CachedRevocationSet>(" \t\r\n{\"pairs\" :\t[ ] ,\r\n\"fetched_at\":0,\"ttl_secs\":0}\n  "),
            "<read>");
  // The form feed counts as whitespace for isspace but not in JSON, so the reader cannot use that
  // function's idea of a space.
  EXPECT_EQ(read_error<Value>("\f1"), "expected value at line 1 column 1");
  EXPECT_EQ(read_error<Value>("// c\n1"), "expected value at line 1 column 1");
  EXPECT_EQ(read_error<Value>("[1 /* c */]"), "expected `,` or `]` at line 1 column 4");
}

TEST(JsonReading, OnlyWhitespaceMayFollowTheDocument) {
  const std::string doc = zu_json::to_compact(kOnePair);
  EXPECT_EQ(read_error<CachedRevocationSet>(doc + "\n    "), "<read>");
  EXPECT_EQ(read_error<CachedRevocationSet>(doc + "\n{}"), "trailing characters at line 2 column 1");
  EXPECT_EQ(read_error<Value>("1 2"), "trailing characters at line 1 column 3");
}

TEST(JsonReading, UndeclaredMembersAreSkippedDeclaredOnesMayNotRepeat) {
  // The undeclared note occurs twice, with different kinds of value, and neither occurrence
  // matters.
  auto r = zu_json::from_text<CachedRevocationSet>(
      R"({"note":{"a":[1,{"b":null}],"c":"d"},"pairs":[],"fetched_at":1,"ttl_secs":2,"note":[true]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->fetched_at, 1u);
  // The repetition is refused even though both values are equal, and is reported at column 39, the
  // closing quote of the second name, before its value is read.
  EXPECT_EQ(read_error<CachedRevocationSet>(R"({"pairs":[],"fetched_at":1,"fetched_at":1,"ttl_secs":2})"),
            "duplicate field `fetched_at` at line 1 column 39");
  // A skipped member must still be well-formed JSON.
  EXPECT_EQ(read_error<CachedRevocationSet>(R"({"note":[1,}],"pairs":[],"fetched_at":1,"ttl_secs":2})"),
            "expected value at line 1 column 12");
}

// A skipped value is only checked for form: numbers beyond a double and
// escapes of unpaired surrogates are well-formed JSON, so they are ignored.
TEST(JsonReading, SkippedMembersNeedOnlyBeWellFormed) {
  struct Case {
    std::string_view value;
    std::string_view error;  // "<read>" when the record reads
  };
  const Case cases[] = {
      {"1e400", "<read>"},
      {"-1e400", "<read>"},
      {"[0,123456789012345678901234567890e999]", "<read>"},
      {R"("\udc00")", "<read>"},
      {R"("\ud800")", "<read>"},
      {R"("\ud800\u0041\ud800x")", "<read>"},
      {R"({"\udfff":"\ud800\n"})", "<read>"},
      {R"("\u12g4")", "invalid escape at line 1 column 11"},
      {R"("\ud800\x")", "invalid escape at line 1 column 14"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 7"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"1.x", "invalid number at line 1 column 8"},
      {"1e", "invalid number at line 1 column 8"},
  };
  for (const auto& c : cases) {
    // The skipped member comes first, so the record reads only if the skip ends exactly at the end
    // of the value and leaves the required members intact.
    const std::string text = R"({"x":)" + std::string(c.value) + R"(,"pairs":[],"fetched_at":0,"ttl_secs":0})";
    EXPECT_EQ(read_error<CachedRevocationSet>(text), c.error) << c.value;
  }
  // A declared member is decoded, and refuses the same values.
  EXPECT_EQ(read_message<Holder>(R"({"value":1e400})"), "number out of range");
  EXPECT_EQ(read_message<Holder>(R"({"value":"\udc00"})"), "lone leading surrogate in hex escape");
}

TEST(JsonReading, MissingMembersAreNamedInDeclarationOrder) {
  EXPECT_EQ(read_error<CachedRevocationSet>("{}"), "missing field `pairs` at line 1 column 2");
  // The members present are out of order, and the missing one is reported at the closing brace,
  // column 25, since only there is it certain that it will not come.
  EXPECT_EQ(read_error<CachedRevocationSet>(R"({"ttl_secs":1,"pairs":[]})"),
            "missing field `fetched_at` at line 1 column 25");
  EXPECT_EQ(read_error<Mixed>("{}"), "missing field `name` at line 1 column 2");
}

TEST(JsonReading, OptionalAndDefaultedMembers) {
  auto absent = zu_json::from_text<Mixed>(R"({"name":"n"})");
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(absent->label);
  EXPECT_FALSE(absent->revoked);
  EXPECT_TRUE(absent->tags.empty());
  EXPECT_EQ(absent->effect, Effect::Allow);

  // Null means absent for the three optionals, and revoked may also be left out of an object
  // although the writer always writes it.
  auto nulls = zu_json::from_text<Mixed>(R"({"name":"n","label":null,"revoked":null,"shape":null})");
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_FALSE(nulls->label);
  EXPECT_FALSE(nulls->revoked);
  EXPECT_FALSE(nulls->shape);

  // A zero must stay distinct from an absent value, so the comparison is with an engaged optional
  // holding 0.
  auto zero = zu_json::from_text<Mixed>(R"({"name":"n","revoked":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->revoked, std::optional<std::uint64_t>(0));

  EXPECT_EQ(read_error<Mixed>(R"({"name":"n","tags":null})"),
            "invalid type: null, expected a sequence at line 1 column 23");
  // Column 22 is the first letter of null: an enumeration needs a string or an object and stops
  // there. The list above reads the null to its end before refusing it, hence column 23 for a null
  // that starts at 20.
  EXPECT_EQ(read_error<Mixed>(R"({"name":"n","effect":null})"), "expected value at line 1 column 22");
}

TEST(JsonReading, ArrayForm) {
  auto three = zu_json::from_text<CachedRevocationSet>(R"([[["ab",1]],0,300])");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, kOnePair);
  // A short array fails at its closing bracket, column 6, while a fourth element is reported where
  // it starts, column 9.
  EXPECT_EQ(read_error<CachedRevocationSet>(R"([[],0])"),
            "invalid length 2, expected struct CachedRevocationSet with 3 elements at line 1 column 6");
  EXPECT_EQ(read_error<CachedRevocationSet>(R"([[],0,0,0])"), "trailing characters at line 1 column 9");
  EXPECT_EQ(read_error<Roots>("[]"), "invalid length 0, expected struct Roots with 1 element at line 1 column 2");
  // Defaulted members may be left off the end; a required optional may not.
  auto short_mixed = zu_json::from_text<Mixed>(R"(["n",null,5])");
  ASSERT_TRUE(short_mixed) << short_mixed.error().to_string();
  EXPECT_EQ(short_mixed->revoked, std::optional<std::uint64_t>(5));
  // The length in the message is the index of the first required member left unfilled, not the
  // number of elements given. label at index 1 may be missing, revoked at index 2 may not, so both
  // ["n"] and ["n","l"] report 2.
  EXPECT_EQ(read_error<Mixed>(R"(["n"])"), "invalid length 2, expected struct Mixed with 6 elements at line 1 column 5");
  EXPECT_EQ(read_error<Mixed>(R"(["n","l"])"),
            "invalid length 2, expected struct Mixed with 6 elements at line 1 column 9");
}

TEST(JsonReading, WrongKindForARecord) {
  EXPECT_EQ(read_error<CachedRevocationSet>("null"),
            "invalid type: null, expected struct CachedRevocationSet at line 1 column 4");
  EXPECT_EQ(read_error<CachedRevocationSet>(R"("x")"),
            "invalid type: string \"x\", expected struct CachedRevocationSet at line 1 column 3");
}

TEST(JsonReading, IntegerMembers) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A number of the wrong kind is an invalid type; an integer out of range is an invalid value.
  // The text is classified first, as for generic values: 1e2 is the float 100.0, 2^64 is a float,
  // and -0 is a float even for i64. The message therefore shows the number as rewritten, not as it
  // was typed. The reverse is allowed, and an f64 member takes the integer 3. Each accepted case
  // names one member, as the others have defaults.
  const Case cases[] = {
      {R"({"u64":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"u64":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 10"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"u64":18446744073709551615})", "<read>"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u8":255})", "<read>"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 10"},
      {R"({"u32":true})", "invalid type: boolean `true`, expected u32 at line 1 column 11"},
      {R"({"i64":-9223372036854775808})", "<read>"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i64":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {R"({"f64":3})", "<read>"},
      {R"({"f64":"3"})", "invalid type: string \"3\", expected f64 at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Numbers>(c.text), c.error) << c.text;
}

TEST(JsonReading, TextMembers) {
  EXPECT_EQ(read_error<Mixed>(R"({"name":5})"), "invalid type: integer `5`, expected a string at line 1 column 9");
  EXPECT_EQ(read_error<Mixed>(R"({"name":null})"), "invalid type: null, expected a string at line 1 column 12");
  // The column is that of the last byte consumed. A scalar is read before it is refused, so 5 is
  // reported at its own column 9. A list or an object is refused before its opening bracket is
  // taken, which leaves column 8, the colon.
  EXPECT_EQ(read_error<Mixed>(R"({"name":["a"]})"), "invalid type: sequence, expected a string at line 1 column 8");
  EXPECT_EQ(read_error<Mixed>(R"({"name":{}})"), "invalid type: map, expected a string at line 1 column 8");
  auto pair = zu_json::from_text<Mixed>(R"({"name":"\ud83d\ude00"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->name, "\xF0\x9F\x98\x80");
}

TEST(JsonReading, KeysAndPairs) {
  std::string key = "[0";
  // Leaves an open list of 31 zeros. The cases below finish it with "]" for 31 elements, ",0,0]"
  // for 33 and ",256]" for 32 with the last out of range. The valid hex_key comes first and fixes
  // the columns: the list starts at column 91 and is 62 characters long so far, so its closing
  // bracket lands on 153.
  for (int i = 1; i < 31; ++i) key += ",0";
  const std::string hex = "\"" + std::string(64, '0') + "\"";
  EXPECT_EQ(read_error<Keys>(R"({"hex_key":)" + hex + R"(,"array_key":)" + key + "]}"),
            "invalid length 31, expected an array of length 32 at line 1 column 153");
  EXPECT_EQ(read_error<Keys>(R"({"hex_key":)" + hex + R"(,"array_key":)" + key + ",0,0]}"),
            "trailing characters at line 1 column 156");
  EXPECT_EQ(read_error<Keys>(R"({"hex_key":)" + hex + R"(,"array_key":)" + key + ",256]}"),
            "invalid value: integer `256`, expected u8 at line 1 column 156");
  EXPECT_EQ(read_error<Keys>(R"({"hex_key":)" + hex + R"(,"array_key":)" + hex + "}"),
            "invalid type: string \"" + std::string(64, '0') +
                "\", expected an array of length 32 at line 1 column 156");

  EXPECT_EQ(read_error<CachedRevocationSet>(R"({"pairs":[["ab"]],"fetched_at":0,"ttl_secs":0})"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 16");
  EXPECT_EQ(read_error<CachedRevocationSet>(R"({"pairs":[["ab",1,2]],"fetched_at":0,"ttl_secs":0})"),
            "trailing characters at line 1 column 19");
  // A pair has only the array form, so an object with plausible member names is refused before its
  // brace is consumed, at column 10.
  EXPECT_EQ(read_error<CachedRevocationSet>(R"({"pairs":[{"issuer":"ab","nonce":1}],"fetched_at":0,"ttl_secs":0})"),
            "invalid type: map, expected a tuple of size 2 at line 1 column 10");
  EXPECT_EQ(read_error<CachedRevocationSet>(R"({"pairs":[["ab",-1]],"fetched_at":0,"ttl_secs":0})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 18");
  EXPECT_EQ(read_error<CachedRevocationSet>(R"({"pairs":[["ab",1.5]],"fetched_at":0,"ttl_secs":0})"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 19");
}

// The innermost pair of brackets is an empty list, so nested_arrays(2) is "[[]]" and the text has
// exactly depth levels.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReading, NestingLimit) {
  EXPECT_EQ(read_error<Value>(nested_arrays(127)), "<read>");
  // The limit is checked on opening a level: column 128 is the 128th opening bracket, and nothing
  // after it is looked at.
  EXPECT_EQ(read_error<Value>(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Objects count like arrays; 128 of them around a 1 are one level too many.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(read_message<Value>(objects), "recursion limit exceeded");
  // The record's own object counts as one level.
  EXPECT_EQ(read_error<Holder>("{\"value\":" + nested_arrays(126) + "}"), "<read>");
  EXPECT_EQ(read_message<Holder>("{\"value\":" + nested_arrays(127) + "}"), "recursion limit exceeded");
}

TEST(JsonReading, SkippedMembersDoNotCountTowardsNesting) {
  // The same text is refused as a Value in the test above, yet passes here because a skipped value
  // is not built.
  const std::string deep = nested_arrays(128);
  EXPECT_EQ(read_error<CachedRevocationSet>(R"({"x":)" + deep + R"(,"pairs":[],"fetched_at":0,"ttl_secs":0})"),
            "<read>");
  // Deep enough that a recursive skip would exhaust the stack.
  std::string very_deep;
  // Lists and objects alternate for 400000 levels, so the skip must also remember which kind of
  // bracket closes each one. The closing text is "}]" because the object is the inner one of each
  // step.
  for (int i = 0; i < 200000; ++i) very_deep += "[{\"k\":";
  very_deep += "0";
  for (int i = 0; i < 200000; ++i) very_deep += "}]";
  EXPECT_EQ(read_error<CachedRevocationSet>(R"({"x":)" + very_deep + R"(,"pairs":[],"fetched_at":0,"ttl_secs":0})"),
            "<read>");
  // Without closing brackets the skip runs to the end of the text and reports the list it was
  // still in. Read as a Value, the same brackets stop at the nesting limit long before the end.
  EXPECT_EQ(read_message<CachedRevocationSet>(R"({"x":)" + std::string(200000, '[')), "EOF while parsing a list");
  EXPECT_EQ(read_message<Value>(std::string(200000, '[')), "recursion limit exceeded");
}

TEST(JsonReading, PositionCountsLinesAndColumns) {
  // The x is the 17th character of the third line: two spaces, twelve for the quoted name, a colon
  // and a space come before it.
  const std::string text = "{\n  \"pairs\": [],\n  \"fetched_at\": x\n}";
  EXPECT_EQ(read_error<CachedRevocationSet>(text), "expected value at line 3 column 17");
  EXPECT_EQ(read_error<CachedRevocationSet>("{\n  \"pairs\": []\n}"), "missing field `fetched_at` at line 3 column 1");
  // Nothing has been consumed from an empty text, hence column 0.
  EXPECT_EQ(read_error<Value>(""), "EOF while parsing a value at line 1 column 0");
}

// Every message of the failure table, read from text.
TEST(JsonFailures, MessageTable) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\x")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Value>(c.text), c.error) << c.text;
}

// The edge cases the conventions call out, each once more in one place.
TEST(JsonEdgeCases, Table) {
  // "{}" for a record of three required members names the first one.
  EXPECT_EQ(read_message<CachedRevocationSet>("{}"), "missing field `pairs`");
  // Two elements for three members, four elements.
  EXPECT_EQ(read_message<CachedRevocationSet>("[[],0]"),
            "invalid length 2, expected struct CachedRevocationSet with 3 elements");
  // A surplus element is not counted; the reader expects the closing bracket after the third
  // member and reports whatever stands there.
  EXPECT_EQ(read_message<CachedRevocationSet>("[[],0,0,0]"), "trailing characters");
  // 127 nested arrays read, 128 do not.
  EXPECT_TRUE(zu_json::parse(nested_arrays(127)));
  EXPECT_EQ(read_message<Value>(nested_arrays(128)), "recursion limit exceeded");
  // 1.0 and -1 in an unsigned member.
  EXPECT_EQ(read_message<Numbers>(R"({"u64":1.0})"), "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(read_message<Numbers>(R"({"u64":-1})"), "invalid value: integer `-1`, expected u64");
  // null: absent for an optional, refused for a defaulted list and in place of an enumeration.
  EXPECT_TRUE((zu_json::from_text<Mixed>(R"({"name":"n","label":null})")));
  // The default of tags stands in for an absent member only; a null is a value of the wrong type.
  EXPECT_EQ(read_message<Mixed>(R"({"name":"n","tags":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_message<Shape>("null"), "expected value");
  // A document followed by a line feed and spaces reads; a second value does not.
  EXPECT_TRUE(zu_json::from_text<CachedRevocationSet>(zu_json::to_compact(kOnePair) + "\n  "));
  EXPECT_EQ(read_message<CachedRevocationSet>(zu_json::to_compact(kOnePair) + " 1"), "trailing characters");
  // An undeclared member given twice is fine; a declared one is not.
  EXPECT_TRUE(zu_json::from_text<CachedRevocationSet>(
      R"({"x":{"y":1},"x":{"y":1},"pairs":[],"fetched_at":0,"ttl_secs":0})"));
  // Both lists are empty and equal, and the repetition is still an error, because declared members
  // are refused by name and not by content.
  EXPECT_EQ(read_message<CachedRevocationSet>(R"({"pairs":[],"pairs":[],"fetched_at":0,"ttl_secs":0})"),
            "duplicate field `pairs`");
}

}  // namespace
}  // namespace zu_json_test
