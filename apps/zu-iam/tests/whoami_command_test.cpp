// The default device label.

#include "zu_iam/main/whoami_command.hpp"

#include <gtest/gtest.h>

namespace zu_iam::main {
namespace {

TEST(ZuIamDefaultDeviceLabel, PlatformWordAndEightCharacters) {
  // Of a 64-character id only the first eight characters are kept, so 6 + 8 = 14.
  EXPECT_EQ(default_device_label("3fa9c01d" + std::string(56, '0')), "linux-3fa9c01d");
  EXPECT_EQ(default_device_label("3fa9c01d" + std::string(56, '0')).size(), 14u);
  // Ids shorter than eight characters are used whole, without padding or failure.
  EXPECT_EQ(default_device_label("abc"), "linux-abc");
  EXPECT_EQ(default_device_label(""), "linux-");
}

}  // namespace
}  // namespace zu_iam::main
