/*
 * Reads the wall clock as Unix time, which can jump whenever the system clock is set.
 */
#include "zu/clock.hpp"

#include <chrono>

namespace zu {

std::uint64_t unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before 1970 gives 0; casting the negative count would give a huge number.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t unix_s() { return unix_ms() / 1000; }

}  // namespace zu
