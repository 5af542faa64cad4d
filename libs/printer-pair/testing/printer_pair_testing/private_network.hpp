#pragma once
// A network namespace of the test's own: only a loopback interface, up, with
// a route for multicast, so a scan's multicast and broadcast datagrams never
// reach a real network. Entered at the start of main, before any thread.

#include <string>

#include "zu/expected.hpp"

namespace printer_pair_testing {

// Moves this process into a new network namespace (inside a new user
// namespace when it lacks the right to do so directly) and checks that
// loopback is its only interface.
zu::Expected<void, std::string> enter_private_network();

// Whether this process is in such a namespace: only "lo" is there.
bool only_loopback();

}  // namespace printer_pair_testing
