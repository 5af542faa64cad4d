#pragma once
// A loopback port where a connect is refused.

#include <cstdint>

namespace zu_testing {

// A port of `ip` (IPv4) held by a socket that is bound, never listening, and
// kept until the process ends: a connect is refused, and a server another
// test process starts cannot take the port meanwhile (as it could one bound
// and closed again). 0 when no socket could be bound.
std::uint16_t refused_port(const char* ip = "127.0.0.1");

}  // namespace zu_testing
