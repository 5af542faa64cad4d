// The long-running modes' Ctrl-C watch, in-process.

#include "zu_iam/main/service_modes.hpp"

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zu_coord/local_broker.hpp"
#include "zu_testing/run_async.hpp"
#include "zu_testing/temp_dir.hpp"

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

// A node that takes the start-up requests and never answers: Ctrl-C while
// the KV host starts ends it as a stop, not, a call's time limit later, as a
// failure to reach the node.
TEST(ZuIamKvHostHalf, AStopWhileTheNodeHangsAtTheStartIsAStop) {
  zu_testing::TempDir dir;
  zu_coord::LocalBroker broker = zu_coord::LocalBroker::start().value();
  broker.set_stall(true);
  const auto identity = broker.new_identity();
  boost::asio::io_context io;
  zu_node_client::serve::StopSignal stop;
  boost::asio::steady_timer interrupt(io, std::chrono::milliseconds(300));
  interrupt.async_wait([stop](const boost::system::error_code&) mutable { stop.fire(); });
  KvHostArgs args{broker.base_url(), identity.token, {}};
  auto ended = zu_testing::run_async(io, kv_host_half(dir.path() / "data", std::move(args), stop));
  EXPECT_TRUE(ended) << (ended ? "" : ended.error().message());
}

}  // namespace
}  // namespace zu_iam::main
