/*
 * Checks SipHash with selectable round counts, comparing one-shot hashes of counting bytes and
 * short text with fixed values, then a hash fed in pieces with the one-shot result.
 */
#include "zu/siphash.hpp"

#include <numeric>

#include <gtest/gtest.h>

namespace {

zu::Bytes counting(std::size_t n) {
  zu::Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, zu::ByteView data) {
  zu::SipHasher h(c, d, k0, k1);
  h.write(data);
  return h.finish();
}

// The reference SipHash-2-4 outputs for the key 00 01 .. 0f and the
// messages 00 01 .. (n-1).
TEST(CommonSipHash, TwoFourReferenceVectors) {
  // The key bytes are read as two little-endian words, so 00 to 07 become 0x0706050403020100.
  const std::uint64_t k0 = 0x0706050403020100ull;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ull;
  EXPECT_EQ(siphash(2, 4, k0, k1, counting(0)), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(siphash(2, 4, k0, k1, counting(1)), 0x74f839c593dc67fdull);
  EXPECT_EQ(siphash(2, 4, k0, k1, counting(2)), 0x0d6c8009d9a94f5aull);
  EXPECT_EQ(siphash(2, 4, k0, k1, counting(3)), 0x85676696d7fb7e2dull);
  // Fifteen bytes make one full eight-byte word and the longest possible tail, seven bytes.
  EXPECT_EQ(siphash(2, 4, k0, k1, counting(15)), 0xa129ca6149be45e5ull);
}

TEST(CommonSipHash, OneThreeZeroKey) {
  EXPECT_EQ(siphash(1, 3, 0, 0, zu::as_bytes("abc")), 0xc03bc3a0042630f2ull);
  EXPECT_EQ(siphash(1, 3, 0, 0, counting(15)), 0xf30eb725bb91c9eaull);
  EXPECT_EQ(siphash(1, 3, 0, 0, counting(64)), 0x75e05fd5bbc870c6ull);
}

TEST(CommonSipHash, PiecesHashLikeTheWhole) {
  const zu::Bytes all = counting(29);
  zu::SipHasher h(1, 3, 0, 0);
  // The cuts fall at offsets 3 and 14, neither a multiple of eight, so the hasher must carry a
  // partial word from one write to the next.
  h.write(zu::ByteView(all).subspan(0, 3));
  h.write(zu::ByteView(all).subspan(3, 11));
  h.write(zu::ByteView(all).subspan(14));
  EXPECT_EQ(h.finish(), siphash(1, 3, 0, 0, all));
}

}  // namespace
