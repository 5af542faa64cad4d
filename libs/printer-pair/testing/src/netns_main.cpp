/*
 * Enters the private namespace, notes the outcome in one shared string, then hands over to
 * GoogleTest. A failure does not stop the run: the tests read the string and skip.
 */
#include "printer_pair_testing/netns_main.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "printer_pair_testing/private_network.hpp"

namespace printer_pair_testing {
namespace {
// Starts non-empty, so tests also skip if entering was never tried, as when only listing.
std::string& unavailable() {
  static std::string why = "not entered yet";
  return why;
}
}  // namespace

const std::string& network_unavailable() { return unavailable(); }

int netns_main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) {
    auto entered = enter_private_network();
    unavailable() = entered ? std::string() : entered.error();
    if (entered && !only_loopback()) unavailable() = "interfaces besides loopback are visible";
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace printer_pair_testing
