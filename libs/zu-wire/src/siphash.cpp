/*
 * Forwards both SipHash variants unchanged to zu's implementation, so results here equal those of
 * zu itself.
 */
#include "zu_wire/siphash.hpp"

#include "zu/siphash.hpp"

namespace zu_wire {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, zu::ByteView data) { return zu::siphash13(k0, k1, data); }

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, zu::ByteView data) { return zu::siphash24(k0, k1, data); }

}  // namespace zu_wire
