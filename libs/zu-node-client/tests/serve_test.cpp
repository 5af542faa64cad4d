#include "zu_node_client/serve.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "canned_server.hpp"
#include "zu_node_client/events.hpp"
#include "zu_testing/run_async.hpp"

namespace zu_node_client::serve {
namespace {

using zu_node_client_test::CannedServer;
using zu_node_client_test::dead_port;
using zu_testing::run_async;
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string ok_json(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string request_event(std::string_view topic, std::string_view payload_hex, std::uint64_t token) {
  return "data: {\"from\":\"n1\",\"topic\":\"" + std::string(topic) + "\",\"payload_hex\":\"" +
         std::string(payload_hex) + "\",\"received_at\":1,\"reply_token\":" + std::to_string(token) + "}\n\n";
}

// Records the loop's events for one test.
class EventLog {
 public:
  EventLog() {
    events::set_sink([this](const events::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  ~EventLog() { events::set_sink(nullptr); }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.message);
    return out;
  }
  std::vector<events::Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& m : messages()) n += m == message ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<events::Event> events_;
};

// Runs the loop until `stop_after`, or until the handler has had
// `stop_at_calls` calls, then fires the stop signal; returns the handler's
// calls as "from topic payload-size".
std::vector<std::string> serve_for(NodeApi api, std::vector<std::string> topics, std::chrono::milliseconds stop_after,
                                   std::size_t stop_at_calls = 0) {
  asio::io_context io;
  std::vector<std::string> calls;
  StopSignal stop;
  Handler handler = [&calls, stop, stop_at_calls](std::string from, std::string topic,
                                                  zu::Bytes payload) mutable -> asio::awaitable<zu::Bytes> {
    calls.push_back(from + " " + topic + " " + std::to_string(payload.size()));
    if (calls.size() == stop_at_calls) stop.fire();
    co_return zu::Bytes{0x4F, 0x4B};
  };
  asio::steady_timer timer(io, stop_after);
  timer.async_wait([stop](const boost::system::error_code&) mutable { stop.fire(); });
  run_async(io, [](NodeApi client, std::vector<std::string> wanted, Handler on_call, StopSignal signal)
                    -> asio::awaitable<bool> {
    co_await serve(std::move(client), std::move(wanted), std::move(on_call), std::move(signal));
    co_return true;
  }(std::move(api), std::move(topics), std::move(handler), stop));
  return calls;
}

std::size_t count_prefix(const std::vector<std::string>& requests, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : requests) n += r.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(NodeClientSeenTokens, EmptiedPastTheLimit) {
  SeenTokens seen;
  for (std::uint64_t t = 1; t <= kMaxSeenTokens; ++t) ASSERT_TRUE(seen.insert(t));
  EXPECT_FALSE(seen.insert(1));
  EXPECT_TRUE(seen.insert(kMaxSeenTokens + 1));  // the set is emptied, this one kept
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.insert(1));
  EXPECT_FALSE(seen.insert(kMaxSeenTokens + 1));
}

TEST(NodeClientServeLoop, RepeatedRequestIsAnsweredOncePerStreamAndBadEventsAreSkipped) {
  // Every stream the node opens holds a bad event, the same request twice,
  // a request on another topic, one without token, then ends. A repeat is
  // one on the same stream: a node that restarted numbers its tokens anew,
  // so on the next stream the token is a new request.
  const std::string stream = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: garbage\n\n" +
                             request_event("svc", "0102", 5) + request_event("svc", "0102", 5) +
                             request_event("other", "01", 6) +
                             "data: {\"from\":\"n1\",\"topic\":\"svc\",\"payload_hex\":\"\",\"received_at\":1}\n\n";
  CannedServer node([&](const std::string& request) -> std::optional<CannedServer::Answer> {
    if (request.starts_with("GET /mesh/messages/stream")) return stream;
    return ok_json("{}");
  });
  EventLog log;
  const auto started = std::chrono::steady_clock::now();
  // Stopped from the third stream's request, which is answered before the loop ends.
  auto calls = serve_for(NodeApi(node.base(), std::nullopt), {"svc"}, 20s, 3);
  const auto took = std::chrono::steady_clock::now() - started;

  const auto requests = node.requests();
  // The stream ended each time: reopened after the back-off, not at once.
  const std::size_t opens = count_prefix(requests, "GET /mesh/messages/stream?topics=svc ");
  EXPECT_EQ(opens, 3u);
  EXPECT_GE(took, 2 * kFirstBackoff);
  EXPECT_EQ(calls, std::vector<std::string>(3, "n1 svc 2"));
  EXPECT_EQ(count_prefix(requests, "POST /mesh/reply "), 3u);
  for (const auto& r : requests) {
    if (r.starts_with("POST /mesh/reply ")) {
      EXPECT_TRUE(r.ends_with(R"({"payload_hex":"4f4b","token":5})")) << r;
    }
  }
  EXPECT_EQ(count_prefix(requests, "POST /mesh/subscribe "), opens);
  EXPECT_EQ(log.count("serve: skipping undecodable event"), opens);
  EXPECT_EQ(log.count("serve: stream error; reconnecting"), 0u);
}

TEST(NodeClientServeLoop, UndecodablePayloadIsDroppedOnce) {
  const std::string stream = "HTTP/1.1 200 OK\r\n\r\n" + request_event("svc", "abc", 9) + request_event("svc", "abc", 9);
  CannedServer node([&](const std::string& request) -> std::optional<CannedServer::Answer> {
    if (request.starts_with("GET /mesh/messages/stream")) return stream;
    return ok_json("{}");
  });
  EventLog log;
  auto calls = serve_for(NodeApi(node.base(), std::nullopt), {"svc"}, 1000ms);
  EXPECT_TRUE(calls.empty());
  // Once per stream, the repeat on that stream dropped without a word.
  const std::size_t opens = count_prefix(node.requests(), "GET /mesh/messages/stream");
  const std::size_t dropped = log.count("serve: dropping request with undecodable payload");
  EXPECT_GE(dropped, 1u);
  EXPECT_LE(dropped, opens);
  for (const auto& e : log.all()) {
    if (e.message == "serve: dropping request with undecodable payload") {
      EXPECT_EQ(e.field("error"), "bad payload hex: Odd number of digits");
      EXPECT_EQ(e.target, "zu_node_client::serve");
      EXPECT_EQ(e.level, events::Level::Warn);
    }
  }
  EXPECT_EQ(count_prefix(node.requests(), "POST /mesh/reply "), 0u);
}

TEST(NodeClientServeLoop, NodeDownBacksOff) {
  EventLog log;
  const std::string base = "http://127.0.0.1:" + std::to_string(dead_port());
  auto calls = serve_for(NodeApi(base, std::nullopt), {"svc"}, 1000ms);
  EXPECT_TRUE(calls.empty());
  // Attempts at about 0, 250 and 750 ms.
  const std::size_t attempts = log.count("serve: messages_stream open failed; backing off");
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 4u);
}

TEST(NodeClientServeLoop, SubscribeFailureStopsAtTheFirstTopic) {
  CannedServer node([](const std::string& request) -> std::optional<CannedServer::Answer> {
    if (request.starts_with("GET /mesh/messages/stream")) return std::string("HTTP/1.1 200 OK\r\n\r\n");
    return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nnope");
  });
  EventLog log;
  // Long enough for a first stream on a loaded machine; each later stream
  // (after a back-off) fails at the same topic again. The stop may land in
  // the middle of an open or a subscription, which then leaves no event.
  serve_for(NodeApi(node.base(), std::nullopt), {"first", "second"}, 2000ms);
  const auto requests = node.requests();
  const std::size_t opens = count_prefix(requests, "GET /mesh/messages/stream");
  const std::size_t subscribes = count_prefix(requests, "POST /mesh/subscribe ");
  EXPECT_GE(subscribes, 1u);
  EXPECT_LE(subscribes, opens);
  EXPECT_LE(opens, subscribes + 1);
  for (const auto& r : requests) {
    if (r.starts_with("POST /mesh/subscribe ")) {
      EXPECT_EQ(r.find("second"), std::string::npos) << r;
    }
  }
  const auto events = log.all();
  ASSERT_GE(events.size(), 1u);
  EXPECT_LE(events.size(), subscribes);
  EXPECT_GE(events.size() + 1, subscribes);
  for (const auto& e : events) {
    EXPECT_EQ(e.message, "serve: subscribe failed; reconnecting");
    EXPECT_EQ(e.field("topic"), "first");
    EXPECT_EQ(e.field("error"), "ZU API 500 Internal Server Error: nope");
  }
}

TEST(NodeClientServeLoop, StopEndsAWaitForTheNextItem) {
  // A stream that stays open and quiet: only the stop signal ends the loop.
  CannedServer node([](const std::string& request) -> std::optional<CannedServer::Answer> {
    if (request.starts_with("GET /mesh/messages/stream")) {
      return CannedServer::Answer("HTTP/1.1 200 OK\r\n\r\n", /*keep=*/true);
    }
    return ok_json("{}");
  });
  const auto started = std::chrono::steady_clock::now();
  serve_for(NodeApi(node.base(), std::nullopt), {"svc"}, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A node that hangs while the loop (re)connects, in the stream's open or a
// subscription: the stop ends the loop without waiting for the call's own
// time limit, here far beyond the run's guard.
TEST(NodeClientServeLoop, StopEndsACallToASilentNode) {
  for (const std::string_view held : {"GET /mesh/messages/stream", "POST /mesh/subscribe "}) {
    CannedServer node([held](const std::string& request) -> std::optional<CannedServer::Answer> {
      if (request.starts_with(held)) return std::nullopt;
      if (request.starts_with("GET /mesh/messages/stream")) {
        return CannedServer::Answer("HTTP/1.1 200 OK\r\n\r\n" + request_event("svc", "00", 1), /*keep=*/true);
      }
      return ok_json("{}");
    });
    const Timeouts patient{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)};
    std::vector<std::string> calls;
    EXPECT_NO_THROW(calls = serve_for(NodeApi(node.base(), std::nullopt, patient), {"svc"}, 300ms)) << held;
  }
}

TEST(NodeClientStopSignalTest, FiresRegisteredCallbacksOnce) {
  asio::io_context io;
  StopSignal stop;
  int fired = 0;
  auto registration = stop.on_fire(io.get_executor(), [&fired] { ++fired; });
  {
    auto dropped = stop.on_fire(io.get_executor(), [&fired] { fired += 100; });
  }
  stop.fire();
  stop.fire();
  io.run();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(stop.fired());
  // Registering after the signal still runs the callback.
  auto late = stop.on_fire(io.get_executor(), [&fired] { ++fired; });
  io.restart();
  io.run();
  EXPECT_EQ(fired, 2);
}

// A registration assigned over ends as a destroyed one does: a fire under
// way runs the callback of the registration that replaced it, not its own.
TEST(NodeClientStopSignalTest, ARegistrationAssignedOverEndsAsADestroyedOne) {
  asio::io_context io;
  StopSignal stop;
  std::vector<std::string> ran;
  auto registration = stop.on_fire(io.get_executor(), [&ran] { ran.push_back("replaced"); });
  stop.fire();
  registration = stop.on_fire(io.get_executor(), [&ran] { ran.push_back("kept"); });
  io.run();
  EXPECT_EQ(ran, std::vector<std::string>{"kept"});
}

// An io_context's executor that runs `on_post` on the posting thread for
// each task handed to it, before queuing the task there.
struct WatchedExecutor {
  asio::io_context* io;
  std::function<void()>* on_post;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *io; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  WatchedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    (*on_post)();
    asio::post(*io, std::move(f));
  }
  friend bool operator==(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
    return a.io == b.io && a.on_post == b.on_post;
  }
  friend bool operator!=(const WatchedExecutor& a, const WatchedExecutor& b) noexcept { return !(a == b); }
};

// A stop fired on another thread while a registration ends: once the
// registration is gone, nothing more is posted to its executor, whose owner
// may go at once (a post to an io_context already destroyed is a
// use-after-free). fire() is held inside its post to a first registration
// while the second one is dropped.
TEST(NodeClientStopSignalTest, ADroppedRegistrationGetsNoPostFromAFireUnderWay) {
  asio::io_context io;
  StopSignal stop;
  std::mutex mutex;
  std::condition_variable changed;
  bool firing = false;   // fire() is posting the first registration's task
  bool dropped = false;  // the second registration is gone
  bool open = false;     // the first post may go on
  int late = 0;          // posts to the second executor after its registration went
  std::function<void()> hold = [&] {
    std::unique_lock lock(mutex);
    firing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  };
  std::function<void()> count = [&] {
    std::lock_guard lock(mutex);
    if (dropped) ++late;
  };
  auto first = stop.on_fire(WatchedExecutor{&io, &hold}, [] {});
  std::optional<StopSignal::Registration> second = stop.on_fire(WatchedExecutor{&io, &count}, [] {});
  std::thread firer([&stop] { stop.fire(); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return firing; });
  }
  // Lets fire() go on once the second registration is gone, or after a
  // while when dropping it waits for fire().
  std::thread opener([&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 1s, [&] { return dropped; });
    open = true;
    changed.notify_all();
  });
  second.reset();
  {
    std::lock_guard lock(mutex);
    dropped = true;
    changed.notify_all();
  }
  opener.join();
  firer.join();
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace zu_node_client::serve
