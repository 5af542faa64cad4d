#pragma once
// The base address of the web gate (secure web address, no trailing slash):
// its share, join and join-status pages lie below it.

#include <string>

#include "zu/expected.hpp"

namespace bramble_native {

inline constexpr const char* kDefaultGateUrl = "https://gate.zu.example";

// The environment variable that points the program at another gate (tests
// point it at a loopback stub).
inline constexpr const char* kGateUrlVariable = "ZU_GATE_URL";

// ZU_GATE_URL when it is set and not empty, else the built-in address; any
// trailing "/" is cut. An address that is not https:// is refused, with a
// text naming the variable.
zu::Expected<std::string, std::string> gate_base_url();

}  // namespace bramble_native
