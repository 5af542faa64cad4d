#include "zu_wire/siphash.hpp"

namespace zu_wire {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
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
};

template <int kCompress, int kFinal>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, zu::ByteView data) {
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  const auto compress = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < kCompress; ++i) s.round();
    s.v0 ^= m;
  };

  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(data[i + k]) << (8 * k);
    compress(m);
  }
  // The last block carries the length's low byte on top of the leftover bytes.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t k = 0; k < n % 8; ++k) last |= static_cast<std::uint64_t>(data[whole + k]) << (8 * k);
  compress(last);

  s.v2 ^= 0xFF;
  for (int i = 0; i < kFinal; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, zu::ByteView data) {
  return siphash<1, 3>(k0, k1, data);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, zu::ByteView data) {
  return siphash<2, 4>(k0, k1, data);
}

}  // namespace zu_wire
