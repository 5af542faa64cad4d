#pragma once
// Where a node-signed grant's nonce counter starts. Revocation is keyed by
// (issuer, nonce), so a nonce that comes back in a later run would make one
// revocation hit two grants.

#include <cstdint>

namespace zu_iam::nodeauth {

// The clock in Unix microseconds, its upper 32 bits mixed with 32 random
// bits: a restart within the same second starts elsewhere thanks to the
// clock, and a clock set back meets an earlier run's range only when the 32
// random bits match as well.
std::uint64_t initial_nonce();

}  // namespace zu_iam::nodeauth
