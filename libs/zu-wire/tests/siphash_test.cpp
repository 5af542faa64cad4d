/*
 * Checks the two SipHash variants, 2-4 and 1-3, against fixed results and against OpenSSL. The
 * fixed vectors hash bytes counting up from zero under one key, and one more case hashes a 24-byte
 * input laid out like that of the session number. The comparison then runs both variants over many
 * lengths with a new key each time. Keys and results are 64-bit numbers here but bytes in OpenSSL,
 * so the helper converts them in little-endian order.
 */
#include "zu_wire/siphash.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <numeric>
#include <optional>

namespace zu_wire {
namespace {

// Read as little-endian: byte 00 is the lowest of the first half and byte 08 the lowest of the
// second.
constexpr std::uint64_t kK0 = 0x0706050403020100ull;  // key bytes 00..0f
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ull;

zu::Bytes counting(std::size_t n) {
  zu::Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

TEST(WireSipHash, PublishedTwoFourVectors) {
  EXPECT_EQ(siphash24(kK0, kK1, counting(0)), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(siphash24(kK0, kK1, counting(1)), 0x74f839c593dc67fdull);
  EXPECT_EQ(siphash24(kK0, kK1, counting(15)), 0xa129ca6149be45e5ull);
}

// Computed by a separate implementation that agrees with the published 2-4
// vectors and with a language runtime's built-in SipHash-1-3 string hash.
TEST(WireSipHash, OneThreeVectors) {
  // The lengths sit around the 8-byte word limit: 7, 8 and 9 give a tail only, one full word, and
  // a word plus one byte. 63 is seven words with the longest possible tail of 7.
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, 0xabac0158050fc4dcull},  {1, 0xc9f49bf37d57ca93ull},  {7, 0xd3927d989bb11140ull},
      {8, 0x369095118d299a8eull},  {9, 0x25a48eb36c063de4ull},  {15, 0xd320d86d2a519956ull},
      {16, 0xcc4fdd1a7d908b66ull}, {24, 0xf464aeb267349c8cull}, {63, 0x9d199062b7bbb3a8ull},
  };
  for (const auto& [n, want] : vectors) EXPECT_EQ(siphash13(kK0, kK1, counting(n)), want) << n;

  // The session number's input: counter 5, then nanoseconds as 16 bytes.
  zu::Bytes input(24, 0);
  // The counter fills bytes 0 to 7 in little-endian order; 5 fits in the first, and the others are
  // already zero.
  input[0] = 5;
  // The loop shifts by up to 120 bits, which is undefined for a 64-bit type, hence the 128-bit
  // one.
  const unsigned __int128 nanos = 1700000000123456789ull;
  for (int i = 0; i < 16; ++i) input[8 + i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  EXPECT_EQ(siphash13(1, 2, input), 0x999ebe3017559564ull);
}

// The library's SipHash MAC with the given round counts, 8-byte output.
std::optional<std::uint64_t> openssl_siphash(unsigned c, unsigned d, std::uint64_t k0, std::uint64_t k1,
                                             zu::ByteView data) {
  std::uint8_t key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint8_t>(k0 >> (8 * i));
    key[8 + i] = static_cast<std::uint8_t>(k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) return std::nullopt;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned size = 8;
  // The entries hold pointers to size, c and d, so these must stay alive until EVP_MAC_init has
  // read them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
      OSSL_PARAM_construct_end(),
  };
  std::uint8_t out[8];
  std::size_t out_len = 0;
  // The chain stops at the first failure but does not return, so both frees below run in either
  // case. A null context is caught first, and freeing null does nothing.
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                  EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(out[i]) << (8 * i);
  return v;
}

TEST(WireSipHash, AgreesWithOpenSslAcrossLengthsAndKeys) {
  std::uint64_t k0 = 0x9e3779b97f4a7c15ull, k1 = 0xbf58476d1ce4e5b9ull;
  // Lengths 0 to 70 cover each tail length from 0 to 7 several times, with up to eight full words
  // before it.
  for (std::size_t n = 0; n <= 70; ++n) {
    zu::Bytes data(n);
    // The content depends on the length as well; for n = 3 the bytes are 3, 134 and 9, the last
    // being 265 cut to 8 bits.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + n);
    auto two_four = openssl_siphash(2, 4, k0, k1, data);
    ASSERT_TRUE(two_four.has_value());
    EXPECT_EQ(siphash24(k0, k1, data), *two_four) << n;
    auto one_three = openssl_siphash(1, 3, k0, k1, data);
    ASSERT_TRUE(one_three.has_value());
    EXPECT_NE(*one_three, *two_four);  // the round counts were honoured
    EXPECT_EQ(siphash13(k0, k1, data), *one_three) << n;
    // The new k0 feeds into k1, so the order of these two lines matters for the key sequence.
    // Unsigned overflow wraps, so the keys are the same on each run and a failing n can be
    // repeated.
    k0 = k0 * 6364136223846793005ull + 1;
    k1 ^= k0 >> 7;
  }
}

}  // namespace
}  // namespace zu_wire
