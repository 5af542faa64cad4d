/*
 * Describes a link's state in one line, computes the pause before a reconnect attempt, and reads
 * the wall clock in milliseconds.
 */
#include "zu_wire/link.hpp"

#include <algorithm>

namespace zu_wire::link {

std::string LinkState::line() const {
  switch (value.index()) {
    case 0: return "idle";
    case 1: return "finding the cell";
    case 2: return "live";
    case 3: return "live, nothing for " + std::to_string(std::get<Stale>(value).quiet_ms / 1000) + " s";
    case 4: {
      const auto& r = std::get<Reconnecting>(value);
      // Rounds up, so 1,500 ms shows as 2 s and a short wait never shows as 0 s. The quiet time
      // above rounds down instead.
      const std::uint64_t secs = r.wait_ms / 1000 + (r.wait_ms % 1000 != 0 ? 1 : 0);
      return "reconnecting in " + std::to_string(secs) + " s (try " + std::to_string(r.attempt) + "): " + r.why;
    }
    case 5: return "refused: " + std::get<Refused>(value).why;
    default: return "failed: " + std::get<Failed>(value).why;
  }
}

std::chrono::milliseconds LinkCfg::wait(std::uint32_t attempt) const {
  // Attempts 0 and 1 both wait `first`, and each later one doubles it: 250 ms becomes 2,000 ms at
  // attempt 4. The cap keeps the shift in range.
  const std::uint32_t k = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 20);
  using Rep = std::chrono::milliseconds::rep;
  Rep product;
  // A product too large for the type counts as longer than `longest`.
  if (__builtin_mul_overflow(first.count(), Rep{1} << k, &product) || product > longest.count()) return longest;
  return std::chrono::milliseconds(product);
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace zu_wire::link
