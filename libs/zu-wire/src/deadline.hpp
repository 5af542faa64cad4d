#pragma once
// Deadlines of the clients: `limit` from now, saturating.

#include <chrono>

namespace zu_wire::detail {

// `limit` from now, or no limit (time_point::max) when that does not fit;
// a negative limit is now.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (limit < std::chrono::nanoseconds::zero()) return now;
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace zu_wire::detail
