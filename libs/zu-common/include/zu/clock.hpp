#pragma once

#include <cstdint>

namespace zu {

// Wall-clock time since the Unix epoch; 0 when the clock reads before it.
std::uint64_t unix_ms();
std::uint64_t unix_s();

}  // namespace zu
