/*
 * Starts real brokers on the loopback interface and talks to them mostly in raw HTTP, so that
 * status lines, headers and JSON are compared byte for byte. Most tests create identities, send
 * requests with their tokens and then read a node's waiting messages to see what the broker did.
 * Reading that list empties it, so the order of reads matters. The later tests cover the limits on
 * size, memory and time, the refusal of web pages, and the start options.
 */
#include "zu_coord/local_broker.hpp"

#include <array>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "raw_http.hpp"
#include "zu/hex.hpp"
#include "zu/sha.hpp"

namespace zu_coord {
namespace {

using namespace std::chrono_literals;
using zu_coord_test::body_of;
using zu_coord_test::send_and_read;
using zu_coord_test::get;
using zu_coord_test::post;

std::string sha_hex(std::string_view text) { return zu::hex_encode(zu::sha256(zu::as_bytes(text))); }

// Builds the full expected response, with the headers in the broker's order and the length taken
// from the body, so that a comparison also catches an extra or missing header.
std::string answer(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

const std::string kUnknown = answer("404 Not Found", "text/plain", "unknown endpoint");

// Each test gets a fresh broker with default options, so tokens start at "lbt-1" and no message or
// blob is left from another test.
class LocalBrokerTest : public ::testing::Test {
 protected:
  LocalBroker broker_ = LocalBroker::start().value();
  std::uint16_t port() const { return broker_.port(); }
};

// A node id is the hex SHA-256 of its token, which makes it predictable from the token alone.
TEST_F(LocalBrokerTest, ClientIdentitiesCountFromOne) {
  const auto first = broker_.new_identity();
  const auto second = broker_.new_identity();
  EXPECT_EQ(first.token, "lbt-1");
  EXPECT_EQ(second.token, "lbt-2");
  EXPECT_EQ(first.node_id, sha_hex("lbt-1"));
  EXPECT_EQ(second.node_id, sha_hex("lbt-2"));
  EXPECT_EQ(get(port(), "/status", first.token),
            answer("200 OK", "application/json",
                   R"({"balance":"0","difficulty":1,"height":0,"node_id":")" + first.node_id + "\"}"));
  EXPECT_EQ(broker_.base_url(), "http://127.0.0.1:" + std::to_string(port()));
}

TEST_F(LocalBrokerTest, StatusWithUnknownTokenHasEmptyNodeId) {
  EXPECT_EQ(body_of(get(port(), "/status", "nobody")), R"({"balance":"0","difficulty":1,"height":0,"node_id":""})");
  EXPECT_EQ(get(port(), "/health"), answer("200 OK", "application/json", "{}"));
}

// Method and path must both match: /status exists for GET but not for POST. The stream path with a
// topics query is unknown too while the topic filter is off.
TEST_F(LocalBrokerTest, UnknownEndpoints) {
  EXPECT_EQ(get(port(), "/nope"), kUnknown);
  EXPECT_EQ(get(port(), "/mesh/messages/stream?topics=a"), kUnknown);
  EXPECT_EQ(post(port(), "/status", ""), kUnknown);
  EXPECT_EQ(send_and_read(port(), "DELETE /mesh/messages HTTP/1.1\r\n\r\n"), kUnknown);
  EXPECT_EQ(get(port(), "/capabilities/revoked"), kUnknown);  // only with the option
}

TEST_F(LocalBrokerTest, Blobs) {
  const std::string hash = sha_hex("hello");
  EXPECT_EQ(post(port(), "/blobs", "hello"), answer("200 OK", "application/json", R"({"hash":")" + hash + "\"}"));
  EXPECT_EQ(get(port(), "/blobs/" + hash), answer("200 OK", "application/octet-stream", "hello"));
  EXPECT_EQ(get(port(), "/blobs/00"), answer("404 Not Found", "text/plain", "blob not found"));
}

// The sender is not subscribed to the topic here, and b is subscribed twice, yet b's list holds a
// single copy.
TEST_F(LocalBrokerTest, PublishReachesOtherSubscribersOnce) {
  const auto a = broker_.new_identity();
  const auto b = broker_.new_identity();
  const auto c = broker_.new_identity();
  for (const auto* who : {&a, &b, &b}) {
    EXPECT_EQ(post(port(), "/mesh/subscribe", R"({"topic":"t"})", who->token),
              answer("200 OK", "application/json", "{}"));
  }
  EXPECT_EQ(body_of(post(port(), "/mesh/publish", R"({"topic":"t","payload_hex":"AB"})", a.token)), "{}");
  const std::string listed = body_of(get(port(), "/mesh/messages", b.token));
  // The arrival time comes from the clock, so the text is compared only before and after it.
  EXPECT_TRUE(listed.starts_with(R"([{"from":")" + a.node_id + R"(","payload_hex":"AB","received_at":)")) << listed;
  EXPECT_TRUE(listed.ends_with(R"(,"topic":"t"}])")) << listed;
  EXPECT_EQ(body_of(get(port(), "/mesh/messages", b.token)), "[]");  // emptied
  EXPECT_EQ(body_of(get(port(), "/mesh/messages", a.token)), "[]");  // never its own
  EXPECT_EQ(body_of(get(port(), "/mesh/messages", c.token)), "[]");  // not subscribed
}

// A body that is not JSON acts like an empty object, so b subscribes to the empty topic. The
// publication names no topic either and therefore reaches b, with its numeric payload replaced by
// "".
TEST_F(LocalBrokerTest, MalformedBodiesTakeDefaults) {
  const auto a = broker_.new_identity();
  const auto b = broker_.new_identity();
  EXPECT_EQ(body_of(post(port(), "/mesh/subscribe", "not json", b.token)), "{}");  // subscribes ""
  EXPECT_EQ(body_of(post(port(), "/mesh/publish", R"({"payload_hex":7})", a.token)), "{}");
  const std::string listed = body_of(get(port(), "/mesh/messages", b.token));
  EXPECT_NE(listed.find(R"("payload_hex":"","received_at":)"), std::string::npos) << listed;
  EXPECT_TRUE(listed.ends_with(R"(,"topic":""}])")) << listed;
}

TEST_F(LocalBrokerTest, RequestEndsAtOnce) {
  EXPECT_EQ(post(port(), "/mesh/request", R"({"to":"nobody"})"),
            answer("504 Gateway Timeout", "text/plain", "no route"));
  // The setter returns the previous setting: false here, true when it is switched back below.
  EXPECT_FALSE(broker_.set_drop_requests(true));
  const auto b = broker_.new_identity();
  EXPECT_EQ(post(port(), "/mesh/request", R"({"to":")" + b.node_id + "\"}"),
            answer("504 Gateway Timeout", "text/plain", "request dropped"));
  EXPECT_TRUE(broker_.set_drop_requests(false));
}

// A request that timed out stays in the recipient's list with its token, so a late reply is
// possible. It is answered like a timely one, and so is a reply whose token is not a number.
TEST_F(LocalBrokerTest, ReplyAfterTimeoutChangesNothing) {
  const auto b = broker_.new_identity();
  EXPECT_EQ(post(port(), "/mesh/request", R"({"to":")" + b.node_id + R"(","timeout_ms":50})"),
            answer("504 Gateway Timeout", "text/plain", "request timed out"));
  const std::string queued = body_of(get(port(), "/mesh/messages", b.token));
  const auto at = queued.find("\"reply_token\":");
  ASSERT_NE(at, std::string::npos) << queued;
  // The searched text `"reply_token":` is 14 characters long, so the value starts at `at + 14`. It
  // ends at the next comma, because the topic member follows it.
  const std::string token = queued.substr(at + 14, queued.find(',', at) - at - 14);
  EXPECT_EQ(post(port(), "/mesh/reply", R"({"token":)" + token + R"(,"payload_hex":"01"})"),
            answer("200 OK", "application/json", "{}"));
  EXPECT_EQ(post(port(), "/mesh/reply", R"({"token":"x"})"), answer("200 OK", "application/json", "{}"));
}

TEST_F(LocalBrokerTest, IdleStreamSendsKeepAlive) {
  const auto b = broker_.new_identity();
  // The first after 100 empty polls 10 ms apart: about a second, more on a loaded machine.
  const auto started = std::chrono::steady_clock::now();
  // The stream would not end by itself: the read stops once the keep-alive text has arrived, and
  // 60 seconds is only the upper limit.
  const std::string got = send_and_read(
      port(), "GET /mesh/messages/stream HTTP/1.1\r\nAuthorization: Bearer " + b.token + "\r\n\r\n", 60s, false,
      ": keep-alive\n\n");
  // A little below the nominal 100 × 10 ms, to leave room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  // The added 4 keeps the blank line that ends the head in the compared text.
  EXPECT_EQ(got.substr(0, got.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(body_of(got), ": keep-alive\n\n");
}

// The stream stays open after the two messages, so the read ends by its 300 ms limit. The reply
// token appears only in the event of the message that has one.
TEST_F(LocalBrokerTest, StreamDeliversQueuedMessagesInOrder) {
  const auto b = broker_.new_identity();
  broker_.deliver(b.node_id, {"x", "t", "01", 1, std::nullopt});
  broker_.deliver(b.node_id, {"y", "t", "02", 2, 9});
  const std::string got =
      send_and_read(port(), "GET /mesh/messages/stream HTTP/1.1\r\nAuthorization: Bearer " + b.token + "\r\n\r\n", 300ms);
  EXPECT_EQ(body_of(got),
            "data: {\"from\":\"x\",\"topic\":\"t\",\"payload_hex\":\"01\",\"received_at\":1}\n\n"
            "data: {\"from\":\"y\",\"topic\":\"t\",\"payload_hex\":\"02\",\"received_at\":2,\"reply_token\":9}\n\n");
}

TEST_F(LocalBrokerTest, HeadWithoutEndGetsNoAnswer) {
  // Closing the write side tells the broker that the rest of the head will not come, and it hangs
  // up without an error response.
  EXPECT_EQ(send_and_read(port(), "GET /status HTTP/1.1\r\n", 5000ms, /*close_write=*/true), "");
}

// A length this far beyond the accepted size ends the connection without a response, unlike the
// 503 given when too many acceptable bodies are announced at once.
TEST_F(LocalBrokerTest, HugeContentLengthGetsNoAnswer) {
  EXPECT_EQ(send_and_read(port(), "POST /blobs HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nabc", 5000ms), "");
}

TEST_F(LocalBrokerTest, ShortBodyIsCutAtTheEnd) {
  // The body ends with the input: what arrived is stored.
  const std::string got =
      send_and_read(port(), "POST /blobs HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 5000ms, /*close_write=*/true);
  EXPECT_EQ(body_of(got), R"({"hash":")" + sha_hex("abc") + "\"}");
}

// The reply token alone is not enough: the reply must also come from the node the request was sent
// to. Wrong replies get the same 200 answer, so only the payload the requester receives shows
// which one counted.
TEST_F(LocalBrokerTest, OnlyTheRecipientsReplyCounts) {
  const auto a = broker_.new_identity();
  const auto b = broker_.new_identity();
  const auto forger = broker_.new_identity();
  std::string reply;
  // The request blocks until it is answered or times out, so it needs its own thread while this
  // one plays the recipient.
  std::thread requester([&] {
    reply = post(port(), "/mesh/request",
                 R"({"to":")" + b.node_id + R"(","topic":"t","payload_hex":"00","timeout_ms":3000})", a.token);
  });
  // The recipient's copy of the request shows its token.
  std::string queued;
  // Each read empties the list, so the loop must stop at the first one that shows the token. 300
  // rounds of 10 ms roughly match the request's timeout of 3000 ms.
  for (int i = 0; i < 300 && queued.find("\"reply_token\":") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    queued = body_of(get(port(), "/mesh/messages", b.token));
  }
  const auto at = queued.find("\"reply_token\":");
  ASSERT_NE(at, std::string::npos) << queued;
  const std::string token = queued.substr(at + 14, queued.find_first_of(",}", at) - at - 14);
  // Another client's answer is taken as always, and dropped.
  const std::string ok = answer("200 OK", "application/json", "{}");
  // Had this reply or the next one without a token been accepted, the requester would see "66"
  // instead of "01".
  EXPECT_EQ(post(port(), "/mesh/reply", R"({"token":)" + token + R"(,"payload_hex":"66"})", forger.token), ok);
  EXPECT_EQ(post(port(), "/mesh/reply", R"({"token":)" + token + R"(,"payload_hex":"66"})"), ok);
  EXPECT_EQ(post(port(), "/mesh/reply", R"({"token":)" + token + R"(,"payload_hex":"01"})", b.token), ok);
  // The thread writes `reply`, so it may be read only after the join.
  requester.join();
  EXPECT_EQ(body_of(reply), R"({"payload_hex":"01"})");
}

TEST_F(LocalBrokerTest, WhatWaitsForANodeIsBounded) {
  const auto a = broker_.new_identity();
  const auto b = broker_.new_identity();
  ASSERT_EQ(body_of(post(port(), "/mesh/subscribe", R"({"topic":"t"})", b.token)), "{}");
  // Each publication carries a payload of 10 MiB, so the six below add up to 60 MiB.
  const std::string big = R"({"topic":"t","payload_hex":")" + std::string(10 * 1024 * 1024, 'a') + R"("})";
  for (int i = 0; i < 6; ++i) ASSERT_EQ(body_of(post(port(), "/mesh/publish", big, a.token)), "{}");
  // 60 MiB wait for b: one more large request does not fit, a publication passes b by.
  const std::string request =
      R"({"to":")" + b.node_id + R"(","topic":"t","timeout_ms":50,"payload_hex":")" + std::string(5 << 20, 'b') + "\"}";
  EXPECT_EQ(post(port(), "/mesh/request", request, a.token),
            answer("503 Service Unavailable", "text/plain", "the recipient has too much waiting for it"));
  // A publisher is not told that a subscriber was passed by; the count of 6 below, not 7, shows
  // it.
  EXPECT_EQ(body_of(post(port(), "/mesh/publish", big, a.token)), "{}");
  // Counts messages by their topic member, which occurs once in each; the payloads consist of the
  // letter a and cannot match.
  const auto count = [](const std::string& listed) {
    const std::string_view member = "\"topic\":\"t\"";
    std::size_t n = 0;
    for (auto at = listed.find(member); at != std::string::npos; at = listed.find(member, at + 1)) ++n;
    return n;
  };
  // Sent by hand to allow 60 seconds, since the answer is more than 60 MiB long.
  const std::string list_request = "GET /mesh/messages HTTP/1.1\r\nAuthorization: Bearer " + b.token + "\r\n\r\n";
  EXPECT_EQ(count(body_of(send_and_read(port(), list_request, 60s))), 6u);
  // Taken: there is room again.
  EXPECT_EQ(body_of(post(port(), "/mesh/publish", big, a.token)), "{}");
  EXPECT_EQ(count(body_of(send_and_read(port(), list_request, 60s))), 1u);
}

// Room is reserved by the announced length, not by the bytes that have arrived. Six times 40 MiB,
// 240 MiB in all, is admitted, and a seventh body would make it 280 MiB.
TEST_F(LocalBrokerTest, BodiesHeldAtOnceAreBounded) {
  // Six connections announce the largest body and send none of it.
  const std::string head = "POST /blobs HTTP/1.1\r\nContent-Length: " + std::to_string(40u << 20) + "\r\n\r\n";
  boost::asio::io_context io;
  // Keeps the sockets open, and with them the broker's reservations, until the vector is cleared.
  std::vector<boost::asio::ip::tcp::socket> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.emplace_back(io);
    waiting.back().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port()});
    boost::asio::write(waiting.back(), boost::asio::buffer(head));
  }
  // Gives the broker time to read all six heads; otherwise the seventh could be counted before one
  // of them.
  std::this_thread::sleep_for(300ms);
  // The seventh would take the broker past what it reads at once.
  EXPECT_EQ(send_and_read(port(), head, 5000ms), answer("503 Service Unavailable", "text/plain",
                                                        "too many large requests at once"));
  // Closing the connections must release their share, or the small upload below would be refused
  // as well.
  waiting.clear();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(body_of(post(port(), "/blobs", "x")), R"({"hash":")" + sha_hex("x") + "\"}");
}

// The head is complete and well formed, so its padding of 100 KiB is the only reason for the
// missing answer.
TEST_F(LocalBrokerTest, AHeadPastItsBoundGetsNoAnswer) {
  const std::string head = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(100 * 1024, 'p') + "\r\n\r\n";
  EXPECT_EQ(send_and_read(port(), head, 5000ms), "");
}

// A web page in a browser on the machine reaches the broker too: by a simple
// cross-origin request (a text/plain fetch, a form post) or, after pointing
// a name of its own at 127.0.0.1, as a same-origin page that may send any
// header (a guessed token included) and read the answer.
TEST_F(LocalBrokerTest, RequestsFromWebPagesAreRefused) {
  const auto a = broker_.new_identity();
  const auto b = broker_.new_identity();
  ASSERT_EQ(body_of(post(port(), "/mesh/subscribe", R"({"topic":"t"})", b.token)), "{}");
  ASSERT_EQ(body_of(post(port(), "/mesh/publish", R"({"topic":"t","payload_hex":"aa"})", a.token)), "{}");
  const std::string p = std::to_string(port());
  // Sends the right Host, so that a refusal can only come from the Origin line in `extra`.
  const auto post_from = [&](const std::string& extra, const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string page = "Origin: http://page.example\r\nContent-Type: text/plain;charset=UTF-8\r\n";
  const std::string form = "Origin: null\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  // The reverse case: no Origin and a valid token, but a foreign Host. A correct token must not
  // outweigh it.
  const std::string rebound = "Host: rebound.example:" + p + "\r\nAuthorization: Bearer " + b.token + "\r\n";
  const std::string refused = answer("403 Forbidden", "text/plain", "request from a web page refused");
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"directed request", post_from(page, "/mesh/request",
                                     R"({"to":")" + b.node_id + R"(","topic":"t","payload_hex":"bb","timeout_ms":0})")},
      {"publication", post_from(page, "/mesh/publish", R"({"topic":"t","payload_hex":"cc"})")},
      {"form post", post_from(form, "/mesh/subscribe", "topic=t")},
      {"blob", post_from(page, "/blobs", "planted")},
      {"rebound read", "GET /mesh/messages HTTP/1.1\r\n" + rebound + "\r\n"},
      {"rebound stream", "GET /mesh/messages/stream HTTP/1.1\r\n" + rebound + "\r\n"},
      {"rebound status", "GET /status HTTP/1.1\r\n" + rebound + "\r\n"},
  };
  // The same answer for all cases shows that the check comes before the endpoint is handled,
  // whatever the method or path.
  for (const auto& c : cases) EXPECT_EQ(send_and_read(port(), c.request), refused) << c.what;
  // Only the real client's publication waits for b, and nothing was stored.
  const std::string left = body_of(get(port(), "/mesh/messages", b.token));
  EXPECT_TRUE(left.starts_with(R"([{"from":")" + a.node_id + R"(","payload_hex":"aa","received_at":)")) << left;
  // "},{" would separate two entries, so its absence means that exactly one message waited.
  EXPECT_EQ(left.find("},{"), std::string::npos) << left;
  // The hash is computable without the upload's answer, so this shows that the refused body was
  // not stored.
  EXPECT_EQ(body_of(get(port(), "/blobs/" + sha_hex("planted"))), "blob not found");
}

// Sends `head`, then one byte of filler every 50 ms until the broker ends
// the connection or `guard` has passed; what came back, and whether it ended.
struct Trickled {
  // Stays false when the guard time ran out with the connection still open.
  bool ended = false;
  std::string received;
};
Trickled trickle(std::uint16_t port, const std::string& head, std::chrono::seconds guard) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(head));
  // Without this, the read below would wait for an answer and the filler bytes would stop.
  socket.non_blocking(true);
  Trickled out;
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!out.ended && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    std::array<char, 512> chunk{};
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
    out.received.append(chunk.data(), n);
    // `would_block` only means that nothing has arrived yet; any other error, the end of the
    // stream included, means the broker has finished with the connection.
    if (ec && ec != boost::asio::error::would_block) out.ended = true;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the whole test program.
    if (::send(socket.native_handle(), "a", 1, MSG_NOSIGNAL) != 1) out.ended = true;
  }
  return out;
}

// A client that keeps sending a byte now and then has its whole request
// bounded, not each read: the broker ends it unanswered, and what it held
// of the bodies read at once is free again.
TEST(LocalBrokerOptions, ASlowRequestEndsAtItsLimit) {
  LocalBroker broker = LocalBroker::start({.request_limit = 1s}).value();
  const struct {
    const char* what;
    std::string head;
  } cases[] = {
      {"head", "GET /health HTTP/1.1\r\nX-Pad: "},
      {"body", "POST /blobs HTTP/1.1\r\nContent-Length: " + std::to_string(40u << 20) + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const Trickled got = trickle(broker.port(), c.head, 30s);
    EXPECT_TRUE(got.ended) << c.what;
    EXPECT_EQ(got.received, "") << c.what;
  }
}

// The query's "a%2F1" must match the topic "a/1", so the names are decoded before they are
// compared. The listed topic c has no messages and does no harm.
TEST(LocalBrokerOptions, TopicFilter) {
  LocalBroker broker = LocalBroker::start({.topic_filter = true}).value();
  const auto b = broker.new_identity();
  broker.deliver(b.node_id, {"x", "a/1", "01", 1, std::nullopt});
  broker.deliver(b.node_id, {"x", "b", "02", 1, std::nullopt});
  const std::string got = send_and_read(
      broker.port(), "GET /mesh/messages/stream?topics=a%2F1,c HTTP/1.1\r\nAuthorization: Bearer " + b.token + "\r\n\r\n",
      300ms);
  EXPECT_EQ(body_of(got), "data: {\"from\":\"x\",\"topic\":\"a/1\",\"payload_hex\":\"01\",\"received_at\":1}\n\n");
  // The other topic stays queued.
  EXPECT_EQ(body_of(get(broker.port(), "/mesh/messages", b.token)),
            R"([{"from":"x","payload_hex":"02","received_at":1,"topic":"b"}])");
}

// Revoking needs a known token, because the issuer recorded is the caller's node id. The entry set
// beforehand stays and the new one is added after it, while the two refused calls leave no trace.
TEST(LocalBrokerOptions, Capabilities) {
  LocalBroker broker = LocalBroker::start({.capabilities = true}).value();
  broker.set_revoked({{"ab", 7}});
  const auto a = broker.new_identity();
  EXPECT_EQ(post(broker.port(), "/capabilities/revoke", R"({"nonce":5})"),
            answer("403 Forbidden", "text/plain", "unknown token"));
  EXPECT_EQ(post(broker.port(), "/capabilities/revoke", R"({"nonce":-5})", a.token),
            answer("400 Bad Request", "text/plain", "nonce must be an unsigned integer"));
  const std::string revoked = body_of(post(broker.port(), "/capabilities/revoke", R"({"nonce":5})", a.token));
  // Only the prefix of the transaction id is fixed here.
  EXPECT_TRUE(revoked.starts_with(R"({"tx_id":"tx-)")) << revoked;
  EXPECT_EQ(body_of(get(broker.port(), "/capabilities/revoked")),
            R"([{"issuer":"ab","nonce":7},{"issuer":")" + a.node_id + R"(","nonce":5}])");
}

TEST(LocalBrokerOptions, FixedPortInUseFails) {
  LocalBroker first = LocalBroker::start().value();
  auto second = LocalBroker::start({.port = first.port()});
  // reuse_address lets a port be taken again only once nobody listens on it.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "bind mock broker");
  // The message names the failed step, and the single cause beneath it carries the underlying
  // error.
  ASSERT_EQ(second.error().causes().size(), 1u);
}

// A broker restarted on its port gives its clients the same tokens, known
// before it takes a connection: the clients' own reconnects find their nodes.
TEST(LocalBrokerOptions, ClientsAreTheSameAfterARestartAndKnownAtOnce) {
  std::vector<LocalBroker::Identity> before;
  std::uint16_t port = 0;
  {
    LocalBroker first = LocalBroker::start({.clients = 2}).value();
    before = first.clients();
    port = first.port();
    EXPECT_EQ(first.new_identity().token, "lbt-3");  // counted on from them
  }
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].token, "lbt-1");
  EXPECT_EQ(before[1].node_id, sha_hex("lbt-2"));
  // Takes the port the first broker was given, so clients that kept the old address reach the new
  // one.
  LocalBroker again = LocalBroker::start({.port = port, .clients = 2}).value();
  ASSERT_EQ(again.clients().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again.clients()[i].token, before[i].token);
    // No call to `new_identity` comes before this, so the status answer shows that the old tokens
    // are known from the start.
    EXPECT_EQ(body_of(get(port, "/status", before[i].token)),
              R"({"balance":"0","difficulty":1,"height":0,"node_id":")" + before[i].node_id + "\"}");
  }
}

}  // namespace
}  // namespace zu_coord
