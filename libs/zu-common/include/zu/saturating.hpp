#pragma once
// Sums and products of unsigned counts (times, lifetimes, sizes) that stop at
// the largest value instead of wrapping round to a small one.

#include <cstdint>
#include <limits>

namespace zu {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max()
                                                                      : a * b;
}

}  // namespace zu
