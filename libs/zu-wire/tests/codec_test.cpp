/*
 * Pins the wire format byte by byte and the error given for each kind of malformed input. Most
 * tests go through two helpers: one encodes a value, compares it with literal hex and decodes it
 * again, the other decodes bad hex and compares the error. Records take part by listing their
 * member pointers in wire_fields, whose order is the order on the wire. Later tests cover hostile
 * counts, deep nesting, and direct use of Writer and Reader.
 */
#include "zu_wire/codec.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "hex_bytes.hpp"

namespace zu_wire::codec {
namespace {

using zu_wire_test::hex;

// Comparing with literal hex as well as decoding back matters: if enc and dec shared the same
// mistake, a round trip alone would still pass. T needs operator== for the last check.
template <class T>
void expect_round_trip(const T& value, std::string_view expected_hex) {
  const zu::Bytes bytes = enc(value);
  EXPECT_EQ(bytes, hex(expected_hex));
  auto back = dec<T>(bytes);
  ASSERT_TRUE(back.has_value()) << debug_name(back.error());
  EXPECT_EQ(*back, value);
}

// The input must break the decoding itself; bytes left over after a complete value are no error
// for dec.
template <class T>
void expect_fails(std::string_view input_hex, CodecError expected) {
  auto r = dec<T>(hex(input_hex));
  ASSERT_FALSE(r.has_value()) << input_hex;
  EXPECT_EQ(r.error(), expected) << input_hex << " gave " << debug_name(r.error());
}

// Seven bits per byte, lowest group first, with the top bit set while more follow. 300 is 10
// 0101100 in binary: the low group 2C gains the top bit and becomes AC, then 02 remains.
TEST(WireCodec, UnsignedVarints) {
  expect_round_trip<std::uint32_t>(0, "00");
  expect_round_trip<std::uint32_t>(127, "7F");
  expect_round_trip<std::uint32_t>(128, "80 01");
  expect_round_trip<std::uint32_t>(300, "AC 02");
  expect_round_trip<std::uint32_t>(16384, "80 80 01");
  expect_round_trip<std::uint32_t>(0xFFFFFFFF, "FF FF FF FF 0F");
  expect_round_trip<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01");
  expect_round_trip<std::uint16_t>(0xFFFF, "FF FF 03");
  expect_round_trip<u128>(~u128{0}, "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 03");
}

// Zigzag maps n to 2n and a negative n to -2n - 1, so small magnitudes stay short. -65 becomes
// 129, written 81 01, and the minimum of a width becomes its largest unsigned value.
TEST(WireCodec, SignedVarintsUseZigzag) {
  expect_round_trip<std::int32_t>(0, "00");
  expect_round_trip<std::int32_t>(-1, "01");
  expect_round_trip<std::int32_t>(1, "02");
  expect_round_trip<std::int32_t>(-64, "7F");
  expect_round_trip<std::int32_t>(64, "80 01");
  expect_round_trip<std::int32_t>(-65, "81 01");
  expect_round_trip<std::int16_t>(std::numeric_limits<std::int16_t>::min(), "FF FF 03");
  expect_round_trip<std::int32_t>(std::numeric_limits<std::int32_t>::min(), "FF FF FF FF 0F");
  expect_round_trip<std::int64_t>(std::numeric_limits<std::int64_t>::min(), "FF FF FF FF FF FF FF FF FF 01");
  expect_round_trip<std::int64_t>(std::numeric_limits<std::int64_t>::max(), "FE FF FF FF FF FF FF FF FF 01");
  expect_round_trip<i128>(-1, "01");
  expect_round_trip<i128>(static_cast<i128>(~u128{0} >> 1), "FE FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 03");
}

// Eight-bit types bypass both varint and zigzag: 200 would otherwise take two bytes, C8 01, and -1
// would be 01.
TEST(WireCodec, EightBitValuesAreOneRawByte) {
  expect_round_trip<std::uint8_t>(200, "C8");
  expect_round_trip<std::int8_t>(-1, "FF");
  expect_round_trip<std::uint8_t>(0x80, "80");
}

TEST(WireCodec, VarintLimitsPerWidth) {
  // The last allowed byte may carry only the bits left of the width.
  expect_fails<std::uint32_t>("FF FF FF FF 10", CodecError::BadVarint);
  // Nine bytes carry 63 bits, so the tenth may add a single bit. Likewise 16 bits leave two for
  // the third byte, and 128 bits leave two for the nineteenth.
  expect_fails<std::uint64_t>("FF FF FF FF FF FF FF FF FF 02", CodecError::BadVarint);
  expect_fails<std::uint16_t>("FF FF 04", CodecError::BadVarint);
  expect_fails<u128>("FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 04", CodecError::BadVarint);
  // Six bytes for a 32-bit value fail at the fifth, even with more input.
  expect_fails<std::uint32_t>("80 80 80 80 80 00", CodecError::BadVarint);
  // The fifth byte still asks for more, which no 32-bit value allows, so this is a bad varint
  // although the input also ends here.
  expect_fails<std::uint32_t>("80 80 80 80 80", CodecError::BadVarint);
  // Input ending inside a varint is the end of input, not a bad varint.
  expect_fails<std::uint32_t>("80 80", CodecError::EndOfInput);
  expect_fails<std::uint64_t>("", CodecError::EndOfInput);
}

// Decoding is therefore not one-to-one: 80 00 and 00 both read as 0, but encoding gives only 00.
// That is why these inputs cannot go through expect_round_trip.
TEST(WireCodec, OverlongVarintsInsideTheLimitAreAccepted) {
  for (auto* input : {"80 00", "80 80 00", "80 80 80 80 00"}) {
    auto r = dec<std::uint32_t>(hex(input));
    ASSERT_TRUE(r.has_value()) << input;
    EXPECT_EQ(*r, 0u);
  }
  EXPECT_EQ(dec<std::uint16_t>(hex("80 00")).value(), 0u);
  EXPECT_EQ(dec<std::uint64_t>(hex("80 00")).value(), 0u);
  EXPECT_EQ(dec<u128>(hex("80 00")).value(), u128{0});
}

TEST(WireCodec, TextAndBytes) {
  expect_round_trip<std::string>("", "00");
  expect_round_trip<std::string>("abc", "03 61 62 63");
  expect_round_trip<zu::Bytes>(zu::Bytes{1, 2, 3}, "03 01 02 03");
  expect_fails<std::string>("0A 61 62 63", CodecError::EndOfInput);
  // C3 opens a two-byte UTF-8 sequence and 28 is no continuation byte. The length prefix counts
  // bytes, not characters.
  expect_fails<std::string>("02 C3 28", CodecError::BadUtf8);
  expect_fails<std::string>("01 FF", CodecError::BadUtf8);
  expect_fails<zu::Bytes>("05 01 02", CodecError::EndOfInput);
  // A byte string and a sequence of u8 read the same bytes.
  EXPECT_EQ(enc(std::vector<std::uint8_t>{7, 8}), enc(zu::Bytes{7, 8}));
}

TEST(WireCodec, BooleansAndOptions) {
  expect_round_trip(true, "01");
  expect_round_trip(false, "00");
  expect_fails<bool>("02", CodecError::BadBool);
  expect_round_trip(std::optional<std::uint8_t>{}, "00");
  expect_round_trip(std::optional<std::uint8_t>{5}, "01 05");
  // The presence byte is as strict as a bool but reports its own error.
  expect_fails<std::optional<std::uint8_t>>("02 05", CodecError::BadOption);
  expect_fails<std::optional<std::uint8_t>>("01", CodecError::EndOfInput);
}

// Floats are fixed-width IEEE 754 bits, low byte first: 1.0f is 3F800000, hence 00 00 80 3F.
TEST(WireCodec, Floats) {
  expect_round_trip(1.0f, "00 00 80 3F");
  expect_round_trip(-2.5, "00 00 00 00 00 00 04 C0");
  expect_fails<double>("00 00 00", CodecError::EndOfInput);
}

// Fields are written back to back without names or a count, so reordering wire_fields changes the
// format.
struct Inner {
  std::uint32_t a = 0;
  std::string b;
  static constexpr auto wire_fields() { return std::tuple{&Inner::a, &Inner::b}; }
  bool operator==(const Inner&) const = default;
};

struct Empty {
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const Empty&) const = default;
};

struct Wrapper {
  std::uint64_t only = 0;
  static constexpr auto wire_fields() { return std::tuple{&Wrapper::only}; }
  bool operator==(const Wrapper&) const = default;
};

// The index of the held alternative goes first, then that alternative's fields. Moving A, B or C
// within the variant would renumber them on the wire.
struct Variant3 {
  struct A {
    static constexpr auto wire_fields() { return std::tuple{}; }
    bool operator==(const A&) const = default;
  };
  struct B {
    std::string text;
    static constexpr auto wire_fields() { return std::tuple{&B::text}; }
    bool operator==(const B&) const = default;
  };
  struct C {
    std::uint8_t x = 0;
    bool y = false;
    static constexpr auto wire_fields() { return std::tuple{&C::x, &C::y}; }
    bool operator==(const C&) const = default;
  };
  std::variant<A, B, C> value;
  static constexpr auto wire_fields() { return std::tuple{&Variant3::value}; }
  bool operator==(const Variant3&) const = default;
};

enum class Color : std::uint32_t { Red, Green, Blue };
// Must grow with the enumerators: with 3, Blue (2) is the last value accepted and 3 gives
// BadValue.
constexpr std::uint32_t wire_enum_size(Color) { return 3; }

// A fixed array has no count because its type states the length, whereas a vector has one. A map
// is a count followed by key and value pairs: 02, then 01 61 01 for "a" to 1, then 01 62 02 for
// "b" to 2.
TEST(WireCodec, StructuresTuplesAndArrays) {
  expect_round_trip(Inner{300, "hi"}, "AC 02 02 68 69");
  expect_round_trip(Empty{}, "");
  expect_round_trip(Wrapper{1}, "01");
  expect_round_trip(std::tuple<std::uint8_t, std::uint32_t>{1, 128}, "01 80 01");
  expect_round_trip(std::array<std::uint8_t, 4>{1, 2, 3, 4}, "01 02 03 04");
  expect_round_trip(std::array<std::uint32_t, 2>{1, 300}, "01 AC 02");
  expect_round_trip(std::vector<std::uint32_t>{1, 300}, "02 01 AC 02");
  expect_round_trip(std::map<std::string, std::uint8_t>{{"a", 1}, {"b", 2}}, "02 01 61 01 01 62 02");
  expect_round_trip(std::monostate{}, "");
}

TEST(WireCodec, EnumerationsAndResults) {
  expect_round_trip(Variant3{Variant3::A{}}, "00");
  expect_round_trip(Variant3{Variant3::B{"x"}}, "01 01 78");
  expect_round_trip(Variant3{Variant3::C{7, true}}, "02 07 01");
  expect_fails<Variant3>("03", CodecError::BadValue);
  expect_round_trip(Color::Blue, "02");
  expect_fails<Color>("03", CodecError::BadValue);

  using R = zu::Expected<std::uint32_t, std::string>;
  EXPECT_EQ(enc(R(5u)), hex("00 05"));
  EXPECT_EQ(enc(R(zu::unexpected(std::string("no")))), hex("01 02 6E 6F"));
  auto ok = dec<R>(hex("00 05"));
  // Two layers: the outer result says whether decoding worked, the inner one is the decoded value
  // or error. The outer check has to come first, since it guards the access to the inner.
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ(**ok, 5u);
  auto err = dec<R>(hex("01 02 6E 6F"));
  ASSERT_TRUE(err.has_value() && !err->has_value());
  EXPECT_EQ(err->error(), "no");
  expect_fails<R>("02", CodecError::BadValue);
  expect_fails<R>("00", CodecError::EndOfInput);
}

TEST(WireCodec, EmptyInputFailsForEveryNonEmptyRecord) {
  expect_fails<Inner>("", CodecError::EndOfInput);
  expect_fails<Variant3>("", CodecError::EndOfInput);
  expect_fails<std::vector<std::uint32_t>>("", CodecError::EndOfInput);
  // A record without fields needs no bytes, so empty input is a complete value.
  EXPECT_TRUE(dec<Empty>({}).has_value());
}

// The record ends after five bytes. dec drops EE FF silently, so a caller who must notice extra
// input needs dec_prefix and its rest.
TEST(WireCodec, DecIgnoresTrailingBytesAndDecPrefixReturnsThem) {
  const zu::Bytes input = hex("AC 02 02 68 69 EE FF");
  auto whole = dec<Inner>(input);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, (Inner{300, "hi"}));
  auto prefix = dec_prefix<Inner>(input);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->value, (Inner{300, "hi"}));
  EXPECT_EQ(zu::Bytes(prefix->rest.begin(), prefix->rest.end()), hex("EE FF"));
}

TEST(WireCodec, FalseCountsNeitherAllocateNorSpin) {
  // A count near 2^64 with nothing behind it ends at the input's end.
  expect_fails<std::vector<std::uint64_t>>("FF FF FF FF FF FF FF FF FF 01", CodecError::EndOfInput);
  // The count claims 2^32 - 1 strings, but the one byte left is a single empty string; the second
  // element meets the end.
  expect_fails<std::vector<std::string>>("FF FF FF FF 0F 00", CodecError::EndOfInput);
  expect_fails<zu::Bytes>("FF FF FF FF FF FF FF FF FF 01", CodecError::EndOfInput);
  expect_fails<std::map<std::uint32_t, std::uint32_t>>("FF FF FF 7F 01 02", CodecError::EndOfInput);
  // Elements that take no bytes are bounded by a budget, not by the input.
  expect_fails<std::vector<std::monostate>>("FF FF FF FF FF FF FF FF FF 01", CodecError::BadValue);
  // The budget still lets modest counts through: three elements from one byte.
  EXPECT_EQ(dec<std::vector<std::monostate>>(hex("03")).value().size(), 3u);
}

// Each level costs one byte, its child count, so a short input can ask for very deep recursion.
struct Tree {
  std::vector<Tree> kids;
  static constexpr auto wire_fields() { return std::tuple{&Tree::kids}; }
};

TEST(WireCodec, NestingIsBounded) {
  // One child at each of kMaxDepth - 1 levels, then a leaf without children: kMaxDepth nested
  // trees, which must still decode.
  zu::Bytes shallow(Reader::kMaxDepth - 1, 0x01);
  shallow.push_back(0x00);
  EXPECT_TRUE(dec<Tree>(shallow).has_value());

  zu::Bytes deep(100000, 0x01);  // each level: one child
  auto r = dec<Tree>(deep);
  ASSERT_FALSE(r.has_value());
  // Reading on to the end would give EndOfInput, so BadValue shows that the depth limit stopped it
  // first.
  EXPECT_EQ(r.error(), CodecError::BadValue);
}

TEST(WireCodec, ErrorTexts) {
  EXPECT_EQ(text(CodecError::EndOfInput), "Hit the end of buffer, expected more data");
  EXPECT_EQ(text(CodecError::BadBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(text(CodecError::BadUtf8), "Tried to parse invalid utf-8");
  EXPECT_EQ(debug_name(CodecError::EndOfInput), "EndOfInput");
  EXPECT_EQ(debug_name(CodecError::BadValue), "BadValue");
  for (auto e : {CodecError::BadVarint, CodecError::BadOption, CodecError::BadValue}) {
    EXPECT_FALSE(text(e).empty());
  }
}

// raw writes no length, so the reader must already know the size, here from the array's type.
// bytes does write one. Nothing on the wire tells the parts apart, so they must be read in the
// order they were written.
TEST(WireCodec, WriterAndReaderComposeHandMadeLayouts) {
  Writer w;
  w.raw(std::array<std::uint8_t, 3>{9, 8, 7});
  w.varint(1ull << 40);
  w.bytes(zu::Bytes{0xAA});
  // take is called on an rvalue and w is not used afterwards.
  const zu::Bytes bytes = std::move(w).take();

  Reader r(bytes);
  std::array<std::uint8_t, 3> fixed{};
  std::uint64_t big = 0;
  zu::Bytes blob;
  ASSERT_TRUE(r.raw(fixed) && r.varint(big) && r.bytes(blob));
  EXPECT_EQ(fixed, (std::array<std::uint8_t, 3>{9, 8, 7}));
  EXPECT_EQ(big, 1ull << 40);
  EXPECT_EQ(blob, zu::Bytes{0xAA});
  EXPECT_EQ(r.remaining(), 0u);
}

// Varints appended to a buffer of one's own are the record layer's varints.
TEST(WireCodec, AppendedVarintsAfterWhatTheBufferHolds) {
  const std::pair<u128, std::string_view> cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffffff01"},
      {~u128{0}, "ffffffffffffffffffffffffffffffffffff03"},
  };
  for (const auto& [value, bytes] : cases) {
    // The byte already in the buffer must survive, which shows that the function appends rather
    // than overwrites.
    zu::Bytes out{0xEE};
    append_varint128(out, value);
    EXPECT_EQ(out, hex("ee" + std::string(bytes))) << bytes;
    // Values that fit 64 bits must give the same bytes through the narrower function. The all-ones
    // u128 is left out, as the cast would cut it.
    if (value <= std::numeric_limits<std::uint64_t>::max()) {
      zu::Bytes narrow{0xEE};
      append_varint(narrow, static_cast<std::uint64_t>(value));
      EXPECT_EQ(narrow, out) << bytes;
    }
    // Skips the EE, which is not part of the varint.
    Reader r(zu::ByteView(out).subspan(1));
    u128 back = 0;
    ASSERT_TRUE(r.varint(back)) << bytes;
    EXPECT_TRUE(back == value) << bytes;
  }
}

}  // namespace
}  // namespace zu_wire::codec
