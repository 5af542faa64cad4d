#pragma once
// main for test programs that scan: it moves the process into a private
// network namespace before anything else runs, so a scan's multicast and
// broadcast datagrams stay on the namespace's own loopback. When that is
// impossible the tests skip (network_unavailable() says why); they never
// fall back to the machine's own network.

#include <string>

namespace printer_pair_testing {

int netns_main(int argc, char** argv);

// Empty inside the private namespace; else why the tests cannot run.
const std::string& network_unavailable();

}  // namespace printer_pair_testing

// In a test body: skip unless inside the private namespace.
#define PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK()                                        \
  do {                                                                                \
    if (!::printer_pair_testing::network_unavailable().empty())                       \
      GTEST_SKIP() << "no private network namespace: "                                \
                   << ::printer_pair_testing::network_unavailable();                  \
  } while (0)
