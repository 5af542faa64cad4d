/*
 * Builds repeatable inputs for the tests: identities from a seed of one repeated byte, and caveats
 * with only the time bounds set.
 */
#pragma once

#include <string>
#include <vector>

#include "zu_cap/capability.hpp"
#include "zu_identity/identity.hpp"

namespace zu_cap_test {

inline zu_identity::Identity identity(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return zu_identity::Identity::from_secret_bytes(seed);
}

inline zu_cap::Caveats window(std::uint64_t from, std::uint64_t until) {
  zu_cap::Caveats c;
  c.not_before = from;
  c.not_after = until;
  return c;
}

}  // namespace zu_cap_test
