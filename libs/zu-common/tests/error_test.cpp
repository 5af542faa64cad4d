/*
 * Checks that context() returns a new error with the added text as its message and the old message
 * first among its causes, leaving the original unchanged, and that from_errno() keeps text and
 * code.
 */
#include "zu/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(CommonError, ContextPushesCausesNearestFirst) {
  zu::Error inner("disk full");
  zu::Error mid = inner.context("writing wallet");
  zu::Error outer = mid.context("wallet add");
  EXPECT_EQ(outer.message(), "wallet add");
  ASSERT_EQ(outer.causes().size(), 2u);
  EXPECT_EQ(outer.causes()[0], "writing wallet");
  EXPECT_EQ(outer.causes()[1], "disk full");
  EXPECT_EQ(inner.causes().size(), 0u);
}

TEST(CommonError, OsErrorText) {
  auto e = zu::Error::from_errno(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
}

}  // namespace
