#pragma once
// The time limits of one dynamic cell call: those of each attempt at one
// address (raw_call.hpp) and those of the whole search over the addresses
// (cell_call.hpp). Every limit of an attempt is cut to what is left of the
// search.

#include <chrono>
#include <cstddef>

namespace bramble_native::dynwire {

using Clock = std::chrono::steady_clock;

struct Limits {
  std::chrono::milliseconds connect{2000};  // a host name's lookup included
  std::chrono::milliseconds hello{10000};
  std::chrono::milliseconds hello_spawn{15000};  // a cell may have to be started first
  std::chrono::milliseconds answer{30000};
  // The whole search of one cell call, every attempt and the lookup
  // included: each of their limits is cut to what is left of it.
  std::chrono::milliseconds search{60000};
  // Of net.find's replicas, the most recently healthy ones tried; a long
  // list of silent replicas must not hold the call.
  std::size_t replicas = 8;
};

}  // namespace bramble_native::dynwire
