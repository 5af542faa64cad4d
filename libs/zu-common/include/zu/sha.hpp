#pragma once

#include <array>
#include <cstdint>

#include "zu/bytes.hpp"

namespace zu {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);

// Digest of several pieces read as one concatenated input.
Sha256Digest sha256(std::initializer_list<ByteView> pieces);

}  // namespace zu
