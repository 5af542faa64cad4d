// The mesh's delivery to several streams of one node, and its discovery.
#include <utility>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "raw_http.hpp"
#include "zu_coord/local_broker.hpp"
#include "zu_testing/run_async.hpp"

namespace zu_coord {
namespace {

namespace asio = boost::asio;
using zu_testing::run_async;
using zu_node_client::AppMessage;
using zu_node_client::MessageStream;
using zu_node_client::NodeApi;

// The payloads of the next `n` messages of `stream`.
asio::awaitable<std::vector<std::string>> take(MessageStream& stream, std::size_t n) {
  // Holds fewer than `n` payloads if the stream fails or ends early, so a comparison with the
  // expected list fails instead of reading an absent message.
  std::vector<std::string> out;
  while (out.size() < n) {
    auto item = co_await stream.next();
    if (!item || !*item) break;
    out.push_back((*item)->payload_hex);
  }
  co_return out;
}

// The topic filter is switched on because the broker otherwise does not know the stream endpoint
// with a topics query.
class CoordBrokerStreams : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return run_async(io_, std::move(task));
  }
  LocalBroker broker_ = LocalBroker::start({.topic_filter = true}).value();
  // Shared by all runs of a test, since a stream opened in one run is read in a later one.
  asio::io_context io_;
};

// An empty topic list takes everything. "00" on b and "0c" on c pass by the stream for a and wait,
// so the second stream starts with both. "01" on a is then copied to both streams, and reading it
// from one does not take it from the other.
TEST_F(CoordBrokerStreams, EveryStreamThatTakesATopicGetsItsMessages) {
  const auto node = broker_.new_identity();
  NodeApi api(broker_.base_url(), node.token);
  // A message no open stream takes waits for the next one that does.
  broker_.deliver(node.node_id, AppMessage{"x", "b", "00", 1, std::nullopt});
  auto only_a = run(api.messages_stream({"a"}));
  ASSERT_TRUE(only_a);
  broker_.deliver(node.node_id, AppMessage{"x", "c", "0c", 1, std::nullopt});
  auto all = run(api.messages_stream({}));
  ASSERT_TRUE(all);
  EXPECT_EQ(run(take(*all, 2)), (std::vector<std::string>{"00", "0c"}));

  broker_.deliver(node.node_id, AppMessage{"x", "a", "01", 1, 7});
  broker_.deliver(node.node_id, AppMessage{"x", "b", "02", 1, std::nullopt});
  EXPECT_EQ(run(take(*all, 2)), (std::vector<std::string>{"01", "02"}));
  EXPECT_EQ(run(take(*only_a, 1)), std::vector<std::string>{"01"});
}

// The message on b comes first but does not hold up the one on a: the stream skips it, and the
// plain listing still returns it afterwards.
TEST_F(CoordBrokerStreams, MessagesNoStreamTakesStayListed) {
  const auto node = broker_.new_identity();
  NodeApi api(broker_.base_url(), node.token);
  auto only_a = run(api.messages_stream({"a"}));
  ASSERT_TRUE(only_a);
  broker_.deliver(node.node_id, AppMessage{"x", "b", "02", 1, std::nullopt});
  broker_.deliver(node.node_id, AppMessage{"x", "a", "01", 1, std::nullopt});
  EXPECT_EQ(run(take(*only_a, 1)), std::vector<std::string>{"01"});
  auto listed = run(api.messages());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().payload_hex, "02");
}

// What makes a message a request is its reply token, the last field. "01" carries token 7 and is
// kept for a stream that names its topic even after the catch-all stream has read it; "02" has no
// token and is gone once delivered.
TEST_F(CoordBrokerStreams, ARequestWaitsForTheStreamThatServesItsTopic) {
  const auto node = broker_.new_identity();
  NodeApi api(broker_.base_url(), node.token);
  auto all = run(api.messages_stream({}));
  ASSERT_TRUE(all);
  broker_.deliver(node.node_id, AppMessage{"x", "svc", "01", 1, 7});       // a request
  broker_.deliver(node.node_id, AppMessage{"x", "svc", "02", 1, std::nullopt});  // not one
  EXPECT_EQ(run(take(*all, 2)), (std::vector<std::string>{"01", "02"}));
  // A service that starts now still sees the request.
  auto served = run(api.messages_stream({"svc"}));
  ASSERT_TRUE(served);
  broker_.deliver(node.node_id, AppMessage{"x", "svc", "03", 1, 8});
  // "02" between the two would mean that an ordinary message was kept as well.
  EXPECT_EQ(run(take(*served, 2)), (std::vector<std::string>{"01", "03"}));
}

TEST_F(CoordBrokerStreams, WhatAClosedStreamLeftUnwrittenGoesToAStreamOpenedAfterItWasQueued) {
  const auto node = broker_.new_identity();
  NodeApi api(broker_.base_url(), node.token);
  // Polls because streams open and close on the broker's side at its own pace; 3000 rounds of 10
  // ms allow about 30 seconds.
  const auto streams_reach = [&](std::size_t n) {
    for (int i = 0; i < 3000 && broker_.open_streams(node.node_id) != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return broker_.open_streams(node.node_id) == n;
  };
  // A stream whose reader reads nothing: a message larger than the socket
  // buffers holds up its writing, and the next one waits behind it.
  asio::io_context raw_io;
  asio::ip::tcp::socket stalled(raw_io);
  stalled.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), broker_.port()));
  asio::write(stalled, asio::buffer("GET /mesh/messages/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                    node.token + "\r\n\r\n"));
  // The stalled stream must be open before the messages are delivered, so that they are queued for
  // it and not left waiting for a first taker.
  ASSERT_TRUE(streams_reach(1));
  const std::string large(12u * 1024 * 1024, 'a');
  broker_.deliver(node.node_id, AppMessage{"x", "t", large, 1, std::nullopt});
  broker_.deliver(node.node_id, AppMessage{"x", "t", "0b", 1, std::nullopt});
  (void)zu_coord_test::get(broker_.port(), "/health");  // the broker has queued both
  auto later = run(api.messages_stream({}));
  ASSERT_TRUE(later);
  ASSERT_TRUE(streams_reach(2));
  stalled.close();  // with unread bytes: the broker's write fails
  // Once the count is back to 1, the broker has noticed the failed write and dropped the stalled
  // stream.
  ASSERT_TRUE(streams_reach(1));
  // Both messages were queued before this stream opened, so they can only come from the closed
  // one. Their order is kept, and the partly written large message arrives whole.
  EXPECT_EQ(run(take(*later, 2)), (std::vector<std::string>{large, "0b"}));
}

TEST_F(CoordBrokerStreams, DiscoveryListsAdvertisersInOrder) {
  NodeApi a = broker_.client();
  NodeApi b = broker_.client();
  const std::string a_id = run(a.status())->node_id;
  const std::string b_id = run(b.status())->node_id;
  EXPECT_TRUE(run(b.advertise("zu-kv-ns")));
  EXPECT_TRUE(run(a.advertise("zu-kv-ns")));
  // Advertising again neither adds a second entry nor moves the first: b, a, b lists b and then a.
  EXPECT_TRUE(run(b.advertise("zu-kv-ns")));
  using zu_coord_test::body_of;
  using zu_coord_test::get;
  EXPECT_EQ(body_of(get(broker_.port(), "/discovery/find/zu-kv-ns")),
            R"({"providers":[")" + b_id + R"(",")" + a_id + R"("]})");
  EXPECT_EQ(body_of(get(broker_.port(), "/discovery/find/other")), R"({"providers":[]})");
}

}  // namespace
}  // namespace zu_coord
