/*
 * Converts bytes to lowercase hex and back, accepting either case when decoding. Both decoders
 * check the length first and then share decode_pairs, which relies on that check and on an output
 * of half the text's size. Failures come back as a HexError, whose message method turns the kind,
 * character and position into text.
 */
#include "zu/hex.hpp"

#include "zu/text.hpp"

namespace zu {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so it cannot be confused with a digit's value of 0 to 15.
  return -1;
}

// Decodes text (even length, already checked) into out.
Expected<void, HexError> decode_pairs(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto hi_c = static_cast<unsigned char>(text[i]);
    auto lo_c = static_cast<unsigned char>(text[i + 1]);
    int hi = digit_value(hi_c);
    // The high digit is checked before the low one, so the leftmost bad character is reported:
    // "0g" fails at position 1.
    if (hi < 0) return unexpected(HexError{HexError::Kind::InvalidCharacter, hi_c, i});
    int lo = digit_value(lo_c);
    if (lo < 0) return unexpected(HexError{HexError::Kind::InvalidCharacter, lo_c, i + 1});
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace

std::string HexError::message() const {
  switch (kind) {
    case Kind::OddLength:
      return "Odd number of digits";
    case Kind::InvalidLength:
      return "Invalid string length";
    case Kind::InvalidCharacter:
      return "Invalid character " + char_literal(character) + " at position " +
             std::to_string(position);
  }
  return {};
}

std::string hex_encode(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first: 0xAF becomes 'a', then 'f'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

Expected<Bytes, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return unexpected(HexError{HexError::Kind::OddLength});
  Bytes out(text.size() / 2);
  auto r = decode_pairs(text, out.data());
  if (!r) return unexpected(r.error());
  return out;
}

// The text must fill out exactly. A bad character stops the decoding midway, leaving earlier bytes
// written: "1fzz" stores 0x1f, then fails at position 2.
Expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) return unexpected(HexError{HexError::Kind::OddLength});
  if (text.size() / 2 != out.size()) return unexpected(HexError{HexError::Kind::InvalidLength});
  return decode_pairs(text, out.data());
}

}  // namespace zu
