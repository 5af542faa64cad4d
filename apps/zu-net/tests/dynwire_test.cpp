// Descriptor-driven encoding and decoding, table by table.

#include "bramble_native/dynwire/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <random>

#include "test_support.hpp"
#include "zu/hex.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/cpu_clock.hpp"
#include "zu_wire/codec_io.hpp"

namespace bramble_native::dynwire {
namespace {

using zu_json::Value;

Value json(const std::string& text) {
  auto value = zu_json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value) return Value();
  return std::move(*value);
}

std::string hex(zu::ByteView bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += zu::hex_encode(bytes.subspan(i, 1));
  }
  return out;
}

zu::Bytes unhex(std::string text) {
  std::erase(text, ' ');
  auto bytes = zu::hex_decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? *bytes : zu::Bytes{};
}

// The descriptor every table below speaks.
const Api& api() {
  static const Api kApi = [] {
    Api a;
    a.name = "test.cell";
    a.schema = 0x7e57;
    a.version = 1;
    a.descriptor = json(R"({
      "api": "test.cell", "version": 1, "schema": "0x7e57",
      "types": {
        "Note": {"struct": {"named": [["id", "u64"], ["title", "str"], ["tags", {"vec": "str"}], ["pinned", "bool"]]}},
        "Kind": {"enum": [["Plain", "unit"], ["Remind", {"tuple": ["u32"]}], ["Link", {"named": [["url", "str"]]}]]},
        "Opts": {"struct": {"named": [["maybe", {"opt": "u8"}], ["n", "u8"]]}},
        "Wide": {"struct": {"named": [["n", "u16"]]}},
        "Pair": {"struct": {"tuple": ["u8", "str"]}},
        "Empty": {"struct": "unit"},
        "Both": {"struct": "unit", "enum": [["X", "unit"]]},
        "Loop": {"struct": {"tuple": [{"named": "Loop"}]}},
        "Chain": {"struct": {"named": [["next", {"opt": {"named": "Chain"}}]]}},
        "Odd": {"x": 1},
        "BadField": {"struct": {"named": [5]}},
        "BadShape": {"struct": {"tuple": 3}},
        "Sparse": {"enum": [7, ["Bare"], ["Gone", 5], ["Ok", "unit"]]},
        "Twice": {"enum": [["A", "unit"], ["B", {"tuple": ["u8"]}], ["A", {"tuple": ["u8"]}], ["B", "unit"],
                           ["C"], ["C", "unit"], [3, "unit"], ["D", "unit"]]},
        "Row": {"struct": {"named": [["title", "str"], ["id", "u64"], ["Zed", "bool"], ["\u00e9", "i8"],
                                     ["id", "u8"]]}},
        "Figure": {"enum": [["Dot", "unit"], ["Box", {"named": [["w", "u8"], ["h", "u8"]]}],
                            ["Pair", {"tuple": ["u8", "u8"]}], ["One", {"tuple": ["str"]}],
                            ["None", {"tuple": []}], ["Bare", {"named": []}]]},
        "Big": {"struct": {"named": [["z", "bytes"], ["m", "str"], ["a", "u8"], ["m", {"vec": "u16"}]]}},
        "Mixed": {"struct": {"named": [["z", "str"], ["b", "bool"], ["f", "f32"], ["a", "i32"], ["d", "f64"],
                                       ["u", "bytes"], ["e", "i8"]]}}
      },
      "ops": {}
    })");
    return a;
  }();
  return kApi;
}

// Decodes `bytes` both ways, as a value written compact and straight to text,
// and checks that they agree: the same text or the same failure, and the
// same bytes read. Answers the text or the failure.
std::string decode_both(const Api& a, const Value& type, zu::ByteView bytes, bool shape = false) {
  AnswerReader tree_reader(bytes);
  AnswerReader text_reader(bytes);
  auto tree = shape ? a.decode_shape(type, tree_reader) : a.decode(type, tree_reader);
  auto text = shape ? a.decode_shape_text(type, text_reader) : a.decode_text(type, text_reader);
  const std::string from_tree = tree ? zu_json::to_compact(*tree) : "failed: " + tree.error();
  const std::string from_text = text ? *text : "failed: " + text.error();
  EXPECT_EQ(from_text, from_tree) << zu_json::to_compact(type);
  if (tree) {
    EXPECT_EQ(text_reader.position(), tree_reader.position()) << zu_json::to_compact(type);
  }
  return from_text;
}

struct EncCase {
  const char* type;
  const char* value;
  const char* bytes;  // hex, or the failure text when `fails`
  bool fails = false;
};

void PrintTo(const EncCase& c, std::ostream* os) { *os << c.type << " " << c.value; }

class ZuNetDynwireEnc : public ::testing::TestWithParam<EncCase> {};

TEST_P(ZuNetDynwireEnc, Encodes) {
  const auto& c = GetParam();
  zu::Bytes out;
  auto done = api().encode(json(c.type), json(c.value), out);
  if (c.fails) {
    ASSERT_FALSE(done) << hex(out);
    EXPECT_EQ(done.error(), c.bytes);
  } else {
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(hex(out), c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZuNetDynwireEnc,
    ::testing::Values(
        // A struct of four named fields.
        EncCase{R"({"named":"Note"})", R"({"id":300,"title":"hi","tags":["a"],"pinned":true})",
                "ac 02 02 68 69 01 01 61 01"},
        // Enum variants: unit by name, newtype and named payloads by object.
        EncCase{R"({"named":"Kind"})", R"("Plain")", "00"},
        EncCase{R"({"named":"Kind"})", R"({"Plain":[1,2]})", "00"},  // a unit payload is not looked at
        EncCase{R"({"named":"Kind"})", R"({"Remind":5})", "01 05"},
        EncCase{R"({"named":"Kind"})", R"({"Link":{"url":"x"}})", "02 01 78"},
        EncCase{R"({"named":"Kind"})", R"("Nope")", "no variant Nope", true},
        EncCase{R"({"named":"Kind"})", R"(5)", "expected enum variant, got 5", true},
        EncCase{R"({"named":"Kind"})", R"({"Plain":1,"Link":2})", R"(expected enum variant, got {"Link":2,"Plain":1})",
                true},
        EncCase{R"({"named":"Sparse"})", R"("Bare")", "01"},  // entries that are no list still count
        EncCase{R"({"named":"Sparse"})", R"({"Bare":1})", "variant Bare has no shape", true},
        EncCase{R"({"named":"Sparse"})", R"("Ok")", "03"},
        // A name listed twice is the first entry of that name, whatever the later one would take.
        EncCase{R"({"named":"Twice"})", R"("A")", "00"}, EncCase{R"({"named":"Twice"})", R"({"A":5})", "00"},
        EncCase{R"({"named":"Twice"})", R"({"B":5})", "01 05"},
        EncCase{R"({"named":"Twice"})", R"("B")", "expected u8, got null", true},
        EncCase{R"({"named":"Twice"})", R"("C")", "04"},
        EncCase{R"({"named":"Twice"})", R"({"C":1})", "variant C has no shape", true},
        EncCase{R"({"named":"Twice"})", R"("D")", "07"},  // an entry without a text name still counts
        EncCase{R"({"named":"Twice"})", R"("3")", "no variant 3", true},
        EncCase{R"({"named":"Twice"})", R"("a")", "no variant a", true},
        // Integers: zigzag for signed, the byte itself for 8 bits.
        EncCase{R"("i32")", "-1", "01"}, EncCase{R"("i32")", "1", "02"}, EncCase{R"("i8")", "-1", "ff"},
        EncCase{R"("i8")", "-128", "80"}, EncCase{R"("i64")", "-9223372036854775808", "ff ff ff ff ff ff ff ff ff 01"},
        EncCase{R"("u8")", "255", "ff"}, EncCase{R"("u16")", "300", "ac 02"},
        EncCase{R"("u64")", "18446744073709551615", "ff ff ff ff ff ff ff ff ff 01"},
        EncCase{R"("u128")", "18446744073709551615", "ff ff ff ff ff ff ff ff ff 01"},
        EncCase{R"("u8")", "256", "expected u8, got 256", true},
        EncCase{R"("u16")", "-1", "expected u16, got -1", true},
        EncCase{R"("u16")", "1.0", "expected u16, got 1.0", true},
        EncCase{R"("i64")", "9223372036854775808", "expected i64, got 9223372036854775808", true},
        EncCase{R"("u32")", R"("5")", R"(expected u32, got "5")", true},
        // Values outside the type's width are refused, not cut.
        EncCase{R"("i8")", "200", "expected i8, got 200", true},
        EncCase{R"("i8")", "-200", "expected i8, got -200", true},
        EncCase{R"("u16")", "70000", "expected u16, got 70000", true},
        EncCase{R"("u16")", "65535", "ff ff 03"},
        EncCase{R"("i16")", "-32769", "expected i16, got -32769", true},
        EncCase{R"("u32")", "4294967296", "expected u32, got 4294967296", true},
        EncCase{R"("i32")", "2147483648", "expected i32, got 2147483648", true},
        EncCase{R"({"named":"Wide"})", R"({"n":70000})", "n: expected u16, got 70000", true},
        // Floats, booleans, texts, bytes, unit.
        EncCase{R"("f32")", "1.5", "00 00 c0 3f"}, EncCase{R"("f32")", "2", "00 00 00 40"},
        EncCase{R"("f64")", "-2.5", "00 00 00 00 00 00 04 c0"},
        EncCase{R"("f64")", "true", "expected f64, got true", true},
        EncCase{R"("bool")", "false", "00"}, EncCase{R"("bool")", "1", "expected bool, got 1", true},
        EncCase{R"("str")", R"("hé")", "03 68 c3 a9"}, EncCase{R"("str")", "null", "expected str, got null", true},
        EncCase{R"("bytes")", "[1,255]", "02 01 ff"},
        EncCase{R"("bytes")", R"("x")", R"(expected byte array, got "x")", true},
        EncCase{R"("bytes")", "[1,256]", "expected u8, got 256", true},
        EncCase{R"("unit")", R"("anything at all")", ""},
        // Composites.
        EncCase{R"({"vec":"u8"})", "[1,2]", "02 01 02"}, EncCase{R"({"vec":"u8"})", "5", "expected array, got 5", true},
        EncCase{R"({"opt":"u8"})", "null", "00"}, EncCase{R"({"opt":"u8"})", "7", "01 07"},
        EncCase{R"({"vec":"u8","opt":"u8"})", "7", "01 07"},  // the first key in byte order decides
        EncCase{R"({"arr":[2,"u8"]})", "[1,2]", "01 02"},
        EncCase{R"({"arr":[2,"u8"]})", "[1]", "expected 2 items, got [1]", true},
        EncCase{R"({"arr":["two","u8"]})", "[]", ""},
        EncCase{R"({"fixed":3})", "[1,2,3]", "01 02 03"},
        EncCase{R"({"fixed":3})", "[1,2]", "expected 3 items, got [1,2]", true},
        EncCase{R"({"tup":["u8","str"]})", R"([1,"a"])", "01 01 61"},
        EncCase{R"({"tup":["u8","str"]})", "[1]", "expected tuple, got [1]", true},
        EncCase{R"({"tup":5})", "[]", "tup needs a list of types, got 5", true},
        EncCase{R"({"res":["u8","str"]})", R"({"Ok":5})", "00 05"},
        EncCase{R"({"res":["u8","str"]})", R"({"Err":"e"})", "01 01 65"},
        EncCase{R"({"res":["u8","str"]})", R"({"Ok":5,"Err":"e"})", "01 01 65"},  // Err sorts first
        EncCase{R"({"res":["u8","str"]})", "{}", R"(expected {"Ok":..} or {"Err":..}, got {})", true},
        EncCase{R"({"res":["u8","str"]})", "[0]", R"(expected {"Ok":..} or {"Err":..}, got [0])", true},
        // Shapes.
        EncCase{R"({"named":"Opts"})", R"({"n":1})", "00 01"},
        EncCase{R"({"named":"Opts"})", R"({"maybe":2})", "n: expected u8, got null", true},
        EncCase{R"({"named":"Opts"})", "[1]", "expected an object, got [1]", true},
        EncCase{R"({"named":"Note"})", R"({"id":1,"title":"t","tags":[1],"pinned":false})",
                "tags: expected str, got 1", true},
        EncCase{R"({"named":"Pair"})", R"([1,"a"])", "01 01 61"},
        EncCase{R"({"named":"Pair"})", "5", "expected 2 items, got 5", true},
        EncCase{R"({"named":"Empty"})", "5", ""},
        EncCase{R"({"named":"Both"})", "5", ""},  // "struct" wins over "enum"
        // Type expressions that name nothing, and malformed descriptors.
        EncCase{"null", "1", "bad type", true}, EncCase{"{}", "1", "bad type", true},
        EncCase{"[\"u8\"]", "1", "bad type", true}, EncCase{R"("u7")", "1", "unknown type u7", true},
        EncCase{R"({"list":"u8"})", "1", "unknown type list", true},
        EncCase{R"({"named":"Missing"})", "1", "test.cell: unknown type Missing", true},
        EncCase{R"({"named":5})", "1", "test.cell: unknown type ", true},
        EncCase{R"({"named":"Odd"})", "1", "type Odd is neither a struct nor an enum", true},
        EncCase{R"({"named":"BadField"})", "{}", "bad field 5", true},
        EncCase{R"({"named":"BadShape"})", "{}", R"(bad shape {"tuple":3})", true},
        // A type that holds itself with nothing in between cannot recurse for ever.
        EncCase{R"({"named":"Loop"})", "1", "types nest deeper than 128 levels", true}));

struct DecCase {
  const char* type;
  const char* bytes;     // hex
  const char* expected;  // compact JSON, or the failure text when `fails`
  bool fails = false;
};

void PrintTo(const DecCase& c, std::ostream* os) { *os << c.type << " " << c.bytes; }

class ZuNetDynwireDec : public ::testing::TestWithParam<DecCase> {};

TEST_P(ZuNetDynwireDec, Decodes) {
  const auto& c = GetParam();
  const zu::Bytes bytes = unhex(c.bytes);
  AnswerReader rd(bytes);
  auto value = api().decode(json(c.type), rd);
  if (c.fails) {
    ASSERT_FALSE(value) << *value;
    EXPECT_EQ(value.error(), c.expected);
  } else {
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(zu_json::to_compact(*value), c.expected);
  }
  // Straight to text: the same text, or the same failure.
  decode_both(api(), json(c.type), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZuNetDynwireDec,
    ::testing::Values(
        DecCase{R"({"named":"Note"})", "ac 02 02 68 69 01 01 61 01",
                R"({"id":300,"pinned":true,"tags":["a"],"title":"hi"})"},
        DecCase{R"({"named":"Kind"})", "00", R"("Plain")"},
        DecCase{R"({"named":"Kind"})", "01 05", R"({"Remind":5})"},  // a newtype is the bare value
        DecCase{R"({"named":"Kind"})", "02 01 78", R"({"Link":{"url":"x"}})"},
        DecCase{R"({"named":"Kind"})", "03", "variant 3 out of range", true},
        DecCase{R"({"named":"Sparse"})", "00", "bad variant 7", true},
        DecCase{R"({"named":"Sparse"})", "01", "variant Bare has no shape", true},
        DecCase{R"({"named":"Sparse"})", "02", "bad shape 5", true},
        DecCase{R"("i32")", "01", "-1"}, DecCase{R"("i32")", "02", "1"}, DecCase{R"("i8")", "ff", "-1"},
        DecCase{R"("u8")", "ff", "255"}, DecCase{R"("i16")", "03", "-2"},
        // Widths are not checked when decoding: the low 64 bits are the value.
        DecCase{R"("u64")", "ff ff ff ff ff ff ff ff ff 7f", "18446744073709551615"},
        DecCase{R"("u128")", "80 80 80 80 80 80 80 80 80 02", "0"},
        DecCase{R"("u16")", "80 80 04", "65536"},
        DecCase{R"("i64")", "ff ff ff ff ff ff ff ff ff 01", "-9223372036854775808"},
        DecCase{R"("f32")", "00 00 c0 3f", "1.5"}, DecCase{R"("f64")", "00 00 00 00 00 00 f8 7f", "null"},
        DecCase{R"("f64")", "00 00 00 00 00 00 f0 ff", "null"},
        DecCase{R"("f32")", "00 00 c0", "response ended early", true},
        DecCase{R"("bool")", "00", "false"}, DecCase{R"("bool")", "02", "true"},
        DecCase{R"("str")", "02 68 69 ff", R"("hi")"},  // bytes after the value are not looked at
        DecCase{R"("str")", "05 68 69", "response ended early", true},
        DecCase{R"("str")", "02 61 ff", "invalid utf-8 sequence of 1 bytes from index 1", true},
        DecCase{R"("str")", "03 e2 28 a1", "invalid utf-8 sequence of 1 bytes from index 0", true},
        DecCase{R"("str")", "04 61 f0 90 28", "invalid utf-8 sequence of 2 bytes from index 1", true},
        DecCase{R"("str")", "02 e2 82", "incomplete utf-8 byte sequence from index 0", true},
        DecCase{R"("str")", "02 ed a0", "invalid utf-8 sequence of 1 bytes from index 0", true},  // a surrogate
        DecCase{R"("bytes")", "02 01 ff", "[1,255]"}, DecCase{R"("unit")", "", "null"},
        DecCase{R"({"vec":"u8"})", "05 01 02 03", "response ended early", true},
        DecCase{R"({"vec":"unit"})", "03", "[null,null,null]"},
        DecCase{R"({"opt":"u8"})", "00", "null"}, DecCase{R"({"opt":"u8"})", "09 07", "7"},
        DecCase{R"({"arr":[2,"u8"]})", "01 02", "[1,2]"}, DecCase{R"({"fixed":3})", "01 02 03", "[1,2,3]"},
        DecCase{R"({"fixed":3})", "01 02", "response ended early", true},
        DecCase{R"({"tup":["u8","str"]})", "01 01 61", R"([1,"a"])"},
        DecCase{R"({"res":["u8","str"]})", "00 05", R"({"Ok":5})"},
        DecCase{R"({"res":["u8","str"]})", "02 01 65", R"({"Err":"e"})"},
        DecCase{R"({"named":"Pair"})", "01 01 61", R"([1,"a"])"}, DecCase{R"({"named":"Empty"})", "", "null"},
        DecCase{R"({"named":"Chain"})", "01 01 00", R"({"next":{"next":{"next":null}}})"},
        DecCase{R"("u32")", "", "response ended early", true},
        DecCase{R"("u32")", "80", "response ended early", true}, DecCase{"null", "00", "bad type", true},
        DecCase{R"({"named":"Loop"})", "00", "types nest deeper than 128 levels", true}));

struct TextCase {
  const char* type;
  const char* bytes;  // hex
  const char* text;   // compact JSON, or "failed: " and the failure text
};

// Written straight from the bytes: the text of the decoded value, pinned.
TEST(ZuNetDynwireText, WritesTheTextOfTheValue) {
  const TextCase cases[] = {
      // Keys in byte order whatever the answer's order; a repeated name keeps its later value.
      {R"({"named":"Row"})", "02 68 69 ac 02 01 ff 07", R"({"Zed":true,"id":7,"title":"hi","é":-1})"},
      {R"({"vec":{"named":"Row"}})", "02 00 01 00 80 03 01 61 02 01 01 09",
       R"([{"Zed":false,"id":3,"title":"","é":-128},{"Zed":true,"id":9,"title":"a","é":1}])"},
      {R"({"res":[{"named":"Row"},"str"]})", "00 00 00 00 00 00", R"({"Ok":{"Zed":false,"id":0,"title":"","é":0}})"},
      // Escapes as the JSON writer makes them; 0x7F, '/' and other letters as they are.
      {R"("str")", "0e 22 5c 08 0c 0a 0d 09 01 1f 7f 2f c3 a9 41",
       "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\u00e9A\""},
      // Numbers.
      {R"("f64")", "00 00 00 00 00 00 00 80", "-0.0"},
      {R"("f64")", "00 00 00 00 00 00 5c 44", "2.0660353362554698e21"},
      {R"("f64")", "9a 99 99 99 99 99 b9 3f", "0.1"},
      {R"("f32")", "00 00 80 7f", "null"},
      {R"({"tup":["i8","i16","u128"]})", "80 03 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff 03",
       "[-128,-2,18446744073709551615]"},
      // Byte lists, empty or not, however the type spells them.
      {R"("bytes")", "00", "[]"}, {R"({"vec":"u8"})", "00", "[]"}, {R"({"fixed":0})", "", "[]"},
      {R"({"arr":[3,"u8"]})", "00 09 ff", "[0,9,255]"}, {R"({"vec":"u8"})", "03 0a 63 64", "[10,99,100]"},
      {R"({"vec":{"vec":"u8"}})", "02 01 07 00", "[[7],[]]"}, {R"({"vec":"i8"})", "02 ff 01", "[-1,1]"},
      {R"({"vec":{"opt":"u8"}})", "03 00 01 05 00", "[null,5,null]"},
      // Variants and shapes.
      {R"({"vec":{"named":"Figure"}})", "06 00 01 02 01 02 03 04 03 01 78 04 05",
       R"(["Dot",{"Box":{"h":1,"w":2}},{"Pair":[3,4]},{"One":"x"},{"None":[]},{"Bare":{}}])"},
      {R"({"named":"Figure"})", "06", "failed: variant 6 out of range"},
      {R"({"named":"Row"})", "02 68", "failed: response ended early"},
      {R"({"named":"Row"})", "01 ff", "failed: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_both(api(), json(c.type), unhex(c.bytes)), c.text) << c.type << " " << c.bytes;
  }
}

// Random answers for types of every form: the text and the value never differ,
// whether the answer decodes or where it fails.
TEST(ZuNetDynwireText, AgreesWithTheValueOnRandomAnswers) {
  const char* types[] = {
      R"({"named":"Note"})", R"({"named":"Kind"})", R"({"named":"Row"})", R"({"named":"Figure"})",
      R"({"named":"Opts"})", R"({"named":"Pair"})", R"({"named":"Chain"})", R"({"named":"Sparse"})",
      R"({"vec":{"named":"Row"}})", R"({"vec":{"vec":"u8"}})", R"({"vec":"u8"})", R"({"vec":"i32"})",
      R"({"vec":"unit"})", R"({"tup":["f32","f64","str"]})", R"({"res":[{"named":"Kind"},{"vec":"str"}]})",
      R"({"arr":[2,{"opt":"i64"}]})", R"({"fixed":2})", R"("bytes")", R"("str")", R"({"vec":{"tup":[]}})",
      R"({"named":"Mixed"})", R"({"vec":{"named":"Mixed"}})",
  };
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  int decoded = 0;
  for (const char* type : types) {
    const Value parsed = json(type);
    for (int round = 0; round < 400; ++round) {
      zu::Bytes bytes(next() % 24);
      // Mostly small bytes, so counts, tags and lengths fit what follows.
      for (auto& b : bytes) b = static_cast<std::uint8_t>(next() % 4 == 0 ? next() : next() % 4);
      const std::string text = decode_both(api(), parsed, bytes);
      if (text.rfind("failed: ", 0) != 0) ++decoded;
    }
  }
  EXPECT_GT(decoded, 2000);  // the comparison covers answers that decode, not only failures
}

// An object whose text passes 1 MiB is put in key order in place, and a long
// byte list is written whole.
TEST(ZuNetDynwireText, LargeAnswersComeOutTheSame) {
  zu::Bytes big;
  const std::size_t n = 400000;
  zu_wire::codec::append_varint128(big, n);
  for (std::size_t i = 0; i < n; ++i) big.push_back(static_cast<std::uint8_t>(i * 7));
  for (std::uint8_t b : {0x02, 0x6d, 0x6d, 0x2a, 0x02, 0x81, 0x01, 0x05}) big.push_back(b);
  const std::string text = decode_both(api(), json(R"({"named":"Big"})"), big);
  EXPECT_GT(text.size(), std::size_t{1} << 20);
  EXPECT_EQ(text.substr(0, 20), R"({"a":42,"m":[129,5],)");

  // Text of more than 4 MiB: a buffer that asks for huge pages.
  zu::Bytes list;
  const std::size_t count = std::size_t{5} << 18;
  zu_wire::codec::append_varint128(list, count);
  for (std::size_t i = 0; i < count; ++i) list.push_back(static_cast<std::uint8_t>(i ^ (i >> 8)));
  EXPECT_EQ(decode_both(api(), json(R"({"vec":"u8"})"), list).size(), decode_both(api(), json(R"("bytes")"), list).size());
}

// Long lists of structs of every primitive that takes bytes, keys out of
// order: most records are written where the text has room for their longest
// form, the last ones where it has not. Strings hold escapes and letters of
// two bytes, floats any bits. The text is the value's, byte for byte.
TEST(ZuNetDynwireText, LongListsOfRecordsComeOutAsTheValue) {
  Api a = api();
  a.descriptor = json(R"({"api": "test.cell", "version": 1, "schema": "0x7e57", "ops": {}, "types": {
    "Every": {"struct": {"named": [["u", "bytes"], ["t", "str"], ["s", "bool"], ["r", "f64"], ["q", "f32"],
                                   ["p", "i128"], ["o", "i64"], ["n", "i32"], ["m", "i16"], ["l", "i8"],
                                   ["k", "u128"], ["j", "u64"], ["i", "u32"], ["h", "u16"], ["g", "u8"]]}}}})");
  std::mt19937_64 rng(99);
  const auto below = [&rng](std::uint64_t n) { return rng() % n; };
  const auto integer = [&](zu::Bytes& out) {
    const u128 wide = (u128{rng()} << 64) | rng();
    zu_wire::codec::append_varint128(out, wide >> below(128));
  };
  const auto floating = [&](zu::Bytes& out, int size) {
    // Short dyadic values half the time, any bits the other half.
    std::uint64_t bits = rng();
    if (below(2) == 0) {
      const auto whole = static_cast<double>(static_cast<std::int64_t>(below(20000)) - 10000);
      const double v = whole / static_cast<double>(1 << below(12));
      bits = size == 8 ? std::bit_cast<std::uint64_t>(v) : std::bit_cast<std::uint32_t>(static_cast<float>(v));
    }
    for (int k = 0; k < size; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  };
  const auto text = [&](zu::Bytes& out) {
    static const char* const kPieces[] = {"a", "Z", "\"", "\\", "\n",
                                          "\x01", "\x1f", "\x7f", "\xc3\xa9", " "};
    std::string t;
    for (std::uint64_t n = below(24); n > 0; --n) t += kPieces[below(std::size(kPieces))];
    zu_wire::codec::append_varint128(out, t.size());
    out.insert(out.end(), t.begin(), t.end());
  };
  const std::size_t records = 600;
  zu::Bytes bytes;
  zu_wire::codec::append_varint128(bytes, records);
  for (std::size_t r = 0; r < records; ++r) {
    const std::uint64_t n = below(12);
    zu_wire::codec::append_varint128(bytes, n);
    for (std::uint64_t k = 0; k < n; ++k) bytes.push_back(static_cast<std::uint8_t>(rng()));
    text(bytes);
    bytes.push_back(static_cast<std::uint8_t>(below(2)));
    floating(bytes, 8);
    floating(bytes, 4);
    for (int k = 0; k < 4; ++k) integer(bytes);  // i128 i64 i32 i16
    bytes.push_back(static_cast<std::uint8_t>(rng()));
    for (int k = 0; k < 4; ++k) integer(bytes);  // u128 u64 u32 u16
    bytes.push_back(static_cast<std::uint8_t>(rng()));
  }
  const std::string written = decode_both(a, json(R"({"vec":{"named":"Every"}})"), bytes);
  EXPECT_EQ(written.substr(0, 6), R"([{"g":)");
}

// Long lists of numbers of each form, whole or cut short: most runs of them
// are written where the text has room for their longest, the last ones where
// it has not. The text, or the failure, is the value's.
TEST(ZuNetDynwireText, LongListsOfNumbersComeOutAsTheValue) {
  std::mt19937_64 rng(7);
  const auto integer = [&](zu::Bytes& out) {
    const u128 wide = (u128{rng()} << 64) | rng();
    zu_wire::codec::append_varint128(out, wide >> (rng() % 128));
  };
  const auto fixed = [&](zu::Bytes& out, int size) {
    const std::uint64_t bits = rng();
    for (int k = 0; k < size; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  };
  struct List {
    const char* type;
    std::function<void(zu::Bytes&)> item;
  };
  const List lists[] = {
      {R"({"vec":"i8"})", [&](zu::Bytes& out) { fixed(out, 1); }},
      {R"({"vec":"bool"})", [&](zu::Bytes& out) { out.push_back(static_cast<std::uint8_t>(rng() % 2)); }},
      {R"({"vec":"u16"})", integer}, {R"({"vec":"u64"})", integer}, {R"({"vec":"u128"})", integer},
      {R"({"vec":"i32"})", integer}, {R"({"vec":"i128"})", integer},
      {R"({"vec":"f32"})", [&](zu::Bytes& out) { fixed(out, 4); }},
      {R"({"vec":"f64"})", [&](zu::Bytes& out) { fixed(out, 8); }},
      {R"({"vec":{"vec":"u32"}})", [&](zu::Bytes& out) {
         zu_wire::codec::append_varint128(out, 70);
         for (int k = 0; k < 70; ++k) integer(out);
       }},
  };
  for (const List& list : lists) {
    const std::size_t n = 1000;
    zu::Bytes bytes;
    zu_wire::codec::append_varint128(bytes, n);
    for (std::size_t i = 0; i < n; ++i) list.item(bytes);
    const std::string whole = decode_both(api(), json(list.type), bytes);
    EXPECT_EQ(whole.front(), '[') << list.type << ": " << whole.substr(0, 100);
    bytes.resize(bytes.size() - 1 - rng() % (bytes.size() / 2));
    EXPECT_EQ(decode_both(api(), json(list.type), bytes), "failed: response ended early") << list.type;
  }
}

// Objects too large to copy are put in key order in place. Whatever the
// number of members, their sizes (empty texts, one that is most of the
// object, sizes far apart), their order (in key order but for two, reversed,
// shuffled, interleaved, names repeated) and one inside another, the text is
// the value's, byte for byte.
TEST(ZuNetDynwireText, LargeObjectsInAnyOrderComeOutAsTheValue) {
  std::uint32_t seed = 4242;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  const auto below = [&](std::size_t n) { return ((std::size_t{next()} << 15) | next()) % n; };
  constexpr std::size_t kInner = SIZE_MAX;  // a field of the struct "Inner", not a text
  struct Field {
    std::size_t name;
    std::size_t size;
  };
  // `count` fields in the order of kind `order`, of sizes of kind `sizes`,
  // their texts over `total` bytes once repeated names are dropped.
  const auto fields_of = [&](std::size_t count, std::size_t order, std::size_t sizes, std::size_t total) {
    std::vector<Field> fields(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t swapped = i == count / 2 ? i - 1 : i + 1 == count / 2 ? i + 1 : i;
      const std::size_t names[] = {swapped, count - i, i, i % 2 * count + i, below(count / 2 + 1)};
      fields[i].name = names[order];
    }
    if (order == 2) std::shuffle(fields.begin(), fields.end(), std::mt19937(next()));
    const std::size_t spread[] = {0, 0, 1, 9, 300, 3'000};
    for (Field& f : fields) {
      f.size = sizes == 0 ? total / count : sizes == 1 ? below(40) : spread[below(std::size(spread))];
    }
    // Unless even, the bulk goes to one member that is kept: the last of its name.
    std::size_t kept = below(count);
    for (std::size_t i = kept + 1; i < count; ++i) kept = fields[i].name == fields[kept].name ? i : kept;
    if (sizes != 0 || order == 4) fields[kept].size += total;
    return fields;
  };
  const auto shape_of = [](const std::vector<Field>& fields) {
    std::string named;
    for (const Field& f : fields) {
      if (!named.empty()) named += ',';
      named += "[\"f" + std::to_string(1'000'000 + f.name) + "\"," +
               (f.size == kInner ? R"({"named":"Inner"})" : R"("str")") + "]";
    }
    return "{\"named\":[" + named + "]}";
  };
  const auto append_answer = [](zu::Bytes& bytes, const std::vector<Field>& fields, const zu::Bytes& inner) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].size == kInner) {
        bytes.insert(bytes.end(), inner.begin(), inner.end());
        continue;
      }
      zu_wire::codec::append_varint128(bytes, fields[i].size);
      for (std::size_t j = 0; j < fields[i].size; ++j) bytes.push_back(static_cast<std::uint8_t>('a' + (i + j) % 26));
    }
  };

  const std::size_t counts[] = {2, 3, 4, 7, 16, 17, 100, 1'000, 4'000};
  for (std::size_t round = 0; round < 13; ++round) {
    // Kinds of order and of sizes in most of their pairs; the last two
    // rounds within a struct over 1 MiB of its own, twice.
    const std::size_t count = round < std::size(counts) ? counts[round] : 2 + below(1'500);
    const bool nested = round >= 11;
    const std::size_t total = (std::size_t{1} << 20) + 1;
    const std::vector<Field> inner = fields_of(nested ? 2 + below(50) : 2, below(5), below(3), total);
    std::vector<Field> outer = fields_of(count, round % 5, round % 3, nested ? 0 : total);
    if (nested) {
      for (std::size_t j = 0; j < 2; ++j) outer.insert(outer.begin() + below(outer.size()), {count + 1 + j, kInner});
    }
    Api a = api();
    a.descriptor = json(R"({"api": "test.cell", "version": 1, "schema": "0x7e57", "ops": {},
                            "types": {"Inner": {"struct": )" + shape_of(inner) + "}}}");
    zu::Bytes inner_bytes;
    append_answer(inner_bytes, inner, {});
    zu::Bytes bytes;
    append_answer(bytes, outer, inner_bytes);
    const std::string text = decode_both(a, json(shape_of(outer)), bytes, true);
    EXPECT_GT(text.size(), total) << round << ": " << text.substr(0, 200);
  }
}

TEST(ZuNetDynwireVarint, WritesAsFewBytesAsTheValueNeeds) {
  const std::pair<u128, const char*> cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "80 01"},
      {300, "ac 02"},
      {~u128{0}, "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff 03"}};
  for (const auto& [value, bytes] : cases) {
    zu::Bytes out;
    zu_wire::codec::append_varint128(out, value);
    EXPECT_EQ(hex(out), bytes);
    AnswerReader rd(out);
    auto back = rd.varint();
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == value) << bytes;
    EXPECT_EQ(rd.remaining(), 0u);
  }
}

TEST(ZuNetDynwireVarint, NineteenBytesAtMost) {
  // A 19th byte with the high bit set is too long.
  zu::Bytes too_long(18, 0x80);
  too_long.push_back(0x80);
  too_long.push_back(0x00);
  AnswerReader a(too_long);
  EXPECT_EQ(a.varint().error(), "varint too long");
  // Of a 19th byte without it only the two lowest bits count.
  zu::Bytes last(18, 0x80);
  last.push_back(0x7F);
  AnswerReader b(last);
  auto value = b.varint();
  ASSERT_TRUE(value);
  EXPECT_TRUE(*value == (u128{3} << 126));
  EXPECT_EQ(b.remaining(), 0u);
  // Input that ends inside the integer.
  const zu::Bytes cut = {0x80, 0x80};
  AnswerReader c(cut);
  EXPECT_EQ(c.varint().error(), "response ended early");
  EXPECT_EQ(c.position(), 0u);
}

TEST(ZuNetDynwireVarint, TakeChecksBeforeMoving) {
  const zu::Bytes bytes = {1, 2, 3};
  AnswerReader rd(bytes);
  EXPECT_EQ(rd.take(u128{1} << 100).error(), "response ended early");
  EXPECT_EQ(rd.take(4).error(), "response ended early");
  auto two = rd.take(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(hex(*two), "01 02");
  EXPECT_EQ(rd.position(), 2u);
}

// Counts from the answer never reserve room or loop ahead of its bytes.
TEST(ZuNetDynwireDecodeLimits, HugeCountsEndWhenTheBytesDo) {
  const auto fails_with = [](const char* type, const zu::Bytes& bytes) {
    AnswerReader rd(bytes);
    auto value = api().decode(json(type), rd);
    decode_both(api(), json(type), bytes);
    return value ? std::string("decoded") : value.error();
  };
  // 2^64 - 1 items, a few bytes behind them.
  const zu::Bytes huge = unhex("ff ff ff ff ff ff ff ff ff 01 05 06");
  EXPECT_EQ(fails_with(R"({"vec":"u32"})", huge), "response ended early");
  EXPECT_EQ(fails_with(R"("bytes")", huge), "response ended early");
  EXPECT_EQ(fails_with(R"("str")", huge), "response ended early");
  // Values that take no bytes are budgeted.
  EXPECT_EQ(fails_with(R"({"vec":"unit"})", huge), "more than 65536 values without bytes in the answer");
  EXPECT_EQ(fails_with(R"({"vec":{"named":"Empty"}})", huge), "more than 65536 values without bytes in the answer");
  EXPECT_EQ(fails_with(R"({"vec":{"tup":[]}})", huge), "more than 65536 values without bytes in the answer");
  // The budget holds for a whole answer, however the values are spread over lists.
  const zu::Bytes many_lists = unhex("ff ff 03 ff ff 03");
  EXPECT_EQ(fails_with(R"({"tup":[{"vec":"unit"},{"vec":"unit"}]})", many_lists),
            "more than 65536 values without bytes in the answer");
  // A count from the descriptor is bounded the same way.
  EXPECT_EQ(fails_with(R"({"arr":[18446744073709551615,"unit"]})", {}),
            "more than 65536 values without bytes in the answer");
  EXPECT_EQ(fails_with(R"({"arr":[18446744073709551615,"u8"]})", unhex("01 02")), "response ended early");
}

TEST(ZuNetDynwireDecodeLimits, TypesThatBranchWithoutBytesAreBudgeted) {
  // Each level holds the one below twice: 2^40 values from an empty answer.
  std::string types = R"({"T0":{"struct":{"tuple":["unit","unit"]}})";
  for (int i = 1; i <= 40; ++i) {
    const std::string below = R"({"named":"T)" + std::to_string(i - 1) + R"("})";
    types += R"(,"T)" + std::to_string(i) + R"(":{"struct":{"tuple":[)" + below + "," + below + "]}}";
  }
  types += "}";
  Api branching;
  branching.name = "b";
  branching.descriptor = json(R"({"types":)" + types + "}");
  AnswerReader rd(zu::ByteView{});
  auto value = branching.decode(json(R"({"named":"T40"})"), rd);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "more than 65536 values without bytes in the answer");
  // A few levels decode as they should.
  AnswerReader small(zu::ByteView{});
  EXPECT_EQ(zu_json::to_compact(*branching.decode(json(R"({"named":"T1"})"), small)), "[[null,null],[null,null]]");
  EXPECT_EQ(decode_both(branching, json(R"({"named":"T40"})"), {}),
            "failed: more than 65536 values without bytes in the answer");
  EXPECT_EQ(decode_both(branching, json(R"({"named":"T1"})"), {}), "[[null,null],[null,null]]");
}

TEST(ZuNetDynwireDecodeLimits, SelfReferenceThroughBytesStopsAtTheDepthLimit) {
  // Each level takes one byte, so only the depth limit ends a long enough answer.
  const zu::Bytes deep(1000, 0x01);
  AnswerReader rd(deep);
  auto value = api().decode(json(R"({"named":"Chain"})"), rd);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "types nest deeper than 128 levels");
  EXPECT_EQ(decode_both(api(), json(R"({"named":"Chain"})"), deep), "failed: types nest deeper than 128 levels");
}

// Lists of structs and of numbers nested to around the depth limit: the text
// stops where the value does, with the same failure, or comes out the same.
TEST(ZuNetDynwireDecodeLimits, NestedListsMeetTheDepthLimitAsTheValueDoes) {
  Api nested;
  nested.name = "n";
  nested.descriptor = json(R"({"types": {
      "Tree": {"struct": {"named": [["kids", {"vec": {"named": "Tree"}}], ["n", "u8"]]}},
      "Eert": {"struct": {"named": [["n", "u8"], ["kids", {"vec": {"named": "Eert"}}]]}},
      "Nums": {"struct": {"tuple": [{"vec": "u32"}, {"opt": {"named": "Nums"}}]}},
      "Up": {"struct": {"named": [["leaf", {"vec": {"named": "Kid"}}], ["kids", {"vec": {"named": "Up"}}]]}},
      "Kid": {"struct": {"named": [["b", "u8"], ["a", "u8"]]}}}})");
  int decoded = 0;
  int too_deep = 0;
  const auto count = [&](const std::string& text) {
    ++(text == "failed: types nest deeper than 128 levels" ? too_deep : decoded);
  };
  for (int levels = 38; levels <= 46; ++levels) {
    // Each level holds one child; the innermost none.
    zu::Bytes tree;
    zu::Bytes eert;
    for (int i = 0; i < levels; ++i) {
      tree.push_back(0x01);
      eert.insert(eert.end(), {0x07, 0x01});
    }
    tree.push_back(0x00);
    eert.insert(eert.end(), {0x07, 0x00});
    tree.insert(tree.end(), static_cast<std::size_t>(levels) + 1, 0x07);
    // Each level adds three to the depth: start at each of the three offsets.
    count(decode_both(nested, json(R"({"named":"Tree"})"), tree));
    count(decode_both(nested, json(R"({"named":"Eert"})"), eert));
    count(decode_both(nested, nested.descriptor.member("types").member("Tree").member("struct"), tree, true));
    tree.insert(tree.begin(), 0x01);
    eert.insert(eert.begin(), 0x01);
    count(decode_both(nested, json(R"({"vec":{"named":"Tree"}})"), tree));
    count(decode_both(nested, json(R"({"vec":{"named":"Eert"}})"), eert));
    // Each level holds one struct of numbers, then the next level.
    zu::Bytes up;
    for (int i = 0; i < levels; ++i) up.insert(up.end(), {0x01, 0x02, 0x03, 0x01});
    up.insert(up.end(), {0x01, 0x02, 0x03, 0x00});
    count(decode_both(nested, json(R"({"named":"Up"})"), up));
    count(decode_both(nested, nested.descriptor.member("types").member("Up").member("struct"), up, true));
    up.insert(up.begin(), 0x01);
    count(decode_both(nested, json(R"({"vec":{"named":"Up"}})"), up));
  }
  for (int levels = 38; levels <= 46; ++levels) {
    // A list of one number and, but for the innermost, the next level.
    zu::Bytes bytes;
    for (int i = 0; i < levels; ++i) bytes.insert(bytes.end(), {0x01, 0x05, 0x01});
    bytes.insert(bytes.end(), {0x01, 0x05, 0x00});
    count(decode_both(nested, json(R"({"named":"Nums"})"), bytes));
  }
  EXPECT_GT(decoded, 4);
  EXPECT_GT(too_deep, 4);
}

// A field listed twice is written twice from the same member, so a
// descriptor whose levels each list their field twice makes a request of a
// few levels encode 2^levels values: the encoder has the decoder's budget of
// values without bytes, and stops once the request outgrows one frame.
TEST(ZuNetDynwireEncodeLimits, FieldsListedTwiceAreBudgeted) {
  const auto twice = [](const std::string& leaf) {
    std::string types = R"({"T0":{"struct":{"named":[["a",")" + leaf + R"("]]}})";
    for (int i = 1; i <= 40; ++i) {
      const std::string below = R"({"named":"T)" + std::to_string(i - 1) + R"("})";
      types += R"(,"T)" + std::to_string(i) + R"(":{"struct":{"named":[["a",)" + below + R"(],["a",)" + below + "]]}}";
    }
    Api api;
    api.name = "twice";
    api.descriptor = json(R"({"types":)" + types + "}}");
    return api;
  };
  const auto nested = [](int levels, const std::string& leaf) {
    std::string value = R"({"a":)" + leaf + "}";
    for (int i = 0; i < levels; ++i) value = R"({"a":)" + value + "}";
    return json(value);
  };
  zu::Bytes out;
  auto empty = twice("unit").encode(json(R"({"named":"T40"})"), nested(40, "null"), out);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().ends_with("a: more than 65536 values without bytes in the request")) << empty.error();
  // Each leaf writes a long text: the request stops once it passes one frame.
  out.clear();
  const std::string long_text = "\"" + std::string(1u << 20, 'x') + "\"";
  auto large = twice("str").encode(json(R"({"named":"T40"})"), nested(40, long_text), out);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().ends_with("a: more than 16777216 bytes do not fit in one frame")) << large.error();
  EXPECT_LT(out.size(), std::size_t{18} << 20);
  // A few levels encode every copy.
  out.clear();
  ASSERT_TRUE(twice("u8").encode(json(R"({"named":"T2"})"), nested(2, "7"), out));
  EXPECT_EQ(out, zu::Bytes(4, 0x07));
}

// An enum of many entries, names repeated and some entries nameless, and a
// request of many of its values: each name is the first entry of that name,
// with that entry's payload; a name no entry has is refused.
TEST(ZuNetDynwireVariants, ManyVariantsEachTheFirstOfItsName) {
  constexpr std::size_t kEntries = 3'000;
  constexpr std::size_t kNames = 500;  // entry i is named v(i % kNames), so every name is listed six times
  // Entries 7 and 9 of every ten have no text name: the names v7, v17, ... and
  // v9, v19, ... are listed by no entry.
  const auto nameless = [](std::size_t i) { return i % 10 == 7 || i % 10 == 9; };
  std::string variants;
  for (std::size_t i = 0; i < kEntries; ++i) {
    if (i > 0) variants += ',';
    const std::string name = "\"v" + std::to_string(i % kNames) + "\"";
    if (i % 10 == 7) {
      variants += std::to_string(i);
    } else if (i % 10 == 9) {
      variants += "[" + std::to_string(i) + R"(,"unit"])";
    } else {
      const char* shapes[] = {R"(,"unit")", R"(,{"tuple":["u16"]})", ""};  // the last: a name alone
      variants += "[" + name + shapes[i % 3] + "]";
    }
  }
  Api many;
  many.name = "many";
  many.descriptor = json(R"({"types":{"Many":{"enum":[)" + variants + "]}}}");

  // The first entry of name k is entry k (k < kNames), its shape that of k % 3.
  zu_json::Array request;
  zu::Bytes expected;
  for (int round = 0; round < 10; ++round) {
    for (std::size_t k = kNames; k-- > 0;) {
      if (nameless(k)) continue;
      const std::string name = "v" + std::to_string(k);
      if (k % 3 == 1) {
        request.push_back(Value(zu_json::Object{{name, Value(std::uint64_t{k})}}));
      } else {
        request.push_back(Value(name));
      }
      zu_wire::codec::append_varint128(expected, k);
      if (k % 3 == 1) zu_wire::codec::append_varint128(expected, k);
    }
  }
  zu::Bytes head;
  zu_wire::codec::append_varint128(head, request.size());
  expected.insert(expected.begin(), head.begin(), head.end());
  zu::Bytes out;
  auto done = many.encode(json(R"({"vec":{"named":"Many"}})"), Value(std::move(request)), out);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(out, expected);

  const auto failure = [&](const std::string& value) {
    zu::Bytes ignored;
    auto encoded = many.encode(json(R"({"named":"Many"})"), json(value), ignored);
    return encoded ? std::string("encoded") : encoded.error();
  };
  EXPECT_EQ(failure(R"("v7")"), "no variant v7");
  EXPECT_EQ(failure(R"({"v499":null})"), "no variant v499");
  EXPECT_EQ(failure(R"("v500")"), "no variant v500");
  EXPECT_EQ(failure(R"("v1")"), "expected u16, got null");
  // v2's first entry is a name alone; a later one of that name would take a payload.
  EXPECT_EQ(failure(R"({"v2":1})"), "variant v2 has no shape");
  EXPECT_EQ(failure(R"({"v3":1})"), "encoded");  // a unit payload is not looked at
}

// The shortest of three runs of `run`, in seconds of this thread's own CPU
// time: a test run shares its cores with other tests, and the wall clock
// would count their turns too.
template <class Run>
double fastest_of_three(Run run) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto started = zu_testing::ThreadCpuClock::now();
    run();
    const std::chrono::duration<double> took = zu_testing::ThreadCpuClock::now() - started;
    best = std::min(best, took.count());
  }
  return best;
}

// A struct's field names are looked over once, not each against every
// later one: a struct of four times the fields costs about four times as
// much to decode, not sixteen.
TEST(ZuNetDynwireDecodeLimits, ManyFieldsCostTheirNumber) {
  const auto seconds_for = [](std::size_t fields) {
    std::string named;
    for (std::size_t i = 0; i < fields; ++i) {
      if (i > 0) named += ',';
      named += "[\"f" + std::to_string(1'000'000 + i) + "\",\"u8\"]";
    }
    const Value shape = json("{\"named\":[" + named + "]}");
    const zu::Bytes bytes(fields, 1);
    return fastest_of_three([&] {
      AnswerReader rd(bytes);
      auto value = api().decode_shape(shape, rd);
      EXPECT_TRUE(value);
      if (value) {
        EXPECT_EQ(value->if_object()->size(), fields);
      }
    });
  };
  const double small = seconds_for(6'000);
  const double large = seconds_for(24'000);
  EXPECT_LT(large, 8 * small) << small << " s, then " << large << " s";
}

// An answer's object too large to copy is put in key order in place: in any
// order of its members it comes out as the value does, and members declared
// in the reverse of key order cost about four times as much when there are
// four times as many, not sixteen.
TEST(ZuNetDynwireDecodeLimits, LargeObjectsOutOfKeyOrderCostTheirSize) {
  // Fields named by `names`, each a text; an answer giving field i a text
  // of `size(i)` bytes.
  const auto shape_of = [](const std::vector<std::size_t>& names) {
    std::string named;
    for (std::size_t name : names) {
      if (!named.empty()) named += ',';
      named += "[\"f" + std::to_string(1'000'000 + name) + "\",\"str\"]";
    }
    return json("{\"named\":[" + named + "]}");
  };
  const auto answer_of = [](std::size_t fields, const auto& size) {
    zu::Bytes bytes;
    for (std::size_t i = 0; i < fields; ++i) {
      zu_wire::codec::append_varint128(bytes, size(i));
      bytes.insert(bytes.end(), size(i), static_cast<std::uint8_t>('a' + i % 26));
    }
    return bytes;
  };

  std::vector<std::size_t> shuffled(900);
  for (std::size_t i = 0; i < shuffled.size(); ++i) shuffled[i] = (i * 389) % shuffled.size();
  const zu::Bytes varied = answer_of(shuffled.size(), [](std::size_t i) { return 1 + (i * 7919) % 3'000; });
  const std::string text = decode_both(api(), shape_of(shuffled), varied, true);
  EXPECT_GT(text.size(), std::size_t{1} << 20);

  const auto seconds_for = [&](std::size_t fields) {
    std::vector<std::size_t> reversed(fields);
    for (std::size_t i = 0; i < fields; ++i) reversed[i] = fields - i;
    const Value shape = shape_of(reversed);
    const zu::Bytes bytes = answer_of(fields, [](std::size_t) { return std::size_t{2'048}; });
    return fastest_of_three([&] {
      AnswerReader rd(bytes);
      EXPECT_TRUE(api().decode_shape_text(shape, rd));
    });
  };
  const double small = seconds_for(1'000);
  const double large = seconds_for(4'000);
  EXPECT_LT(large, 8 * small) << small << " s, then " << large << " s";
}

TEST(ZuNetDynwireShapes, EncodeAndDecodeOnTheirOwn) {
  zu::Bytes out;
  ASSERT_TRUE(api().encode_shape(json(R"({"named":[["a","u8"],["b","str"]]})"), json(R"({"b":"x","a":1,"c":2})"), out));
  EXPECT_EQ(hex(out), "01 01 78");
  AnswerReader rd(out);
  auto back = api().decode_shape(json(R"({"named":[["a","u8"],["b","str"]]})"), rd);
  ASSERT_TRUE(back);
  EXPECT_EQ(zu_json::to_compact(*back), R"({"a":1,"b":"x"})");
  // A "tuple" that is not a list leaves a named shape.
  out.clear();
  ASSERT_TRUE(api().encode_shape(json(R"({"tuple":1,"named":[["a","u8"]]})"), json(R"({"a":9})"), out));
  EXPECT_EQ(hex(out), "09");
  // A repeated field name: both are written, the later one wins when read back.
  const zu::Bytes twice = {1, 2};
  AnswerReader rd2(twice);
  auto dup = api().decode_shape(json(R"({"named":[["a","u8"],["a","u8"]]})"), rd2);
  ASSERT_TRUE(dup);
  EXPECT_EQ(zu_json::to_compact(*dup), R"({"a":2})");
  EXPECT_EQ(decode_both(api(), json(R"({"named":[["a","u8"],["a","u8"]]})"), twice, true), R"({"a":2})");
  EXPECT_EQ(decode_both(api(), json(R"({"tuple":["u8","u8"]})"), twice, true), "[1,2]");
}

}  // namespace
}  // namespace bramble_native::dynwire
