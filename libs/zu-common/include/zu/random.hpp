#pragma once

#include <cstdint>
#include <span>

#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu {

// Fills `out` from the system's cryptographic random source.
Expected<void, Error> random_bytes(std::span<std::uint8_t> out);

Expected<std::uint64_t, Error> random_u64();

}  // namespace zu
