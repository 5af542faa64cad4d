/*
 * Turns spaced hex into bytes for test input, and bytes back into the same form for reading.
 */
#pragma once
// Byte vectors written as spaced hex in tests: hex("01 AC 02").

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zu/hex.hpp"

namespace zu_wire_test {

inline zu::Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  auto bytes = zu::hex_decode(compact);
  // The check is non-fatal: text that does not decode fails the test, yet the caller goes on with
  // an empty vector.
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(zu::Bytes{});
}

inline std::string spaced(zu::ByteView bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += zu::hex_encode(bytes.subspan(i, 1));
  }
  return out;
}

}  // namespace zu_wire_test
