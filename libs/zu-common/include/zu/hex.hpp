#pragma once
// Lower-case hexadecimal text, two digits per byte, high digit first.
// Decoding accepts either case; its failures read as the identity program's
// records quote them ("Odd number of digits", "Invalid character 'x' at
// position 3", "Invalid string length").

#include <string>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"

namespace zu {

struct HexError {
  enum class Kind { OddLength, InvalidCharacter, InvalidLength };
  Kind kind;
  unsigned char character = 0;  // InvalidCharacter: the offending byte
  std::size_t position = 0;     // InvalidCharacter: zero-based index in the text

  std::string message() const;
};

// A hexadecimal digit of either case.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string hex_encode(ByteView bytes);

Expected<Bytes, HexError> hex_decode(std::string_view text);

// Decodes exactly out.size() bytes; any other digit count is InvalidLength
// (an odd count is OddLength first).
Expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace zu
