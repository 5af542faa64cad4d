// Clients of the node API, the topic router and the mesh service loop
// talking to each other through one in-process mesh.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "zu_coord/coord.hpp"
#include "zu_coord/local_broker.hpp"
#include "zu_node_client/events.hpp"
#include "zu_node_client/serve.hpp"
#include "zu_testing/run_async.hpp"

namespace zu_coord {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zu_testing::run_async;
using zu_node_client::MessageStream;
using zu_node_client::NodeApi;

zu::Bytes bytes(std::string_view text) { return zu::Bytes(text.begin(), text.end()); }

// Waits on the test's own context (other tasks keep running meanwhile).
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

class CoordMeshTest : public ::testing::Test {
 protected:
  // Nothing else in the fixture runs io_, so a router or service loop spawned on it moves forward
  // only during such a call. That is why tests that wait for background work run a small polling
  // coroutine instead of sleeping.
  template <class T>
  T run(asio::awaitable<T> task) {
    return run_async(io_, std::move(task));
  }
  std::string node_id_of(const NodeApi& api) {
    auto status = run(api.status());
    EXPECT_TRUE(status.has_value());
    return status ? status->node_id : std::string();
  }

  // Declared before io_ and so destroyed after it: coroutines still suspended on io_ go first,
  // while the broker they talk to is still there.
  LocalBroker broker_ = LocalBroker::start({.topic_filter = true}).value();
  asio::io_context io_;
};

TEST_F(CoordMeshTest, PublishReachesTheSubscriberStream) {
  NodeApi a = broker_.client();
  NodeApi b = broker_.client();
  const std::string b_id = node_id_of(b);
  // The clients come in as parameters and not as captures: a coroutine copies its parameters into
  // its own frame, while captures stay in the closure object.
  auto got = run([](NodeApi subscriber, NodeApi publisher) -> asio::awaitable<zu::Expected<zu_node_client::AppMessage, std::string>> {
    auto subscribed = co_await subscriber.subscribe("news");
    if (!subscribed) co_return zu::unexpected(subscribed.error().message());
    (void)co_await publisher.subscribe("news");  // the publisher never hears itself
    // The stream is opened before the publish, so the message is there to be read from the stream
    // itself.
    auto stream = co_await subscriber.messages_stream({});
    if (!stream) co_return zu::unexpected(stream.error().message());
    auto published = co_await publisher.publish("news", bytes("hi"));
    if (!published) co_return zu::unexpected(published.error().message());
    auto item = co_await stream->next();
    // An empty optional means the stream ended, an empty Expected inside it means a bad item. Only
    // past both checks does the double dereference below reach a message.
    if (!item) co_return zu::unexpected(std::string("stream ended"));
    if (!*item) co_return zu::unexpected(item->error().message);
    co_return **item;
  }(a, b));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->from, b_id);
  EXPECT_EQ(got->topic, "news");
  EXPECT_EQ(got->payload().value(), bytes("hi"));
  EXPECT_FALSE(got->reply_token.has_value());
  // Since b did subscribe, an empty inbox shows that its own message was held back from it, not
  // that it lacked a subscription.
  EXPECT_TRUE(run(b.messages()).value().empty());
}

TEST_F(CoordMeshTest, StreamOutlivesItsKeepAlives) {
  NodeApi a = broker_.client();
  NodeApi b = broker_.client();
  auto got = run([](NodeApi subscriber, NodeApi publisher) -> asio::awaitable<std::string> {
    (void)co_await subscriber.subscribe("t");
    auto stream = co_await subscriber.messages_stream({});
    if (!stream) co_return stream.error().message();
    // Quiet for longer than a keep-alive period: comments are no items.
    // (The executor first: g++ 12 misplaces a capturing lambda temporary
    // that shares a full-expression with co_await.)
    auto executor = co_await asio::this_coro::executor;
    // Detached, so that the read below is already waiting when the message goes out. co_spawn
    // stores the closure itself, so the captured client lives as long as the coroutine.
    asio::co_spawn(
        executor,
        [publisher]() -> asio::awaitable<void> {
          co_await sleep_for(1300ms);
          (void)co_await publisher.publish("t", bytes("late"));
        },
        asio::detached);
    auto item = co_await stream->next();
    if (!item || !*item) co_return "no message";
    co_return std::string(zu::as_text((*item)->payload().value()));
  }(a, b));
  EXPECT_EQ(got, "late");
}

TEST_F(CoordMeshTest, GatewayTimeoutTexts) {
  NodeApi a = broker_.client();
  NodeApi b = broker_.client();
  const std::string b_id = node_id_of(b);
  // Sixty-four zeros have the length of a node id but belong to no client here. The status is the
  // same 504 in all three cases; only the text after it tells the causes apart.
  auto no_route = run(a.request(std::string(64, '0'), "svc", {}, 1000));
  ASSERT_FALSE(no_route.has_value());
  EXPECT_EQ(no_route.error().message(), "ZU API 504 Gateway Timeout: no route");

  // The node exists but nothing answers for it, so the whole 100 ms is spent waiting.
  auto timed_out = run(a.request(b_id, "svc", {}, 100));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "ZU API 504 Gateway Timeout: request timed out");

  // Set last because it stays set: earlier it would also be in force for the timeout case above.
  broker_.set_drop_requests(true);
  auto dropped = run(a.request(b_id, "svc", {}, 1000));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message(), "ZU API 504 Gateway Timeout: request dropped");
}

TEST_F(CoordMeshTest, RouterAnswersADirectedRequest) {
  NodeApi a = broker_.client();
  NodeApi b = broker_.client();
  const std::string b_id = node_id_of(b);
  auto router = Coord::create(b);
  // The returned bytes become the reply. Reversing them, "abc" to "cba", tells a real answer from
  // an echo of the request.
  router->on_request("svc", [](const AppMessage& m) -> std::optional<zu::Bytes> {
    zu::Bytes answer = m.payload().value();
    std::reverse(answer.begin(), answer.end());
    return answer;
  });
  router->spawn(io_.get_executor());
  auto answer = run(a.request(b_id, "svc", bytes("abc"), 5000));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, bytes("cba"));

  // An event handler on the topic now: the request gets no reply.
  router->on_event("svc", [](const AppMessage&) {});
  // Nothing will end this wait early, hence a limit of 300 ms where the answered request had 5000.
  auto unanswered = run(a.request(b_id, "svc", bytes("abc"), 300));
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().message(), "ZU API 504 Gateway Timeout: request timed out");
}

TEST_F(CoordMeshTest, RouterDropsARepeatedMessage) {
  NodeApi b = broker_.client();
  const std::string b_id = node_id_of(b);
  auto router = Coord::create(b);
  std::vector<std::string> seen;
  router->on_event("t", [&seen](const AppMessage& m) { seen.push_back(m.payload_hex); });
  router->spawn(io_.get_executor());
  // Of the five deliveries three are heard: the first, the one with token 5 and the one with
  // payload 02. The second differs from the first in receive time alone, and "nobody" has no
  // handler. That leaves 01, 01, 02 in order.
  broker_.deliver(b_id, {"x", "t", "01", 1, std::nullopt});
  broker_.deliver(b_id, {"x", "t", "01", 2, std::nullopt});  // the same, received later
  broker_.deliver(b_id, {"x", "t", "01", 3, 5});             // a token makes it another
  broker_.deliver(b_id, {"x", "nobody", "03", 1, std::nullopt});
  broker_.deliver(b_id, {"x", "t", "02", 1, std::nullopt});
  // The closure holding the reference is a temporary, but it lasts until the end of the full
  // expression, and run returns only once the coroutine is done.
  run([&seen]() -> asio::awaitable<bool> {
    for (int i = 0; i < 200 && seen.size() < 3; ++i) co_await sleep_for(10ms);
    // Three entries end the loop above, so this extra wait gives a repeat that slipped through
    // time to show up as a fourth.
    co_await sleep_for(100ms);
    co_return true;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"01", "01", "02"}));
}

TEST_F(CoordMeshTest, RouterHoldsNoStreamThroughTheBackOffAfterARefusedSubscription) {
  NodeApi b = broker_.client();
  const std::string b_id = node_id_of(b);
  auto router = Coord::create(b);
  std::vector<std::string> seen;
  router->on_event("t", [&seen](const AppMessage& m) { seen.push_back(m.payload_hex); });
  // Has to succeed before the refusal is armed on the next line: the one refusal is meant for the
  // subscription the router makes itself once it is spawned.
  ASSERT_TRUE(run(router->subscribe("t")));
  broker_.refuse_subscribes(1);
  router->spawn(io_.get_executor());
  // Delivered during the back-off (250 ms) once the refused stream is gone:
  // it waits for the next stream instead of going to one nobody reads.
  run([this, &b_id]() -> asio::awaitable<bool> {
    // First the refusal must have happened, then the stream must be closed. Checking the streams
    // alone could pass before the router had opened one. The steps are 1 ms because the delivery
    // has to fall inside the back-off.
    for (int i = 0; i < 200 && broker_.subscribes_refused() == 0; ++i) co_await sleep_for(1ms);
    for (int i = 0; i < 100 && broker_.open_streams(b_id) > 0; ++i) co_await sleep_for(1ms);
    co_return true;
  }());
  ASSERT_EQ(broker_.subscribes_refused(), 1u);
  broker_.deliver(b_id, {"x", "t", "01", 1, std::nullopt});
  run([&seen]() -> asio::awaitable<bool> {
    // Up to 3 s, well past the 250 ms back-off after which the router opens its next stream.
    for (int i = 0; i < 300 && seen.empty(); ++i) co_await sleep_for(10ms);
    co_return true;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"01"}));
}

TEST(CoordSeenSetTest, ForgetsTheOldestPastTheLimit) {
  SeenSet seen;
  // With ids 1 to kSeenLimit + 1, the last insert is one too many and pushes out id 1, so the size
  // stays at the limit.
  for (std::uint64_t id = 1; id <= kSeenLimit + 1; ++id) ASSERT_TRUE(seen.insert(id));
  EXPECT_EQ(seen.size(), kSeenLimit);
  EXPECT_TRUE(seen.insert(1));   // forgotten
  // Id 3 and not 2: inserting 1 again filled the set past its limit once more and pushed out 2, by
  // then the oldest.
  EXPECT_FALSE(seen.insert(3));  // still there
}

// The service loop on B: answers with "ok:" and the payload; counts calls.
struct ServedNode {
  zu_node_client::serve::StopSignal stop;
  // Shared with the handler, which holds its own copy of the pointer, so the counter lasts as long
  // as either of them.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  // Set when the loop's coroutine finishes, whether it returned or threw: the completion handler
  // does not look at the exception.
  bool ended = false;

  void start(asio::io_context& io, NodeApi api, std::string topic) {
    zu_node_client::serve::Handler handler = [calls = calls](std::string, std::string,
                                                             zu::Bytes payload) -> asio::awaitable<zu::Bytes> {
      ++*calls;
      // Three bytes more than the payload, for the prefix; an empty payload gives just "ok:".
      zu::Bytes answer(payload.size() + 3);
      answer[0] = 'o';
      answer[1] = 'k';
      answer[2] = ':';
      std::copy(payload.begin(), payload.end(), answer.begin() + 3);
      co_return answer;
    };
    // The completion handler writes through this, so the object must stay in place for as long as
    // io_ may still be run.
    asio::co_spawn(io, zu_node_client::serve::serve(std::move(api), {std::move(topic)}, std::move(handler), stop),
                   [this](std::exception_ptr) { ended = true; });
  }
};

TEST_F(CoordMeshTest, ServeLoopAnswersAndStops) {
  NodeApi a = broker_.client();
  NodeApi b = broker_.client();
  const std::string b_id = node_id_of(b);
  ServedNode served;
  served.start(io_, b, "zu-kv/ns/1");
  auto answer = run(a.request(b_id, "zu-kv/ns/1", bytes("x"), 5000));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, bytes("ok:x"));

  // A request on another topic reaches the node but not the handler.
  auto other = run(a.request(b_id, "elsewhere", bytes("x"), 200));
  EXPECT_FALSE(other.has_value());
  // Still the one call from the first request. The other topic's request only ran out its 200 ms.
  EXPECT_EQ(*served.calls, 1);

  served.stop.fire();
  // Firing the signal does not end the loop by itself: io_ has to run for the coroutine to notice
  // it and finish, here for up to about 3 s.
  run([&served]() -> asio::awaitable<bool> {
    for (int i = 0; i < 300 && !served.ended; ++i) co_await sleep_for(10ms);
    co_return true;
  }());
  EXPECT_TRUE(served.ended);
}

// What the service loop says while a test runs.
class LoopWarnings {
 public:
  // The sink is one for the whole process and captures this, so only one such object should exist
  // at a time.
  LoopWarnings() {
    zu_node_client::events::set_sink([this](const zu_node_client::events::Event& e) {
      // The sink may be called on another thread than the one reading said().
      std::lock_guard lock(mutex_);
      said_.push_back(e.message);
    });
  }
  // Takes the sink away before the members it writes to are destroyed.
  ~LoopWarnings() { zu_node_client::events::set_sink(nullptr); }
  // The sink points at this very object, and the destructor of a copy would remove it while the
  // first was still collecting.
  LoopWarnings(const LoopWarnings&) = delete;
  LoopWarnings& operator=(const LoopWarnings&) = delete;
  // Returns a copy, so the caller keeps no reference into the list once the lock is released.
  std::vector<std::string> said() const {
    std::lock_guard lock(mutex_);
    return said_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> said_;
};

TEST_F(CoordMeshTest, ServeLoopSkipsARequestPastTheStreamsBound) {
  NodeApi a = broker_.client();
  NodeApi b = broker_.client();
  const std::string b_id = node_id_of(b);
  LoopWarnings warnings;
  ServedNode served;
  served.start(io_, b, "svc");
  // Its event is longer than a stream line may be: skipped, and the stream
  // (with the request after it) goes on, never dropped and opened again.
  const zu::Bytes huge(9 * 1024 * 1024, 0x5a);
  // In hex, two digits a byte, 9 MiB become 18,874,368 characters. The request gives up after 300
  // ms, whether or not the event has passed through the stream by then.
  auto skipped = run(a.request(b_id, "svc", huge, 300));
  EXPECT_FALSE(skipped.has_value());
  // Passing the event takes seconds in a loaded sanitizer build: the next
  // request goes once the loop has skipped it.
  run_async(
      io_,
      [&warnings]() -> asio::awaitable<bool> {
        // 12,000 steps of 10 ms are about 120 s, less than the 150 s allowed to run_async below,
        // so the poll normally gives up first and the checks after it report what went wrong.
        for (int i = 0; i < 12'000 && warnings.said().empty(); ++i) co_await sleep_for(10ms);
        co_return true;
      }(),
      150s);
  auto answer = run(a.request(b_id, "svc", bytes("x"), 5000));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, bytes("ok:x"));
  EXPECT_EQ(*served.calls, 1);
  // The whole list is compared, so a second warning of any kind fails the test too.
  EXPECT_EQ(warnings.said(), std::vector<std::string>{"serve: skipping undecodable event"});
  served.stop.fire();
}

TEST_F(CoordMeshTest, ServeLoopAnswersARepeatedRequestOnce) {
  NodeApi b = broker_.client();
  const std::string b_id = node_id_of(b);
  ServedNode served;
  served.start(io_, b, "svc");
  const zu_node_client::AppMessage request{"x", "svc", "01", 1, 77};
  // Two calls come of four deliveries: the first with token 77 and the last with token 78. The
  // loop tells requests by their token, so payload 02 is dropped although its content is new; the
  // router goes by the whole message.
  broker_.deliver(b_id, request);
  broker_.deliver(b_id, request);
  broker_.deliver(b_id, {"x", "svc", "02", 2, 77});  // another request with a token already taken
  broker_.deliver(b_id, {"x", "svc", "03", 3, 78});
  run([&served]() -> asio::awaitable<bool> {
    for (int i = 0; i < 200 && *served.calls < 2; ++i) co_await sleep_for(10ms);
    co_await sleep_for(100ms);
    co_return true;
  }());
  EXPECT_EQ(*served.calls, 2);
  served.stop.fire();
}

// A node that restarts on the same port: the same clients (their tokens
// depend only on their order), no subscriptions, reply tokens counted anew.
class CoordRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.emplace(LocalBroker::start({.topic_filter = true}).value());
    // The order counts: restart() makes the identities anew in the same order, so that the tokens
    // a_ and b_ hold stay valid.
    a_ = broker_->client();
    b_ = broker_->client();
  }
  void restart() {
    // Read while the broker still exists; the clients keep its address, so the next one must
    // listen on the same port.
    const std::uint16_t port = broker_->port();
    // The explicit reset is needed: the argument of emplace is evaluated before emplace destroys
    // the old value, so the new broker would try to bind a port the old one still held.
    broker_.reset();
    broker_.emplace(LocalBroker::start({.topic_filter = true, .port = port}).value());
    (void)broker_->new_identity();
    (void)broker_->new_identity();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return run_async(io_, std::move(task));
  }

  // Optional, so that a test can end the broker and start another while the clients and io_ live
  // on.
  std::optional<LocalBroker> broker_;
  // Only placeholders until SetUp assigns the broker's clients.
  NodeApi a_{"http://127.0.0.1:1", std::nullopt};
  NodeApi b_{"http://127.0.0.1:1", std::nullopt};
  asio::io_context io_;
};

TEST_F(CoordRestartTest, TheRouterSubscribesAgainAndForgetsItsRepeats) {
  auto router = Coord::create(b_);
  auto heard = std::make_shared<int>(0);
  router->on_event("news", [heard](const AppMessage&) { ++*heard; });
  ASSERT_TRUE(run(router->subscribe("news")));
  router->spawn(io_.get_executor());
  // The same message each time: after the restart it is a new one.
  const auto publish_until = [&](int count) {
    // Publishes again every 100 ms, up to 100 times, because a message sent while the router has
    // no subscription yet is lost.
    return run([](NodeApi publisher, std::shared_ptr<int> got, int want) -> asio::awaitable<int> {
      for (int i = 0; i < 100 && *got < want; ++i) {
        (void)co_await publisher.publish("news", bytes("hi"));
        co_await sleep_for(100ms);
      }
      co_return *got;
    }(a_, heard, count));
  };
  ASSERT_EQ(publish_until(1), 1);
  restart();
  // Were the router still holding the ids from before the restart, each publish would count as a
  // repeat and the count would stay at 1.
  EXPECT_GE(publish_until(2), 2) << "the router heard nothing after the node restarted";
}

TEST_F(CoordRestartTest, TheServeLoopTakesTheRestartedNodesTokens) {
  // Taken once and used on both sides of the restart, which relies on the node getting the same id
  // again.
  const std::string b_id = run(b_.status()).value().node_id;
  ServedNode served;
  served.start(io_, b_, "svc");
  auto before = run(a_.request(b_id, "svc", bytes("1"), 5000));
  ASSERT_TRUE(before) << before.error().message();
  restart();
  // The first request after the restart carries the token the first one did.
  auto after = run(a_.request(b_id, "svc", bytes("2"), 5000));
  ASSERT_TRUE(after) << after.error().message();
  // The second payload differs from the first, so "ok:2" cannot be a leftover answer. Had the loop
  // kept its old tokens, it would have dropped this request and the call would have timed out.
  EXPECT_EQ(*after, bytes("ok:2"));
  served.stop.fire();
}

}  // namespace
}  // namespace zu_coord
