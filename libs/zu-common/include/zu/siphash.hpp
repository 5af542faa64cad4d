#pragma once
// SipHash with c compression and d finalisation rounds over a 128-bit key,
// 64-bit output. The wire's session numbers and the mesh's message ids use
// the 1-3 variant; 2-4 is the published reference.

#include <cstdint>

#include "zu/bytes.hpp"

namespace zu {

class SipHasher {
 public:
  // k0, k1: the key as two little-endian halves (key bytes 0..7, 8..15).
  SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1);

  void write(ByteView bytes);
  void write_u8(std::uint8_t b) { write(ByteView(&b, 1)); }
  void write_u64_le(std::uint64_t v);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  int c_rounds_;
  int d_rounds_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  int tail_len_ = 0;
  std::uint64_t length_ = 0;
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data);
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, ByteView data);

}  // namespace zu
