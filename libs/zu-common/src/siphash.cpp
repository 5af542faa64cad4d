/*
 * Computes SipHash over input that may arrive in pieces. write packs bytes into a 64-bit tail and
 * compresses each full word, so how the input is split does not change the result. finish pads and
 * mixes a copy of the state, and the two free functions run the whole sequence with fixed round
 * counts.
 */
#include "zu/siphash.hpp"

namespace zu {
namespace {

// b must lie between 1 and 63: a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHasher::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::write(ByteView bytes) {
  for (std::uint8_t b : bytes) {
    // The first byte goes lowest, whatever the host's byte order.
    tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  length_ += bytes.size();
}

// Bytes are taken by shifting, so the hash is the same on big-endian hosts.
void SipHasher::write_u64_le(std::uint64_t v) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(bytes);
}

std::uint64_t SipHasher::finish() const {
  // Working on a copy leaves the hasher usable: more can be written and finish called again.
  SipHasher s = *this;
  // The tail holds at most seven bytes, leaving the top byte free for the length modulo 256. After
  // 10 bytes, two sit in the low 16 bits and the top byte is 0x0A.
  const std::uint64_t last = s.tail_ | ((s.length_ & 0xFF) << 56);
  s.compress(last);
  s.v2_ ^= 0xFF;
  for (int i = 0; i < s.d_rounds_; ++i) round(s.v0_, s.v1_, s.v2_, s.v3_);
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data) {
  SipHasher h(1, 3, k0, k1);
  h.write(data);
  return h.finish();
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, ByteView data) {
  SipHasher h(2, 4, k0, k1);
  h.write(data);
  return h.finish();
}

}  // namespace zu
