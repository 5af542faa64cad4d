/*
 * Runs the router's dispatch directly, without a message stream, to pin down which handler a
 * message reaches and when it counts as a repeat. Each test registers handlers that add to a
 * counter, dispatches messages one after another and reads the sum. The set of seen messages lives
 * in the fixture and carries over between dispatches.
 */
#include "zu_coord/coord.hpp"

#include <gtest/gtest.h>

#include "raw_http.hpp"
#include "zu_coord/local_broker.hpp"
#include "zu_testing/run_async.hpp"

namespace zu_coord {
namespace {

using zu_testing::run_async;
namespace asio = boost::asio;

// Dispatch on its own, against a mesh whose pending requests show the reply.
class CoordDispatchTest : public ::testing::Test {
 protected:
  // Declared before the router, whose initializer asks it for a client.
  LocalBroker broker_ = LocalBroker::start().value();
  asio::io_context io_;
  std::shared_ptr<Coord> router_ = Coord::create(broker_.client());
  SeenSet seen_;
  int calls_ = 0;

  void dispatch(const AppMessage& m) { run_async(io_, dispatch_task(m)); }
  // Takes the message by value so that the coroutine owns its copy while suspended.
  asio::awaitable<bool> dispatch_task(AppMessage m) {
    co_await router_->dispatch(m, seen_);
    co_return true;
  }
};

TEST_F(CoordDispatchTest, UnhandledTopicCountsAsSeen) {
  const AppMessage m{"x", "t", "01", 1, std::nullopt};
  dispatch(m);
  router_->on_event("t", [this](const AppMessage&) { ++calls_; });
  dispatch(m);
  EXPECT_EQ(calls_, 0);
  dispatch({"x", "t", "02", 1, std::nullopt});
  EXPECT_EQ(calls_, 1);
}

TEST_F(CoordDispatchTest, SecondRegistrationReplaces) {
  router_->on_event("t", [this](const AppMessage&) { calls_ += 1; });
  router_->on_request("t", [this](const AppMessage&) -> std::optional<zu::Bytes> {
    calls_ += 10;
    return zu::Bytes{1};
  });
  dispatch({"x", "t", "01", 1, std::nullopt});  // an answer without token: discarded
  EXPECT_EQ(calls_, 10);
}

// The sum 101 is 1 from the first handler plus 100 from the one it registered while running.
TEST_F(CoordDispatchTest, HandlerMayRegisterHandlers) {
  router_->on_event("t", [this](const AppMessage&) {
    ++calls_;
    router_->on_event("u", [this](const AppMessage&) { calls_ += 100; });
  });
  dispatch({"x", "t", "01", 1, std::nullopt});
  dispatch({"x", "u", "01", 1, std::nullopt});
  EXPECT_EQ(calls_, 101);
}

}  // namespace
}  // namespace zu_coord
