// The long-running modes' Ctrl-C watch, in-process.

#include "zu_iam/main/service_modes.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace zu_iam::main {
namespace {

// A watch the system refuses must stop the service from starting: before,
// it fired the stop signal and the service ended with status 0.
TEST(ZuIamCtrlC, AListenerTheSystemRefusesIsAnError) {
  boost::asio::io_context io;
  auto refused = CtrlC::watch(io.get_executor(), {SIGINT, SIGKILL});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot watch for signal " + std::to_string(SIGKILL) +
                                           ", so Ctrl-C could not stop the service; not starting it");
  ASSERT_EQ(refused.error().causes().size(), 1u);
  EXPECT_FALSE(refused.error().causes()[0].empty());
}

TEST(ZuIamCtrlC, AnInterruptFiresEveryWatch) {
  boost::asio::io_context io;
  auto first = CtrlC::watch(io.get_executor());
  auto second = CtrlC::watch(io.get_executor());
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->signal().fired());
  ASSERT_EQ(std::raise(SIGTERM), 0);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(first->signal().fired());
  EXPECT_TRUE(second->signal().fired());
}

}  // namespace
}  // namespace zu_iam::main
