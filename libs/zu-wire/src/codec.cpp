/*
 * Holds the codec's error texts and the encoding and decoding of wide varints, floats, strings and
 * byte runs. The Writer methods append to one growing buffer, while the Reader methods advance a
 * position through a borrowed input. Reads check the remaining length before they touch the input,
 * and string and byte reads get that check from view. A failed read returns through fail with a
 * CodecError, which text and debug_name turn into words.
 */
#include "zu_wire/codec_io.hpp"

#include "zu/text.hpp"

namespace zu_wire::codec {

// The return after the switch covers a value outside the enumerators. blocking.cpp puts this
// wording into its decode errors.
std::string_view text(CodecError error) {
  switch (error) {
    case CodecError::EndOfInput: return "Hit the end of buffer, expected more data";
    case CodecError::BadVarint: return "Varint did not terminate within the length its type allows";
    case CodecError::BadBool: return "Found a bool that wasn't 0 or 1";
    case CodecError::BadUtf8: return "Tried to parse invalid utf-8";
    case CodecError::BadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case CodecError::BadValue: return "Deserialization error: value not allowed by the record's definition";
  }
  return "Deserialization error";
}

std::string_view debug_name(CodecError error) {
  switch (error) {
    case CodecError::EndOfInput: return "EndOfInput";
    case CodecError::BadVarint: return "BadVarint";
    case CodecError::BadBool: return "BadBool";
    case CodecError::BadUtf8: return "BadUtf8";
    case CodecError::BadOption: return "BadOption";
    case CodecError::BadValue: return "BadValue";
  }
  return "BadValue";
}

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02. The cast keeps only the low byte of v. A full 128-bit value takes 19 bytes.
void append_varint128(zu::Bytes& out, u128 v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Folds the sign into the lowest bit so that small negatives stay short: 0, -1, 1, -2 become 0, 1,
// 2, 3. The left shift is done unsigned because the top bit may be lost; v >> 127 is all ones for
// a negative v.
void Writer::zigzag128(i128 v) {
  varint128((static_cast<u128>(v) << 1) ^ static_cast<u128>(v >> 127));
}

// Shifting the bits out gives little-endian order on any host: 1.0 is written as 00 00 80 3F.
void Writer::f32(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

bool Reader::f32(float& v) {
  if (remaining() < 4) return fail(CodecError::EndOfInput);
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(in_[pos_ + i]) << (8 * i);
  pos_ += 4;
  std::memcpy(&v, &bits, sizeof v);
  return true;
}

bool Reader::f64(double& v) {
  if (remaining() < 8) return fail(CodecError::EndOfInput);
  std::uint64_t bits = 0;
  // Each byte is widened before the shift; as an int it could not be shifted by up to 56 bits.
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
  pos_ += 8;
  std::memcpy(&v, &bits, sizeof v);
  return true;
}

// n is compared in 64 bits before it is narrowed, so an oversized length is refused, not
// truncated. The view borrows the input and is valid only as long as those bytes are.
bool Reader::view(std::uint64_t n, zu::ByteView& out) {
  if (n > remaining()) return fail(CodecError::EndOfInput);
  out = in_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return true;
}

// s is assigned only after the UTF-8 check, so a failure leaves it unchanged, though the position
// may already have moved.
bool Reader::text(std::string& s) {
  std::uint64_t n;
  zu::ByteView b;
  if (!count(n) || !view(n, b)) return false;
  const std::string_view t = zu::as_text(b);
  if (!zu::is_valid_utf8(t)) return fail(CodecError::BadUtf8);
  s.assign(t);
  return true;
}

bool Reader::bytes(zu::Bytes& out) {
  std::uint64_t n;
  zu::ByteView b;
  if (!count(n) || !view(n, b)) return false;
  out.assign(b.begin(), b.end());
  return true;
}

bool Reader::raw(std::span<std::uint8_t> out) {
  zu::ByteView b;
  if (!view(out.size(), b)) return false;
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(out.data(), b.data(), b.size());
  return true;
}

}  // namespace zu_wire::codec
