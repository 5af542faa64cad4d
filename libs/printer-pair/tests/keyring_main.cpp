/*
 * Hands the GoogleTest run as a callback to run_with_private_keyring, whose result becomes the
 * exit code.
 */
#include <gtest/gtest.h>

#include "printer_pair_testing/private_keyring.hpp"

namespace {
int run_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
}  // namespace

int main(int argc, char** argv) { return printer_pair_testing::run_with_private_keyring(argc, argv, run_tests); }
