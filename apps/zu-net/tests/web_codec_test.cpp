// The browser wire client's codecs (webwire.js) in headless Chromium,
// against the byte vectors of the native wire library: every row's bytes are
// first checked against zu_wire's own encoder, then the page encodes the
// value and decodes the bytes.

#include <limits>

#include "bramble_native/dynwire/codec.hpp"
#include "web_support.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire/hello.hpp"

namespace zu_net_web_test {
namespace {

using zu_wire::codec::enc;
using zu_wire::codec::i128;
using zu_wire::codec::u128;

// The records of the wire library's codec tests, laid out the same way.
struct Inner {
  std::uint32_t a = 0;
  std::string b;
  // The order here is the order on the wire, where no names or field counts appear: Inner{300,
  // "hi"} is AC 02 for a, then 02 68 69 for b.
  static constexpr auto wire_fields() { return std::tuple{&Inner::a, &Inner::b}; }
};

// A variant is written as the index of its alternative and then that alternative's fields: B{"x"}
// is 01 for the index, 01 for the length of the text and 78 for "x".
struct Variant3 {
  struct A {
    // No fields, so an A is its index alone, the single byte 00.
    static constexpr auto wire_fields() { return std::tuple{}; }
  };
  struct B {
    std::string text;
    static constexpr auto wire_fields() { return std::tuple{&B::text}; }
  };
  struct C {
    std::uint8_t x = 0;
    bool y = false;
    static constexpr auto wire_fields() { return std::tuple{&C::x, &C::y}; }
  };
  // The order of the alternatives sets the indexes, so moving one changes the bytes the rows below
  // expect.
  std::variant<A, B, C> value;
  static constexpr auto wire_fields() { return std::tuple{&Variant3::value}; }
};

// A node is the count of its kids followed by the kids, so a leaf is 00 and a node with one leaf
// is 01 00. It is the one record here that can nest without end, which the depth test makes use
// of.
struct Tree {
  std::vector<Tree> kids;
  static constexpr auto wire_fields() { return std::tuple{&Tree::kids}; }
};

struct CodecRow {
  std::string codec;  // the page's codec spec
  std::string value;  // JSON; {"$big": digits} and {"$bytes": hex} for big integers and byte arrays
  // Compared as text with what spaced() gives, so the rows must keep its form: capital digits in
  // pairs, one space between them, and nothing for no bytes.
  std::string hex;
  zu::Bytes native;   // the same value through the native encoder
};

// The vectors that both encoders are held to. Each row states a value three ways: as JSON for the
// page, as literal bytes, and as the native encoder's output, which is computed when the table is
// built.
std::vector<CodecRow> codec_rows() {
  using R = zu::Expected<std::uint32_t, std::string>;
  // All 128 bits set, the largest u128. Half of it, shifted down by one bit, is the largest i128.
  const u128 u128_max = ~u128{0};
  const i128 i128_max = static_cast<i128>(u128_max >> 1);
  // Integers wider than a byte are varints, low seven bits first: 300 is 2 x 128 + 44, so 44 with
  // the high bit set (AC) and then 02. Signed ones are zigzagged first, so -1 becomes 1, 1 becomes
  // 2 and -65 becomes 129 (81 01). u8 and i8 are one plain byte, as 200 (C8) shows, and floats are
  // their IEEE bytes with the lowest first.
  return {
      {R"("u32")", "0", "00", enc<std::uint32_t>(0)},
      {R"("u32")", "127", "7F", enc<std::uint32_t>(127)},
      {R"("u32")", "128", "80 01", enc<std::uint32_t>(128)},
      {R"("u32")", "300", "AC 02", enc<std::uint32_t>(300)},
      {R"("u32")", "16384", "80 80 01", enc<std::uint32_t>(16384)},
      {R"("u32")", "4294967295", "FF FF FF FF 0F", enc<std::uint32_t>(0xFFFFFFFF)},
      {R"("u16")", "65535", "FF FF 03", enc<std::uint16_t>(0xFFFF)},
      {R"("u64")", R"({"$big":"18446744073709551615"})", "FF FF FF FF FF FF FF FF FF 01",
       enc(std::numeric_limits<std::uint64_t>::max())},
      {R"("u128")", R"({"$big":"340282366920938463463374607431768211455"})",
       "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 03", enc(u128_max)},
      {R"("i32")", "0", "00", enc<std::int32_t>(0)},
      {R"("i32")", "-1", "01", enc<std::int32_t>(-1)},
      {R"("i32")", "1", "02", enc<std::int32_t>(1)},
      {R"("i32")", "-64", "7F", enc<std::int32_t>(-64)},
      {R"("i32")", "64", "80 01", enc<std::int32_t>(64)},
      {R"("i32")", "-65", "81 01", enc<std::int32_t>(-65)},
      {R"("i16")", "-32768", "FF FF 03", enc(std::numeric_limits<std::int16_t>::min())},
      {R"("i32")", "-2147483648", "FF FF FF FF 0F", enc(std::numeric_limits<std::int32_t>::min())},
      {R"("i64")", R"({"$big":"-9223372036854775808"})", "FF FF FF FF FF FF FF FF FF 01",
       enc(std::numeric_limits<std::int64_t>::min())},
      {R"("i64")", R"({"$big":"9223372036854775807"})", "FE FF FF FF FF FF FF FF FF 01",
       enc(std::numeric_limits<std::int64_t>::max())},
      {R"("i128")", R"({"$big":"-1"})", "01", enc(i128{-1})},
      {R"("i128")", R"({"$big":"170141183460469231731687303715884105727"})",
       "FE FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 03", enc(i128_max)},
      {R"("u8")", "200", "C8", enc<std::uint8_t>(200)},
      {R"("u8")", "128", "80", enc<std::uint8_t>(0x80)},
      {R"("i8")", "-1", "FF", enc<std::int8_t>(-1)},
      {R"("str")", R"("")", "00", enc(std::string())},
      {R"("str")", R"("abc")", "03 61 62 63", enc(std::string("abc"))},
      // A byte order mark is text like any other, at the start as well.
      {R"("str")", R"("\ufeffa")", "04 EF BB BF 61", enc(std::string("\xEF\xBB\xBF" "a"))},
      {R"("bytes")", R"({"$bytes":"010203"})", "03 01 02 03", enc(zu::Bytes{1, 2, 3})},
      {R"("bool")", "true", "01", enc(true)},
      {R"("bool")", "false", "00", enc(false)},
      {R"("f32")", "1", "00 00 80 3F", enc(1.0f)},
      {R"("f64")", "-2.5", "00 00 00 00 00 00 04 C0", enc(-2.5)},
      {R"("unit")", "null", "", enc(std::monostate{})},
      {R"({"opt":"u8"})", "null", "00", enc(std::optional<std::uint8_t>{})},
      {R"({"opt":"u8"})", "5", "01 05", enc(std::optional<std::uint8_t>{5})},
      {R"({"named":"Inner"})", R"({"a":300,"b":"hi"})", "AC 02 02 68 69", enc(Inner{300, "hi"})},
      {R"({"tup":["u8","u32"]})", "[1,128]", "01 80 01", enc(std::tuple<std::uint8_t, std::uint32_t>{1, 128})},
      {R"({"arr":[4,"u8"]})", "[1,2,3,4]", "01 02 03 04", enc(std::array<std::uint8_t, 4>{1, 2, 3, 4})},
      {R"({"arr":[2,"u32"]})", "[1,300]", "01 AC 02", enc(std::array<std::uint32_t, 2>{1, 300})},
      {R"({"vec":"u32"})", "[1,300]", "02 01 AC 02", enc(std::vector<std::uint32_t>{1, 300})},
      {R"({"fixedBytes":3})", R"({"$bytes":"090807"})", "09 08 07", enc(std::array<std::uint8_t, 3>{9, 8, 7})},
      {R"({"named":"Variant3"})", R"({"tag":"A"})", "00", enc(Variant3{Variant3::A{}})},
      {R"({"named":"Variant3"})", R"({"tag":"B","text":"x"})", "01 01 78", enc(Variant3{Variant3::B{"x"}})},
      {R"({"named":"Variant3"})", R"({"tag":"C","x":7,"y":true})", "02 07 01", enc(Variant3{Variant3::C{7, true}})},
      {R"({"res":["u32","str"]})", R"({"ok":5})", "00 05", enc(R(5u))},
      {R"({"res":["u32","str"]})", R"({"err":"no"})", "01 02 6E 6F", enc(R(zu::unexpected(std::string("no"))))},
      {R"({"named":"Tree"})", R"({"kids":[{"kids":[]},{"kids":[{"kids":[]}]}]})", "02 00 01 00",
       enc(Tree{{Tree{}, Tree{{Tree{}}}}})},
      {R"({"named":"Hello"})",
       R"({"api":"net.find","version":1,"schema":{"$big":"16424429642170228184"},"proof":{"$bytes":"010203"},"spawn":true})",
       "08 6E 65 74 2E 66 69 6E 64 01 D8 BB CF DF D3 F7 D2 F7 E3 01 03 01 02 03 01",
       enc(zu_wire::codec::Hello{"net.find", 1, 0xe3ef4bbd3bf3ddd8ull, {1, 2, 3}, true})},
  };
}

class ZuNetWebCodec : public BrowserTest {
 protected:
  void SetUp() override { open_blank(); }
};

TEST_F(ZuNetWebCodec, VectorsOfTheNativeCodecEncodeAndDecodeAlike) {
  const auto rows = codec_rows();
  Value table = Value::array();
  for (const auto& row : rows) {
    // Checked before the page is asked, so a wrong row in the table can be told from a fault in
    // the page. It does not stop the test, and the page's results are still shown.
    EXPECT_EQ(spaced(row.native), row.hex) << "the table disagrees with zu_wire for " << row.codec << " " << row.value;
    Value r = Value::object();
    // The codec spec and the value are parsed here and go to the page as JSON values, not as text
    // inside text.
    r["codec"] = json(row.codec);
    r["value"] = json(row.value);
    // A row with both a value and bytes is tried in both directions; the tests below leave one of
    // them out to try the other alone.
    r["hex"] = row.hex;
    table.push_back(std::move(r));
  }
  const Value results = call("codec_probe.js", "codecRows", table);
  // Results are matched to rows by index, so a different count ends the test before any element is
  // read.
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& got = results.element(i);
    EXPECT_EQ(got.member("enc").member("ok"), Value(rows[i].hex)) << rows[i].codec << " " << rows[i].value << ": " << got;
    // Decoding must give back the very JSON the row began with, including the "$big" and "$bytes"
    // wrappers, so the kind of value is checked along with its content.
    EXPECT_EQ(got.member("dec").member("ok"), json(rows[i].value)) << rows[i].codec << " " << rows[i].hex << ": " << got;
  }
}

// Serves both directions: DecodingFailures reads `input` as hex, EncodingRangeFailures as JSON.
struct FailureRow {
  std::string codec;
  std::string input;  // hex to decode, or a JSON value to encode
  std::string name;   // the failure's class
  std::string message;  // empty: the browser's own text
};

TEST_F(ZuNetWebCodec, DecodingFailures) {
  // The overflow rows go just past a limit. In FF FF FF FF 10 the first four bytes fill 28 bits
  // and the fifth adds 16 x 2^28 = 2^32, one bit more than a u32 has. Among the counts, 81 80 04
  // is 1 + 4 x 16384 = 65537, one over the budget, and FF FF 03 is 65535, which passes alone but
  // not twice in one answer. 81 80 80 08 is 2^24 + 1, refused as a count before the budget
  // matters.
  const std::vector<FailureRow> rows = {
      {R"("bool")", "02", "DecodeError", "bad bool"},
      {R"({"opt":"u8"})", "02 05", "DecodeError", "bad option tag"},
      {R"({"res":["u32","str"]})", "02", "DecodeError", "bad result tag"},
      {R"("u32")", "80 80", "DecodeError", "unexpected end of data"},
      {R"("u8")", "", "DecodeError", "unexpected end of data"},
      {R"("str")", "0A 61 62 63", "DecodeError", "unexpected end of data"},
      {R"("bytes")", "05 01 02", "DecodeError", "unexpected end of data"},
      {R"("u32")", "FF FF FF FF 10", "DecodeError", "u32 overflow"},
      {R"("u16")", "FF FF 04", "DecodeError", "u16 overflow"},
      {R"("i16")", "FF FF 07", "DecodeError", "i16 overflow"},
      {R"("u64")", "FF FF FF FF FF FF FF FF FF 02", "DecodeError", "u64 overflow"},
      {R"("i64")", "FF FF FF FF FF FF FF FF FF 03", "DecodeError", "i64 overflow"},
      {R"("u64")", "80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 00", "DecodeError", "varint too long"},
      {R"("u32")", "80 80 80 80 80 80 80 80 00", "DecodeError", "u32 varint too long"},
      {R"("str")", "80 80 80 80 80 80 80 80 80 02", "DecodeError", "varint too long for a number"},
      {R"("str")", "02 C3 28", "DecodeError", ""},
      {R"("str")", "01 FF", "DecodeError", ""},
      {R"({"named":"Variant3"})", "03", "DecodeError", "enum variant 3 out of range"},
      {R"({"vec":"unit"})", "81 80 80 08", "DecodeError", "vec too long"},
      // Values without bytes are budgeted: a few bytes of counts cannot ask
      // for millions of them (eight counts of 2^24 - 1 took 2.5 GB).
      {R"({"vec":"unit"})", "81 80 04", "DecodeError", "more than 65536 values without bytes in the answer"},
      {R"({"vec":{"vec":"unit"}})", "02 FF FF 03 FF FF 03", "DecodeError",
       "more than 65536 values without bytes in the answer"},
      {R"({"vec":{"arr":[1000,"unit"]}})", "FF FF 03", "DecodeError", "more than 65536 values without bytes in the answer"},
      {R"("u8")", "05 06", "DecodeError", "trailing bytes"},
      {R"({"named":"Inner"})", "AC 02 02 68 69 EE", "DecodeError", "trailing bytes"},
  };
  // Only bytes are sent, so the page decodes and does not encode.
  Value table = Value::array();
  for (const auto& row : rows) {
    Value r = Value::object();
    r["codec"] = json(row.codec);
    r["hex"] = row.input;
    table.push_back(std::move(r));
  }
  const Value results = call("codec_probe.js", "codecRows", table);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& error = results.element(i).member("dec").member("error");
    EXPECT_EQ(error.member("name"), Value(rows[i].name)) << rows[i].codec << " " << rows[i].input << ": " << results.element(i);
    // The two rows with malformed UTF-8 leave the text empty, since its wording belongs to the
    // browser; the class of the failure is still checked above.
    if (!rows[i].message.empty()) {
      EXPECT_EQ(error.member("message"), Value(rows[i].message)) << rows[i].input;
    }
  }
  // Lists of values that take no bytes are still fine below the limit.
  const Value small = call("codec_probe.js", "codecRows", json(R"([{"codec":{"vec":"unit"},"hex":"03"}])"));
  EXPECT_EQ(small.element(0).member("dec").member("ok"), json("[null,null,null]"));
}

// Self-holding records nest as deep as the native reader takes them, 128
// lists; deeper answers, a short one or one of 10000 levels, fail as the
// native reader's do, not with the script engine's stack.
TEST_F(ZuNetWebCodec, ListsNestAsDeepAsTheNativeReaderTakes) {
  // The last depth that is read, the first that is refused, and one far deeper, where plain
  // recursion without a bound could run out of stack.
  const std::vector<std::size_t> rows = {128, 129, 10000};
  Value table = Value::array();
  for (const std::size_t lists : rows) {
    // "01" for each list but the innermost, which is "00".
    zu::Bytes bytes(lists, 1);
    // For three lists the bytes are 01 01 00: two lists of one item, then an empty one inside
    // them.
    bytes.back() = 0;
    // Holds the native reader to the same bound, so the 128 expected of the page below is the
    // native limit and not a number of its own.
    EXPECT_EQ(zu_wire::codec::dec<Tree>(bytes).has_value(), lists <= 128) << lists;
    Value r = Value::object();
    // Only the depth is sent; the page's side makes the bytes from it.
    r["lists"] = lists;
    table.push_back(std::move(r));
  }
  const Value results = call("codec_probe.js", "nestedTrees", table);
  ASSERT_EQ(results.size(), rows.size());
  EXPECT_EQ(results.element(0), json(R"({"ok":128})"));
  // Row 0 was the readable one; the rest must all fail with the same complete error, where "kind"
  // and "detail" are null.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(results.element(i).member("error"),
              json(R"({"name":"DecodeError","message":"lists nest deeper than 128 levels","kind":null,"detail":null})"))
        << rows[i];
  }
}

// A record may hold itself through an option or a variant too, which the
// native codec cannot express: such answers, or a record that holds itself
// outright, stop at 256 records (two to each list the native reader takes)
// as a decoding failure, not with the script engine's stack.
TEST_F(ZuNetWebCodec, RecordsHoldingThemselvesStopAtTheRecordBound) {
  struct Row {
    std::string type;
    // How many steps go one record deeper. The outermost record is not counted, so 255 of them
    // make 256 records.
    std::size_t ones;
    std::string expected;  // JSON of the reading: {"ok": records} or the failure's name and text
  };
  // Two raw strings that the compiler joins into one JSON text, shared by the rows that go too
  // deep.
  const std::string too_deep = R"({"error":{"name":"DecodeError","message":"records nest deeper than 256 levels",)"
                               R"("kind":null,"detail":null}})";
  // 255 and 256 stand on either side of the bound, and 100000 is far beyond it. "Loop" has 0
  // because it holds itself outright: it goes deeper without reading a byte, so the length of the
  // input cannot be what stops it.
  const std::vector<Row> rows = {
      {"Chain", 255, R"({"ok":256})"}, {"Chain", 256, too_deep}, {"Chain", 100000, too_deep},
      {"Expr", 255, R"({"ok":256})"},  {"Expr", 100000, too_deep}, {"Loop", 0, too_deep},
  };
  Value table = Value::array();
  for (const auto& row : rows) {
    Value r = Value::object();
    r["type"] = row.type;
    r["ones"] = row.ones;
    table.push_back(std::move(r));
  }
  const Value results = call("codec_probe.js", "selfHolding", table);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The whole reading is compared, so a good row must report exactly the number of records and a
    // failing one the exact class and text.
    EXPECT_EQ(results.element(i), json(rows[i].expected)) << rows[i].type << " " << rows[i].ones;
  }
}

TEST_F(ZuNetWebCodec, EncodingRangeFailures) {
  // The long plain number is 2^60 + 1. JSON parsing in the page already rounds it to 2^60, which
  // prints as 1152921504606847000, so the encoder cannot know what was meant and refuses it, while
  // "$big" values keep their digits and are refused only for their range. A numeric text such as
  // "7" is no number to these codecs, although the descriptor codec takes one for wide integers.
  const std::vector<FailureRow> rows = {
      {R"("u8")", "256", "RangeError", "u8 out of range: 256"},
      {R"("u8")", "1.5", "RangeError", "u8 out of range: 1.5"},
      {R"("i8")", "128", "RangeError", "i8 out of range: 128"},
      {R"("u16")", "70000", "RangeError", "u16 out of range: 70000"},
      {R"("u32")", "-1", "RangeError", "u32 out of range: -1"},
      {R"("i32")", "2147483648", "RangeError", "i32 out of range: 2147483648"},
      {R"("u64")", R"({"$big":"-1"})", "RangeError", "u64 out of range: -1"},
      {R"("u64")", R"({"$big":"18446744073709551616"})", "RangeError", "u64 out of range: 18446744073709551616"},
      {R"("i64")", R"({"$big":"9223372036854775808"})", "RangeError", "i64 out of range: 9223372036854775808"},
      {R"("u128")", R"("7")", "RangeError", "u128 out of range: 7"},
      {R"("u64")", "1152921504606846977", "RangeError",
       "u64 out of range: 1152921504606847000 is beyond 2^53; give it as a BigInt"},
      {R"("str")", "5", "RangeError", "expected a string, got 5"},
      {R"("bytes")", "[1,256]", "RangeError", "u8 out of range: 256"},
      {R"({"tup":["u8","u8"]})", "[1,2,3]", "RangeError", "expected a 2-tuple"},
      {R"({"arr":[2,"u8"]})", "[1]", "RangeError", "expected 2 items, got 1"},
      {R"({"fixedBytes":3})", R"({"$bytes":"01"})", "RangeError", "expected 3 bytes, got 1"},
      {R"({"named":"Variant3"})", R"({"tag":"D"})", "RangeError", R"(not a variant of this enum: {"tag":"D"})"},
  };
  // Only values are sent, so the page encodes and does not decode.
  Value table = Value::array();
  for (const auto& row : rows) {
    Value r = Value::object();
    r["codec"] = json(row.codec);
    r["value"] = json(row.input);
    table.push_back(std::move(r));
  }
  const Value results = call("codec_probe.js", "codecRows", table);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The failure is looked for under "enc": these values must be refused before any bytes exist.
    const Value& error = results.element(i).member("enc").member("error");
    EXPECT_EQ(error.member("name"), Value(rows[i].name)) << rows[i].codec << " " << rows[i].input << ": " << results.element(i);
    // The text is compared in all rows here, since the wording is the page's own and not the
    // browser's.
    EXPECT_EQ(error.member("message"), Value(rows[i].message)) << rows[i].input;
  }
}

TEST_F(ZuNetWebCodec, OverLongVarintsReadAsTheirValue) {
  // 80 says that more follows and carries no bits, and 00 ends the varint, so this is 0 in two
  // bytes where one would do.
  const zu::Bytes overlong = from_hex("80 00");
  // The fallback is 1 so that a refusal cannot pass for the expected 0.
  EXPECT_EQ(zu_wire::codec::dec<std::uint32_t>(overlong).value_or(1), 0u);
  EXPECT_EQ(zu_wire::codec::dec<std::uint64_t>(overlong).value_or(1), 0u);
  EXPECT_EQ(zu_wire::codec::dec<std::int32_t>(overlong).value_or(1), 0);
  // The last two rows use the same bytes as a length and as a count, which must come out as an
  // empty text and an empty list.
  const Value results = call("codec_probe.js", "codecRows", json(R"([
    {"codec":"u16","hex":"80 00"}, {"codec":"u32","hex":"80 00"}, {"codec":"i32","hex":"80 00"},
    {"codec":"u64","hex":"80 00"}, {"codec":"u128","hex":"80 00"}, {"codec":"i64","hex":"80 00"},
    {"codec":"str","hex":"80 00"}, {"codec":{"vec":"u8"},"hex":"80 00"}])"));
  // The whole answer is compared at once. 16-bit and 32-bit integers come back as plain numbers,
  // 64-bit and 128-bit ones as big integers.
  EXPECT_EQ(results, json(R"([{"dec":{"ok":0}},{"dec":{"ok":0}},{"dec":{"ok":0}},
    {"dec":{"ok":{"$big":"0"}}},{"dec":{"ok":{"$big":"0"}}},{"dec":{"ok":{"$big":"0"}}},
    {"dec":{"ok":""}},{"dec":{"ok":[]}}])"));
}

TEST_F(ZuNetWebCodec, FramesByteForByte) {
  // `payload` and `hex` are what the page is given and what it must produce; `native` is the same
  // frame from the native library.
  struct Row {
    std::uint8_t kind;
    std::uint64_t id;
    std::uint32_t op;
    std::string payload;
    std::string hex;
    zu::Bytes native;
  };
  // A frame is the payload's length in four bytes, the kind in one, the id in eight, the op in
  // four and then the payload, numbers with the lowest byte first. The first row reads as length
  // 1, kind 1, id 1, op 2 and payload 2A. The second shows that an end frame is kind 7 with op 0
  // and no payload. The third has a different value in nearly every byte, so a swapped order would
  // show.
  const std::vector<Row> rows = {
      {1, 1, 2, "2A", "01 00 00 00 01 01 00 00 00 00 00 00 00 02 00 00 00 2A", zu_wire::codec::frame(1, 1, 2, zu::Bytes{0x2A})},
      {7, 5, 0, "", "00 00 00 00 07 05 00 00 00 00 00 00 00 00 00 00 00", zu_wire::codec::end_frame(5)},
      {6, 0x11223344556677ull, 0xA0B0C0D0, "", "00 00 00 00 06 77 66 55 44 33 22 11 00 D0 C0 B0 A0",
       zu_wire::codec::frame(6, 0x11223344556677ull, 0xA0B0C0D0, zu::Bytes{})},
  };
  Value table = Value::array();
  for (const auto& row : rows) {
    // As with the codec rows, the table is checked against the native library before the page is.
    EXPECT_EQ(spaced(row.native), row.hex) << "the table disagrees with zu_wire";
    Value r = Value::object();
    r["kind"] = row.kind;
    // A plain number will do here: the largest id in the table is below 2^53, so the page gets it
    // exactly.
    r["id"] = row.id;
    r["op"] = row.op;
    r["hex"] = row.payload;
    table.push_back(std::move(r));
  }
  const Value results = call("codec_probe.js", "frameRows", table);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(results.element(i).member("ok"), Value(rows[i].hex));

  // 16 MiB of payload is a frame; one byte more is not.
  const Value limit = call("codec_probe.js", "limitFrames");
  // The length is the 17 header bytes plus 16777216 of payload, and 00 00 00 01 is that payload
  // size, 2^24, with the lowest byte first. Only the header and the length are compared, which
  // keeps 16 MiB of hex out of the results.
  EXPECT_EQ(limit.member("exact").member("ok"),
            json(R"({"header":"00 00 00 01 02 01 00 00 00 00 00 00 00 02 00 00 00","length":16777233})"));
  EXPECT_EQ(limit.member("over").member("error").member("message"), "a frame of 16777217 bytes is over the 16777216-byte limit");
}

TEST_F(ZuNetWebCodec, RefusalRecordsOfTheOldestRevision) {
  using zu_wire::codec::Refusal;
  // The bytes are not written out as in the other tables: the native encoder makes them from
  // `native`, and only the page's reading is stated.
  struct Row {
    Refusal native;
    std::string expected;  // JSON of the page's reading
  };
  // The Schema row needs the longer raw string delimiter, because its text has a closing bracket
  // right before a quote, which would end a plain raw string early. Its schema 16 shows as 0x10 in
  // the message. UnknownOp keeps its detail as the number 300 where the other refusals have a
  // text.
  const std::vector<Row> rows = {
      {Refusal{Refusal::Ok{7}}, R"({"session":{"$big":"7"}})"},
      {Refusal{Refusal::Schema{16, 0x7e57, "a"}},
       R"j({"name":"Refused","message":"Schema: server has schema 0x10, this client 0x7e57 (api a)","kind":"Schema",)j"
       R"j("detail":"server has schema 0x10, this client 0x7e57 (api a)"})j"},
      {Refusal{Refusal::Gate{"no"}}, R"({"name":"Refused","message":"Gate: no","kind":"Gate","detail":"no"})"},
      {Refusal{Refusal::Right{"r"}}, R"({"name":"Refused","message":"Right: r","kind":"Right","detail":"r"})"},
      {Refusal{Refusal::UnknownOp{300}},
       R"({"name":"Refused","message":"UnknownOp: 300","kind":"UnknownOp","detail":300})"},
      {Refusal{Refusal::NoCell{""}}, R"({"name":"Refused","message":"NoCell: ","kind":"NoCell","detail":""})"},
      {Refusal{Refusal::Decode{"d"}}, R"({"name":"Refused","message":"Decode: d","kind":"Decode","detail":"d"})"},
      {Refusal{Refusal::Remote{"x"}}, R"({"name":"Refused","message":"Remote: x","kind":"Remote","detail":"x"})"},
  };
  Value hexes = Value::array();
  for (const auto& row : rows) hexes.push_back(spaced(enc(row.native)));
  // Newer revisions' refusals are not part of the oldest one.
  hexes.push_back(spaced(enc(Refusal{Refusal::SchemaAt{1, 2, "a", "queued"}})));
  const Value results = call("codec_probe.js", "refusals", hexes);
  // One more than the rows, for the newer refusal added at the end.
  ASSERT_EQ(results.size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A refusal that was read properly comes under "ok", even though it describes an error;
    // "error" is kept for bytes that could not be read.
    EXPECT_EQ(results.element(i).member("ok"), json(rows[i].expected)) << rows[i].native.debug();
  }
  // The newer refusal carries tag 8, which the oldest revision does not know. It must fail as bad
  // data and not be taken for one of the known refusals.
  EXPECT_EQ(results.element(rows.size()).member("error").member("message"), "unknown Refusal variant 8");
  EXPECT_EQ(results.element(rows.size()).member("error").member("name"), "DecodeError");
}

// Tries the page's two varint readers directly: one gives ordinary numbers and the other big
// integers, and they stop at different lengths with different texts.
TEST_F(ZuNetWebCodec, ReaderLimits) {
  const Value limits = call("codec_probe.js", "readerLimits");
  // 2^49 is the smallest value that needs eight varint bytes, as seven of them hold 7 x 7 = 49
  // bits.
  EXPECT_EQ(limits.member("number8").member("ok"), Value(std::uint64_t{1} << 49));
  EXPECT_EQ(limits.member("number10").member("ok"), Value(0));
  EXPECT_EQ(limits.member("number11").member("error").member("message"), "varint too long for a number");
  // The largest u128: 18 bytes hold 126 bits and the 19th gives the last two.
  EXPECT_EQ(limits.member("big19").member("ok"), json(R"({"$big":"340282366920938463463374607431768211455"})"));
  EXPECT_EQ(limits.member("big21").member("error").member("message"), "varint too long");
  EXPECT_EQ(limits.member("short").member("error").member("message"), "unexpected end of data");
}

// The descriptor every dynamic row speaks.
constexpr std::string_view kDescriptor = R"({"api":"t","version":1,"schema":"0x1","types":{
  "Note":{"struct":{"named":[["id","u64"],["title","str"],["tags",{"vec":"str"}],["pinned","bool"]]}},
  "Kind":{"enum":[["Plain","unit"],["Remind",{"tuple":["u32"]}],["Link",{"named":[["url","str"]]}]]},
  "Pair":{"struct":{"tuple":["u8","str"]}},
  "Loose":{"struct":{"named":[["o",{"opt":"u8"}],["n","u32"],["b","bool"],["s","str"],["w","u64"],["y","bytes"]]}},
  "Loop":{"struct":{"tuple":[{"named":"Loop"}]}},
  "Twice":{"enum":[["A","unit"],["B",{"tuple":["u8"]}],["A",{"tuple":["u8"]}],["C"],[3,"unit"],["D","unit"]]}},
  "ops":{}})";

// Builds the desktop's side of the dynamic rows from the same text that is sent to the page, so
// both work from one descriptor. The name "t" appears again in failure texts such as "t: unknown
// type Nope".
bramble_native::dynwire::Api descriptor_api() {
  bramble_native::dynwire::Api api;
  api.name = "t";
  api.descriptor = json(kDescriptor);
  return api;
}

// Rows of the page's descriptor codec: the bytes, or the failure's text, for
// a JSON value. Where the desktop's codec gives the same bytes the row is
// checked against it too; where the browser's rules differ (missing values
// as 0, the codecs' range texts, composites by their first key as written,
// wide answers as ordinary numbers) the row is the page's alone.
struct DynRow {
  // Type and value are kept as JSON text and reach the page that way, while the desktop's codec
  // gets them parsed.
  std::string type;
  std::string value;   // JSON; empty: decode `expect` only
  std::string expect;  // the bytes, or "!" and the failure's text
  // Used only when `expect` starts with "!". Most refusals here are range errors, so just the rows
  // about faulty descriptors need to name another class.
  std::string name = "RangeError";  // the failure's class in the page
  // Leaves the desktop out in both directions, encoding and decoding.
  bool page_only = false;
  // Needed when the bytes read back as something else, and also when `value` is empty, since there
  // is then no value to compare with.
  std::optional<std::string> decoded = std::nullopt;  // what the bytes decode to, when not the value
};

std::vector<DynRow> dyn_rows() {
  // Some bytes worked out: "D" in Twice is 05 because all entries before it are counted, the
  // repeated and the nameless one too. -9007199254740991 zigzags to 2^54 - 3, hence FD first and
  // 1F last. 2^60 + 1 given as text or "$big" keeps its last bit (81 ... 10), but given as a plain
  // number it has already lost it (80 ... 10); all three read back as the same rounded number.
  return {
      {R"({"named":"Note"})", R"({"id":300,"title":"hi","tags":["a"],"pinned":true})", "AC 02 02 68 69 01 01 61 01"},
      {R"({"named":"Kind"})", R"("Plain")", "00"},
      {R"({"named":"Kind"})", R"({"Remind":5})", "01 05"},
      {R"({"named":"Kind"})", R"({"Link":{"url":"x"}})", "02 01 78"},
      {R"({"named":"Kind"})", R"({"Plain":{"ignored":1}})", "00", "", false, R"("Plain")"},
      // A name listed twice is its first entry; an entry without a name still counts.
      {R"({"named":"Twice"})", R"("A")", "00"},
      {R"({"named":"Twice"})", R"({"B":5})", "01 05"},
      {R"({"named":"Twice"})", R"("D")", "05"},
      {R"({"named":"Twice"})", R"({"C":1})", "!variant C has no shape"},
      {R"({"named":"Twice"})", R"("constructor")", "!Twice: no variant constructor", "RangeError", true},
      {R"({"named":"Pair"})", R"([7,"a"])", "07 01 61"},
      {R"("i32")", "-1", "01"},
      {R"("i32")", "1", "02"},
      {R"("i8")", "-1", "FF"},
      {R"("f32")", "1.5", "00 00 C0 3F"},
      {R"("f64")", "-2.5", "00 00 00 00 00 00 04 C0"},
      {R"("bytes")", "[1,2]", "02 01 02"},
      {R"({"fixed":3})", "[1,2,3]", "01 02 03"},
      {R"({"arr":[2,"u16"]})", "[1,300]", "01 AC 02"},
      {R"({"res":["u32","str"]})", R"({"Ok":5})", "00 05"},
      {R"({"res":["u32","str"]})", R"({"Err":"x"})", "01 01 78"},
      {R"({"opt":"u8"})", "null", "00"},
      {R"({"vec":{"opt":"str"}})", R"([null,"q"])", "02 00 01 01 71"},
      {R"("unit")", R"("anything")", "", "", false, "null"},
      {R"({"opt":"u8","vec":"u8"})", "9", "01 09"},
      {R"("u64")", "9007199254740991", "FF FF FF FF FF FF FF 0F"},
      {R"("i64")", "-9007199254740991", "FD FF FF FF FF FF FF 1F"},
      {R"("u32")", "", "80 00", "", false, "0"},
      {R"("u64")", "", "80 00", "", false, "0"},
      // The first key as written chooses the composite; a result is Ok when it has "Ok".
      {R"({"vec":"u8","opt":"u8"})", "9", "!expected a list, got 9", "RangeError", true},
      {R"({"res":["u8","str"]})", R"({"Ok":1,"Err":"e"})", "00 01", "", true, R"({"Ok":1})"},
      // Missing or null values of numbers, flags and byte strings are 0, false and empty.
      {R"({"named":"Loose"})", R"({"s":"z"})", "00 00 00 01 7A 00 00", "", true,
       R"({"o":null,"n":0,"b":false,"s":"z","w":0,"y":[]})"},
      {R"("u64")", "null", "00", "", true, "0"},
      {R"("bool")", "null", "00", "", true, "false"},
      {R"("bool")", "1", "01", "", true, "true"},
      {R"({"named":"Loose"})", "{}", "!expected a string, got undefined", "RangeError", true},
      {R"("str")", "null", "!expected a string, got null", "RangeError", true},
      // Wide integers: numbers, numeric texts and BigInts in; the nearest ordinary number out.
      {R"("u64")", R"("1152921504606846977")", "81 80 80 80 80 80 80 80 10", "", true, R"({"$num":"1152921504606847000"})"},
      {R"("u64")", R"({"$big":"1152921504606846977"})", "81 80 80 80 80 80 80 80 10", "", true, R"({"$num":"1152921504606847000"})"},
      {R"("u64")", "1152921504606846977", "80 80 80 80 80 80 80 80 10", "", true, R"({"$num":"1152921504606847000"})"},
      {R"("u64")", R"({"$big":"18446744073709551615"})", "FF FF FF FF FF FF FF FF FF 01", "", true,
       R"({"$num":"18446744073709552000"})"},
      {R"("i64")", R"({"$big":"-9223372036854775808"})", "FF FF FF FF FF FF FF FF FF 01", "", true,
       R"({"$num":"-9223372036854776000"})"},
      {R"("u128")", R"({"$big":"1267650600228229401496703205376"})",
       "80 80 80 80 80 80 80 80 80 80 80 80 80 80 04", "", true, R"({"$num":"1.2676506002282294e+30"})"},
      {R"("i64")", R"("-5")", "09", "", true, "-5"},
      // Lists are written as given; the answer is read by the descriptor.
      {R"({"arr":[2,"u8"]})", "[1,2,3]", "01 02 03", "", true, "[1,2]"},
      {R"({"fixed":2})", "[1,2,3]", "01 02 03", "", true, "[1,2]"},
      {R"({"tup":["u8","u8"]})", "[1]", "01 00", "", true, "[1,0]"},
      // Answers only: floats as they are; over-long varints read as their value.
      {R"("f64")", "", "00 00 00 00 00 00 F8 7F", "", true, R"({"$num":"NaN"})"},
      {R"("f64")", "", "00 00 00 00 00 00 F0 7F", "", true, R"({"$num":"Infinity"})"},
      {R"("f32")", "", "00 00 C0 7F", "", true, R"({"$num":"NaN"})"},
      // The codecs' range checks and texts.
      {R"("u16")", "70000", "!u16 out of range: 70000", "RangeError", true},
      {R"("u16")", "-1", "!u16 out of range: -1", "RangeError", true},
      {R"("u16")", "1.5", "!u16 out of range: 1.5", "RangeError", true},
      {R"("u8")", "256", "!u8 out of range: 256", "RangeError", true},
      {R"("i8")", "200", "!i8 out of range: 200", "RangeError", true},
      {R"("i32")", "2147483648", "!i32 out of range: 2147483648", "RangeError", true},
      {R"("u32")", R"("7")", "!u32 out of range: 7", "RangeError", true},
      {R"("str")", "5", "!expected a string, got 5", "RangeError", true},
      {R"("bytes")", "[1,256]", "!u8 out of range: 256", "RangeError", true},
      {R"("u64")", "1.5", "!u64 out of range: 1.5", "RangeError", true},
      {R"("u64")", "-1", "!u64 out of range: -1", "RangeError", true},
      {R"("u64")", R"({"$big":"18446744073709551616"})", "!u64 out of range: 18446744073709551616", "RangeError", true},
      {R"("i64")", R"({"$big":"9223372036854775808"})", "!i64 out of range: 9223372036854775808", "RangeError", true},
      {R"({"vec":"u8"})", R"("x")", R"(!expected a list, got "x")", "RangeError", true},
      {R"({"named":"Kind"})", R"("Nope")", "!Kind: no variant Nope", "RangeError", true},
      {R"({"named":"Kind"})", "5", "!Kind: no variant undefined", "RangeError", true},
      {R"({"named":"Note"})", R"({"id":1,"title":"t","tags":[1],"pinned":false})", "!expected a string, got 1",
       "RangeError", true},
      // Faults of the descriptor itself.
      {R"("u9")", "1", "!unknown type u9", "WireError"},
      {R"({"list":"u8"})", "[]", "!unknown type list", "WireError"},
      {R"({"named":"Nope"})", "{}", "!t: unknown type Nope", "WireError"},
      {"null", "1", "!bad type", "WireError"},
      {R"({"named":"Loop"})", "1", "!types nest deeper than 128 levels", "WireError"},
  };
}

TEST_F(ZuNetWebCodec, DescriptorDrivenRowsFollowTheBrowserRules) {
  const auto api = descriptor_api();
  const auto rows = dyn_rows();
  Value table = Value::array();
  for (const auto& row : rows) {
    // "!" marks an expected failure. It cannot be confused with bytes, which hold only hex digits
    // and spaces.
    const bool fails = row.expect.starts_with("!");
    // Rows without a value have nothing to encode, and the page's own rows are not the desktop's
    // to meet.
    if (!row.value.empty() && !row.page_only) {
      zu::Bytes native;
      auto done = api.encode(json(row.type), json(row.value), native);
      if (fails) {
        // An unexpected success is turned into a text, so it shows up as a plain mismatch and
        // error() is not called on a result that has none.
        EXPECT_EQ(done ? std::string("(no failure)") : done.error(), row.expect.substr(1))
            << "the desktop encoder differs for " << row.type << " " << row.value;
      } else {
        ASSERT_TRUE(done.has_value()) << row.type << " " << row.value << ": " << done.error();
        EXPECT_EQ(spaced(native), row.expect) << "the desktop encoder differs for " << row.type << " " << row.value;
      }
    }
    Value r = Value::object();
    r["desc"] = std::string(kDescriptor);
    // Sent as text so that the order of the keys stays as written, which decides the form when a
    // type has two of them.
    r["type"] = row.type;
    // Said outright, because an absent value would otherwise have to be told apart from JSON null,
    // which some rows do encode.
    r["encode"] = !row.value.empty();
    if (!row.value.empty()) r["value"] = row.value;
    // A failing row has no bytes, so the page is not asked to decode anything for it.
    if (!fails) r["hex"] = row.expect;
    table.push_back(std::move(r));
  }
  const Value results = call("codec_probe.js", "dynRows", table);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const DynRow& row = rows[i];
    const Value& got = results.element(i);
    if (row.expect.starts_with("!")) {
      EXPECT_EQ(got.member("enc").member("error").member("message"), Value(row.expect.substr(1))) << row.type << ": " << got;
      EXPECT_EQ(got.member("enc").member("error").member("name"), Value(row.name)) << row.type << " " << row.value;
      // No bytes came out, so there is nothing to decode or to compare with the desktop.
      continue;
    }
    // Rows with an empty value only decode, so they have no encoding to check.
    if (!row.value.empty()) {
      EXPECT_EQ(got.member("enc").member("ok"), Value(row.expect)) << row.type << ": " << got;
    }
    // Falls back to the value itself, which is right for rows that read back unchanged. Parsing an
    // empty text would not do, so rows without a value have to fill in `decoded`.
    const Value decoded = json(row.decoded.value_or(row.value));
    EXPECT_EQ(got.member("dec").member("ok"), decoded) << row.type << " " << row.expect << ": " << got;
    if (!row.page_only) {
      // Kept in a named variable so that the bytes outlive the reader made over them.
      const zu::Bytes bytes = from_hex(row.expect);
      bramble_native::dynwire::AnswerReader rd(bytes);
      auto native = api.decode(json(row.type), rd);
      ASSERT_TRUE(native.has_value()) << row.type << " " << row.expect << ": " << native.error();
      // The same expectation was just applied to the page, so passing both means that the page and
      // the desktop read these bytes alike.
      EXPECT_EQ(*native, decoded) << "the desktop decoder differs for " << row.type << " " << row.expect;
    }
  }
}

// The decoding side of the descriptor codec, on the page alone. Its limits match those of the
// fixed codecs above, but some texts differ, such as the one for a variant out of range.
TEST_F(ZuNetWebCodec, DescriptorDrivenDecodingFailures) {
  struct Row {
    std::string type;
    std::string hex;
    std::string name;
    std::string message;
  };
  // FF FF 07 is 16383 + 7 x 16384 = 131071, twice the budget but still small enough for a count.
  // In the "arr" row the 100000 comes from the type and there are no bytes at all, so the budget
  // cannot depend on the input's size. Loop is a WireError and not a DecodeError: the descriptor
  // is at fault, not the bytes.
  const std::vector<Row> rows = {
      {R"({"named":"Kind"})", "03", "DecodeError", "variant 3 out of range"},
      {R"("str")", "05 61", "DecodeError", "unexpected end of data"},
      {R"("bool")", "02", "DecodeError", "bad bool"},
      {R"("u32")", "FF FF FF FF 10", "DecodeError", "u32 overflow"},
      {R"("u64")", "FF FF FF FF FF FF FF FF FF 02", "DecodeError", "u64 overflow"},
      {R"({"vec":"unit"})", "81 80 80 08", "DecodeError", "vec too long"},
      // Values without bytes are budgeted, whether a count or the descriptor asks for them.
      {R"({"vec":"unit"})", "FF FF 07", "DecodeError", "more than 65536 values without bytes in the answer"},
      {R"({"arr":[100000,"unit"]})", "", "DecodeError", "more than 65536 values without bytes in the answer"},
      {R"({"named":"Loop"})", "", "WireError", "types nest deeper than 128 levels"},
  };
  Value table = Value::array();
  for (const auto& row : rows) {
    Value r = Value::object();
    r["desc"] = std::string(kDescriptor);
    r["type"] = row.type;
    // Neither "encode" nor a value is set, so the page only decodes.
    r["hex"] = row.hex;
    table.push_back(std::move(r));
  }
  const Value results = call("codec_probe.js", "dynRows", table);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& error = results.element(i).member("dec").member("error");
    EXPECT_EQ(error.member("name"), Value(rows[i].name)) << rows[i].type << ": " << results.element(i);
    EXPECT_EQ(error.member("message"), Value(rows[i].message)) << rows[i].type;
  }
}

// Whether the native codec reads `hex` as a whole T.
template <class T>
bool reads(const std::string& hex) {
  // The temporary bytes live until the end of this expression, which is long enough because only
  // the yes or no leaves it.
  return zu_wire::codec::dec<T>(from_hex(hex)).has_value();
}

// Varints longer than their width allows (more bytes than the value needs
// included): the page reads what the native codec reads and refuses what it
// refuses, counts, variant and result indexes among them.
TEST_F(ZuNetWebCodec, OverLongVarintsAgreeWithTheNativeCodec) {
  using R = zu::Expected<std::uint32_t, std::string>;
  struct Row {
    std::string codec;
    std::string hex;
    // Worked out by the native codec as the table is built and not written by hand, so the test
    // follows that codec if its limits change.
    bool native_reads;
  };
  // n bytes of 80, which carry no bits and say that more follows, and then `last`: ones(2, "00")
  // is "80 80 00", a zero in three bytes.
  const auto ones = [](int n, const std::string& last) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "80 ";
    return out + last;
  };
  // The lengths stand at and one past the bytes that the full width needs at seven bits each: 3
  // and 4 for u16, 5 and 6 for u32, 10 and 11 for u64, 19 and 20 for u128. The values are nearly
  // all zero, so it is the length that is tried and not the range. Texts are tried at the lengths
  // of a u64, variants at those of a u32.
  const std::vector<Row> rows = {
      {R"("u16")", ones(2, "00"), reads<std::uint16_t>(ones(2, "00"))},
      {R"("u16")", ones(3, "00"), reads<std::uint16_t>(ones(3, "00"))},
      {R"("u32")", ones(4, "00"), reads<std::uint32_t>(ones(4, "00"))},
      {R"("u32")", ones(5, "00"), reads<std::uint32_t>(ones(5, "00"))},
      {R"("i32")", ones(5, "00"), reads<std::int32_t>(ones(5, "00"))},
      {R"("u64")", ones(9, "00"), reads<std::uint64_t>(ones(9, "00"))},
      {R"("u64")", ones(10, "00"), reads<std::uint64_t>(ones(10, "00"))},
      {R"("u64")", ones(9, "81 00"), reads<std::uint64_t>(ones(9, "81 00"))},  // a 10th byte with its high bit
      {R"("i64")", ones(9, "81 00"), reads<std::int64_t>(ones(9, "81 00"))},
      {R"("u128")", ones(18, "00"), reads<u128>(ones(18, "00"))},
      {R"("u128")", ones(19, "00"), reads<u128>(ones(19, "00"))},
      {R"("str")", ones(9, "00"), reads<std::string>(ones(9, "00"))},  // a count is a u64
      {R"("str")", ones(10, "00"), reads<std::string>(ones(10, "00"))},
      {R"({"named":"Variant3"})", ones(4, "00"), reads<Variant3>(ones(4, "00"))},
      {R"({"named":"Variant3"})", ones(5, "00"), reads<Variant3>(ones(5, "00"))},
      {R"({"res":["u32","str"]})", "80 00 05", reads<R>("80 00 05")},
  };
  Value table = Value::array();
  for (const auto& row : rows) {
    Value r = Value::object();
    r["codec"] = json(row.codec);
    r["hex"] = row.hex;
    table.push_back(std::move(r));
  }
  const Value results = call("codec_probe.js", "codecRows", table);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& dec = results.element(i).member("dec");
    // Only whether the bytes are read is compared here; the values of over-long varints are
    // checked in OverLongVarintsReadAsTheirValue.
    EXPECT_EQ(dec.find("ok") != nullptr, rows[i].native_reads) << rows[i].codec << " " << rows[i].hex << ": " << dec;
    if (!rows[i].native_reads) {
      // Where both refuse, the page must do so as bad data and not with some other error.
      EXPECT_EQ(dec.member("error").member("name"), Value("DecodeError")) << rows[i].hex;
    }
  }

  // The descriptor reader on both sides: a 19th byte with its high bit is too long.
  const auto api = descriptor_api();
  // These rows go through the descriptor codec, whose limit is the same for 64-bit and 128-bit
  // integers, unlike the fixed codecs tried above.
  Value dyn = Value::array();
  for (const std::string type : {R"("u64")", R"("i64")", R"("u128")"}) {
    // 19 bytes of 80 and a closing 00, 20 in all, so the 19th still says that more follows.
    const zu::Bytes bytes = from_hex(ones(19, "00"));
    bramble_native::dynwire::AnswerReader rd(bytes);
    // The desktop must refuse the bytes itself before the page is asked to do the same.
    EXPECT_FALSE(api.decode(json(type), rd).has_value()) << type;
    Value r = Value::object();
    r["desc"] = std::string(kDescriptor);
    r["type"] = type;
    r["hex"] = ones(19, "00");
    dyn.push_back(std::move(r));
  }
  const Value dyn_results = call("codec_probe.js", "dynRows", dyn);
  for (std::size_t i = 0; i < dyn_results.size(); ++i) {
    EXPECT_EQ(dyn_results.element(i).member("dec").member("error").member("name"), Value("DecodeError"))
        << dyn_results.element(i);
  }
}

}  // namespace
}  // namespace zu_net_web_test
