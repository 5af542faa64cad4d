#pragma once
// SipHash with 64-bit output. Session numbers use the 1-3 variant (one
// compression round, three finalisation rounds); 2-4 is here to check the
// shared code against its published vectors.

#include <cstdint>

#include "zu/bytes.hpp"

namespace zu_wire {

// k0, k1: the 128-bit key as two little-endian halves (key bytes 0..7, 8..15).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, zu::ByteView data);
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, zu::ByteView data);

}  // namespace zu_wire
