#include "zu_iam/nodeauth/nonce.hpp"

#include <chrono>
#include <random>

#include "zu/random.hpp"

namespace zu_iam::nodeauth {

std::uint64_t initial_nonce() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const std::uint64_t clock = us < 0 ? 0 : static_cast<std::uint64_t>(us);
  // The system source has not failed on any supported system; should it,
  // the library's own device still differs between runs.
  std::uint64_t random = zu::random_u64().value_or(0);
  if (random == 0) random = std::random_device{}();
  return clock ^ (random << 32);
}

}  // namespace zu_iam::nodeauth
