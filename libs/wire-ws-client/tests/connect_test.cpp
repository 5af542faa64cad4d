// The websocket client end to end against a websocket wire peer of our own
// on 127.0.0.1, plain and over TLS with certificates made for the run.

#include "wire_ws_client/connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "wire_ws_testing/run.hpp"
#include "wire_ws_testing/ws_server.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/hello.hpp"

namespace wire_ws_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;
using wire_ws_testing::WsConn;
using wire_ws_testing::WsMessage;
using wire_ws_testing::WsServer;
using wire_ws_testing::WsServerConfig;
using zu_wire::codec::Received;
using zu_wire::codec::Refusal;
using zu_wire::net::AsyncClient;

const zu_wire::net::ApiInfo kApi{"test.ws", 1, 0xabc, zu_wire::codec::OpTable{{{1, 0x11}, {2, 0x22}}}};

// The one frame a message holds; nullopt when it holds anything else.
std::optional<Received> one_frame(const WsMessage& m) {
  zu_wire::codec::Decoder decoder;
  auto frames = decoder.push(m.bytes);
  if (!frames || frames->size() != 1 || decoder.buffered() != 0) return std::nullopt;
  return std::move(frames->front());
}

// What the peer does with a connection's first message, the hello.
enum class HelloAct { Accept, Refuse, Silent };

// A wire peer: answers the hello, then hands each request to `on_call`
// (default: a response echoing the request's payload).
struct Peer {
  std::atomic<HelloAct> hello = HelloAct::Accept;
  std::function<void(WsConn&, const Received&)> on_call;

  WsServerConfig config(std::optional<wire_ws_testing::KeyPair> tls = std::nullopt) {
    WsServerConfig c;
    c.tls = std::move(tls);
    c.on_message = [this](WsConn& conn, const WsMessage& m) {
      auto frame = one_frame(m);
      if (!frame) return;
      if (frame->kind == zu_wire::K_HELLO) {
        if (hello == HelloAct::Silent) return;
        auto payload = hello == HelloAct::Accept ? zu_wire::codec::ok_payload(5, 3, {})
                                                 : zu_wire::codec::enc(Refusal{Refusal::Gate{"who are you"}});
        conn.send_binary(zu_wire::codec::frame(zu_wire::K_HELLO, 0, 0, payload));
        return;
      }
      if (on_call) return on_call(conn, *frame);
      conn.send_binary(zu_wire::codec::frame(zu_wire::K_RESP, frame->id, frame->op, frame->payload));
    };
    return c;
  }
};

class WsConnect : public ::testing::Test {
 protected:
  ~WsConnect() override { pool.join(); }

  // Limits for tests that are not about them: opening TLS under the
  // sanitizers on a busy machine can take longer than the real 1 s.
  static Options relaxed() {
    Options o;
    o.open_limit = 20s;
    o.deadline = 20s;
    return o;
  }

  zu::Expected<AsyncClient, WireError> open(const std::string& url, Options options = relaxed()) {
    return wire_ws_testing::run_on(pool.get_executor(), connect(url, kApi, zu::Bytes{1, 2, 3}, std::move(options)));
  }
  zu::Expected<zu::Bytes, WireError> call(const AsyncClient& client, zu::Bytes request) {
    return wire_ws_testing::run_on(pool.get_executor(), client.call_bytes(2, std::move(request)));
  }
  Options trusting() {
    Options o = relaxed();
    o.tls.extra_roots_pem = {pki.root_pem};
    return o;
  }

  asio::thread_pool pool{2};
  wire_ws_testing::TestPki pki = wire_ws_testing::make_test_pki();
};

TEST_F(WsConnect, HelloAndCallsTravelOneFramePerBinaryMessage) {
  Peer peer;
  WsServer server(peer.config());
  Options one_second = relaxed();
  one_second.deadline = 1s;  // announced in the hello
  auto client = open(server.url("/cell"), one_second);
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  EXPECT_EQ(client->session(), 5u);
  EXPECT_EQ(call(*client, {7, 7, 7}).value(), (zu::Bytes{7, 7, 7}));

  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) EXPECT_TRUE(m.binary);
  auto hello = one_frame(messages[0]);
  ASSERT_TRUE(hello.has_value());
  auto parts = zu_wire::codec::split_hello_ops(hello->payload);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->hello, (zu_wire::codec::Hello{"test.ws", 1, 0xabc, {1, 2, 3}, false}));
  EXPECT_EQ(parts->ext, (zu_wire::codec::HelloExt{3, 1000}));
  EXPECT_EQ(parts->table, kApi.ops);
  EXPECT_EQ(messages[1].bytes.size(), zu_wire::kHeaderLen + 3);
}

TEST_F(WsConnect, TwoCallsWrittenTogetherAreTwoMessages) {
  Peer peer;
  WsServer server(peer.config());
  auto client = open(server.url());
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  auto a = wire_ws_testing::start(pool.get_executor(), client->call_bytes(2, zu::Bytes(10, 1)));
  auto b = wire_ws_testing::start(pool.get_executor(), client->call_bytes(2, zu::Bytes(300, 2)));
  EXPECT_EQ(a.get().value(), zu::Bytes(10, 1));
  EXPECT_EQ(b.get().value(), zu::Bytes(300, 2));
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 3u);
  std::multiset<std::size_t> sizes{messages[1].bytes.size(), messages[2].bytes.size()};
  EXPECT_EQ(sizes, (std::multiset<std::size_t>{17 + 10, 17 + 300}));
  for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(one_frame(messages[i]).has_value());
}

TEST_F(WsConnect, MessagesFromTheServerAreAByteStreamToTheClient) {
  Peer peer;
  std::mutex mu;
  std::vector<Received> held;
  std::atomic<bool> halves = false;
  peer.on_call = [&](WsConn& conn, const Received& req) {
    if (halves) {
      const zu::Bytes whole = zu_wire::codec::frame(zu_wire::K_RESP, req.id, 2, zu::Bytes{1, 2, 3, 4});
      conn.send_binary(zu::Bytes(whole.begin(), whole.begin() + 9));
      conn.send_binary(zu::Bytes(whole.begin() + 9, whole.end()));
      return;
    }
    std::lock_guard lock(mu);
    held.push_back(req);
    if (held.size() < 2) return;
    // Both answers in one message, then a text message that is dropped.
    zu::Bytes both = zu_wire::codec::frame(zu_wire::K_RESP, held[0].id, 2, zu::Bytes{0xA});
    const zu::Bytes second = zu_wire::codec::frame(zu_wire::K_RESP, held[1].id, 2, zu::Bytes{0xB});
    both.insert(both.end(), second.begin(), second.end());
    conn.send_text("ignore me");
    conn.send_binary(both);
    held.clear();
  };
  WsServer server(peer.config());
  auto client = open(server.url());
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  auto a = wire_ws_testing::start(pool.get_executor(), client->call_bytes(2, {1}));
  auto b = wire_ws_testing::start(pool.get_executor(), client->call_bytes(2, {2}));
  auto ra = a.get().value();
  auto rb = b.get().value();
  EXPECT_EQ(std::multiset<zu::Bytes>({ra, rb}), std::multiset<zu::Bytes>({{0xA}, {0xB}}));

  // Half a frame per message.
  halves = true;
  EXPECT_EQ(call(*client, {}).value(), (zu::Bytes{1, 2, 3, 4}));
}

TEST_F(WsConnect, AnAnswerOfTheLargestPayloadIsRead) {
  Peer peer;
  zu::Bytes largest(zu_wire::kMaxPayload, 0x5A);
  largest.back() = 1;
  peer.on_call = [&](WsConn& conn, const Received& req) {
    conn.send_binary(zu_wire::codec::frame(zu_wire::K_RESP, req.id, 2, largest));
  };
  WsServer server(peer.config());
  // Moving 16 MiB through the sanitizers took longer than 20 s on a loaded machine.
  Options patient = relaxed();
  patient.deadline = 120s;
  auto client = open(server.url(), patient);
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  auto answer = call(*client, {});
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_TRUE(*answer == largest);
}

TEST_F(WsConnect, ACloseFromTheServerFailsTheCallsInFlight) {
  Peer peer;
  peer.on_call = [](WsConn& conn, const Received&) { conn.close(); };
  WsServer server(peer.config());
  Options slow = relaxed();
  auto client = open(server.url(), slow);
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  auto r = call(*client, {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Closed");
}

TEST_F(WsConnect, HelloRefusedOrUnanswered) {
  Peer peer;
  peer.hello = HelloAct::Refuse;
  WsServer server(peer.config());
  auto refused = open(server.url());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug(), R"x(Refused(Gate("who are you")))x");

  peer.hello = HelloAct::Silent;
  Options quick = relaxed();
  quick.deadline = 150ms;
  auto silent = open(server.url(), quick);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().debug(), "Timeout");
}

TEST_F(WsConnect, TheHellosRefusalOverTls) {
  Peer peer;
  peer.hello = HelloAct::Refuse;
  WsServer server(peer.config(pki.local));
  auto refused = open(server.url("/", "localhost"), trusting());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug(), R"x(Refused(Gate("who are you")))x");
  EXPECT_TRUE(server.wait_until([&] { return server.ended() == 1; }));
}

// A websocket on which nothing happens stays open: the client pings it at
// half its idle limit and the server's answers count as life.
TEST_F(WsConnect, AQuietWebsocketIsKeptAliveByPings) {
  Peer peer;
  WsServer server(peer.config(pki.local));
  Options options = trusting();
  options.idle_limit = 200ms;
  auto client = open(server.url("/", "localhost"), options);
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  std::this_thread::sleep_for(1s);  // five idle limits without a call
  EXPECT_GE(server.pings(), 2u);
  EXPECT_EQ(call(*client, {9}).value(), zu::Bytes{9});
  EXPECT_EQ(server.ended(), 0u);
}

// A server that stops reading answers no ping: the websocket ends after the
// idle limit and the call in flight fails Closed long before its deadline.
TEST_F(WsConnect, AWebsocketThatFallsSilentEndsAndFailsTheCallsInFlight) {
  for (const bool tls : {false, true}) {
    Peer peer;
    peer.on_call = [](WsConn& conn, const Received&) { conn.mute(); };
    WsServer server(tls ? peer.config(pki.local) : peer.config());
    Options options = trusting();
    options.idle_limit = 200ms;
    options.deadline = 20s;
    auto client = open(server.url("/", "localhost"), options);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    auto r = call(*client, {1});
    ASSERT_FALSE(r.has_value()) << (tls ? "wss" : "ws");
    EXPECT_EQ(r.error().debug(), "Closed") << (tls ? "wss" : "ws");
  }
}

// A server that breaks the websocket protocol, or closes without ending
// TCP, and then answers nothing (no close message, no TLS goodbye, no end of
// TCP) is cut off within about a second: the call in flight fails Closed
// and the connection is gone, long before the call's deadline or the idle
// limit would end them.
TEST_F(WsConnect, AServerThatBreaksTheProtocolIsCutOffWithinAboutASecond) {
  struct Case {
    const char* what;
    zu::Bytes bytes;  // as sent on the connection, under the framing
  };
  zu::Bytes long_ping{0x89, 0x7E, 0x00, 0x7E};
  long_ping.resize(4 + 126, 0x70);
  const Case cases[] = {
      {"a masked frame", {0x82, 0x81, 0x01, 0x02, 0x03, 0x04, 0x55}},
      {"a length of 2^62", {0x82, 0x7F, 0x40, 0, 0, 0, 0, 0, 0, 0}},
      {"a ping of 126 bytes", long_ping},
      {"a fragmented ping", {0x09, 0x00}},
      {"a reserved opcode", {0x83, 0x00}},
      {"a reserved bit", {0xC2, 0x00}},
      {"a close code of 1004", {0x88, 0x02, 0x03, 0xEC}},
      {"a close code of 999", {0x88, 0x02, 0x03, 0xE7}},
      {"a close reason that is not UTF-8", {0x88, 0x04, 0x03, 0xE8, 0xFF, 0xFE}},
      {"a second close", {0x88, 0x02, 0x03, 0xE8, 0x88, 0x02, 0x03, 0xE8}},
      {"a continuation of nothing", {0x80, 0x00}},
      {"a close that TCP's end never follows", {0x88, 0x02, 0x03, 0xE8}},
  };
  struct Run {
    std::string which;
    Peer peer;
    std::unique_ptr<WsServer> server;
    std::optional<AsyncClient> client;
    std::future<zu::Expected<zu::Bytes, WireError>> answer;
  };
  std::vector<std::unique_ptr<Run>> runs;
  Options options = trusting();
  options.idle_limit = 600s;
  options.deadline = 60s;
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      auto run = std::make_unique<Run>();
      run->which = std::string(tls ? "wss, " : "ws, ") + c.what;
      run->peer.on_call = [bytes = c.bytes](WsConn& conn, const Received&) {
        conn.send_raw(bytes);
        conn.drain();
      };
      run->server = std::make_unique<WsServer>(tls ? run->peer.config(pki.local) : run->peer.config());
      auto client = open(run->server->url("/", "localhost"), options);
      ASSERT_TRUE(client.has_value()) << run->which << ": " << client.error().debug();
      run->client.emplace(std::move(*client));
      runs.push_back(std::move(run));
    }
  }
  // About a second each, side by side; 5 s allows for a busy machine.
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (auto& run : runs) run->answer = wire_ws_testing::start(pool.get_executor(), run->client->call_bytes(2, {1}));
  for (auto& run : runs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    EXPECT_TRUE(run->server->wait_until([&] { return run->server->ended() == 1; }, left)) << run->which;
    EXPECT_EQ(run->answer.wait_until(until), std::future_status::ready) << run->which;
  }
  // Without the cut the answers would wait for the deadline: ending the
  // servers first keeps a failing run short.
  for (auto& run : runs) run->server.reset();
  for (auto& run : runs) {
    auto r = run->answer.get();
    ASSERT_FALSE(r.has_value()) << run->which;
    EXPECT_EQ(r.error().debug(), "Closed") << run->which;
  }
}

// A server that keeps sending (pings, unasked pongs or text every 100 ms)
// but never reads cannot hold a message it does not take: once a write has
// moved no byte for the deadline the connection ends, and what waits on it
// fails Closed, long before the idle limit (which the server's traffic
// would keep from running out anyway) or the subscription's own wait.
TEST_F(WsConnect, AServerThatSendsButNeverReadsCannotHoldAWrite) {
  struct Case {
    const char* what;
    zu::Bytes bytes;  // as sent every 100 ms, under the framing
  };
  const Case cases[] = {
      {"pings", {0x89, 0x00}},
      {"pongs", {0x8A, 0x00}},
      {"text", {0x81, 0x01, 'x'}},
  };
  struct Run {
    std::string which;
    zu::Bytes bytes;
    std::atomic<WsConn*> held{nullptr};  // muted once the hello is answered
    Peer peer;
    std::unique_ptr<WsServer> server;
    std::optional<AsyncClient> client;
    std::optional<zu_wire::net::Subscription> sub;
  };
  std::vector<std::unique_ptr<Run>> runs;
  Options options = trusting();
  options.deadline = 1s;
  options.idle_limit = 600s;  // far beyond the bound below, so that it cannot be what ends the connection
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      auto run = std::make_unique<Run>();
      run->which = std::string(tls ? "wss, " : "ws, ") + c.what;
      run->bytes = c.bytes;
      WsServerConfig config = tls ? run->peer.config(pki.local) : run->peer.config();
      config.on_message = [answer = config.on_message, held = &run->held](WsConn& conn, const WsMessage& m) {
        answer(conn, m);
        conn.mute();
        *held = &conn;
      };
      run->server = std::make_unique<WsServer>(std::move(config));
      auto client = open(run->server->url("/", "localhost"), options);
      ASSERT_TRUE(client.has_value()) << run->which << ": " << client.error().debug();
      run->client.emplace(std::move(*client));
      runs.push_back(std::move(run));
    }
  }
  // More than the socket buffers on both sides hold.
  std::vector<std::future<zu::Expected<zu::Bytes, WireError>>> calls;
  for (auto& run : runs) {
    auto sub = run->client->subscribe_bytes(1, {});
    ASSERT_TRUE(sub.has_value()) << run->which;
    run->sub.emplace(std::move(*sub));
    calls.push_back(wire_ws_testing::start(pool.get_executor(), run->client->call_bytes(2, zu::Bytes(8 << 20, 5))));
  }
  std::atomic<bool> stop = false;
  std::thread sender([&] {
    while (!stop) {
      for (auto& run : runs) {
        if (WsConn* conn = run->held) conn->send_raw(run->bytes);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // A second after each write stalls, side by side; the subscriptions would
  // wait 120 s. The writes first fill the socket buffers, which alone takes
  // about a second but took up to 15 s on a loaded machine: the bound allows
  // for that, and stays far below the subscriptions' wait and the idle limit.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<zu::Expected<std::optional<zu::Bytes>, WireError>>> nexts;
  for (auto& run : runs) nexts.push_back(wire_ws_testing::start(pool.get_executor(), run->sub->next(120s)));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto next = nexts[i].get();
    EXPECT_EQ(next ? std::string("an item") : next.error().debug(), "Closed") << runs[i]->which;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  stop = true;
  sender.join();
  for (auto& call : calls) EXPECT_FALSE(call.get().has_value());
}

// An answer cut off inside its frame, by a close message or by the end of
// the connection, fails the call with Closed; nothing half-read is handed out.
TEST_F(WsConnect, AnAnswerCutOffMidFrameFailsTheCallClosed) {
  for (const bool tls : {false, true}) {
    for (const bool goodbye : {true, false}) {
      Peer peer;
      peer.on_call = [goodbye](WsConn& conn, const Received& req) {
        const zu::Bytes whole = zu_wire::codec::frame(zu_wire::K_RESP, req.id, 2, zu::Bytes(100, 7));
        conn.send_binary(zu::Bytes(whole.begin(), whole.begin() + 30));  // the header and part of the payload
        if (goodbye) {
          conn.close();
        } else {
          conn.drop();
        }
      };
      WsServer server(tls ? peer.config(pki.local) : peer.config());
      Options options = trusting();
      options.deadline = 20s;
      auto client = open(server.url("/", "localhost"), options);
      ASSERT_TRUE(client.has_value()) << client.error().debug();
      auto r = call(*client, {1});
      const std::string which = std::string(tls ? "wss" : "ws") + (goodbye ? ", close" : ", drop");
      ASSERT_FALSE(r.has_value()) << which;
      EXPECT_EQ(r.error().debug(), "Closed") << which;
      EXPECT_EQ(call(*client, {2}).error().debug(), "Closed") << which;
    }
  }
}

// 16 calls wait while the server sends well-formed frames in hostile orders
// (stray, doubled and foreign answers, a second hello, kinds only a client
// sends), answers half of them, then ends as each case says. Every call ends
// with its own answer or an error, never another call's answer.
TEST_F(WsConnect, HostileOrdersOfFramesEndEveryCallWithItsOwnAnswerOrAnError) {
  enum class End : std::uint8_t { AnswerRest, Close, Drop, CutThenDrop, Silence };
  using zu_wire::codec::frame;
  for (const End end : {End::AnswerRest, End::Close, End::Drop, End::CutThenDrop, End::Silence}) {
    SCOPED_TRACE(static_cast<int>(end));
    Peer peer;
    std::mutex mu;
    std::vector<Received> held;
    peer.on_call = [&](WsConn& conn, const Received& req) {
      std::lock_guard lock(mu);
      held.push_back(req);
      if (held.size() < 16) return;
      const zu::Bytes refusal = zu_wire::codec::enc(Refusal{Refusal::Right{"hostile"}});
      const std::uint64_t first = held.front().id;
      const zu::Bytes nine{9};
      conn.send_binary(frame(zu_wire::K_RESP, first + 1000, 2, nine));  // an id never sent
      conn.send_binary(frame(zu_wire::K_ERR, ~0ull, 2, refusal));      // a refusal for an unknown id
      conn.send_binary(frame(zu_wire::K_HELLO, 0, 0, zu_wire::codec::ok_payload(6, 3, {})));
      conn.send_binary(frame(zu_wire::K_REQ, first + 2000, 2, nine));
      conn.send_binary(frame(4, first + 3000, 2, nine));
      conn.send_binary(frame(zu_wire::K_ITEM, first, 2, nine));
      // Half of them answered, out of order, each twice, in one message.
      zu::Bytes answers;
      for (std::size_t i = held.size(); i-- > 0;) {
        if (i % 2 != 0) continue;
        for (int twice = 0; twice < 2; ++twice) {
          const zu::Bytes f = frame(zu_wire::K_RESP, held[i].id, 2, held[i].payload);
          answers.insert(answers.end(), f.begin(), f.end());
        }
      }
      conn.send_binary(answers);
      switch (end) {
        case End::AnswerRest:
          for (std::size_t i = 1; i < held.size(); i += 2) {
            conn.send_binary(frame(zu_wire::K_RESP, held[i].id, 2, held[i].payload));
          }
          break;
        case End::Close:
          conn.close();
          break;
        case End::Drop:
          conn.drop();
          break;
        case End::CutThenDrop: {
          const zu::Bytes whole = frame(zu_wire::K_RESP, held[1].id, 2, held[1].payload);
          conn.send_binary(zu::Bytes(whole.begin(), whole.begin() + 10));
          conn.drop();
          break;
        }
        case End::Silence:
          break;
      }
      held.clear();
    };
    WsServer server(peer.config());
    Options options = relaxed();
    options.deadline = 2s;  // ends the silent case; long enough for a busy machine
    auto client = open(server.url(), options);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    std::vector<std::future<zu::Expected<zu::Bytes, WireError>>> calls;
    for (std::uint8_t i = 0; i < 16; ++i) {
      calls.push_back(wire_ws_testing::start(pool.get_executor(), client->call_bytes(2, zu::Bytes{i, i})));
    }
    std::size_t answered = 0;
    for (std::uint8_t i = 0; i < 16; ++i) {
      ASSERT_EQ(calls[i].wait_for(10s), std::future_status::ready) << "call " << int{i} << " never ended";
      const auto got = calls[i].get();
      if (got) {
        EXPECT_EQ(*got, (zu::Bytes{i, i})) << "call " << int{i} << " got another call's answer";
        ++answered;
      } else {
        EXPECT_EQ(got.error().debug(), end == End::Silence ? "Timeout" : "Closed") << "call " << int{i};
      }
    }
    EXPECT_EQ(answered, end == End::AnswerRest ? 16u : 8u);
  }
}

// "ws://localhost.evil/" and "ws://localhost@evil/" are refused unopened;
// "wss://127.0.0.1.evil/" names a remote host, not this machine: it is
// reached over TLS and opens only when its certificate names it.
TEST_F(WsConnect, NamesThatOnlyLookLikeThisMachine) {
  for (const auto& [url, shown] : {std::pair{"ws://localhost.evil/", "ws://localhost.evil/"},
                                   std::pair{"ws://localhost@evil/", "ws://***@evil/"}}) {
    auto r = open(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().debug(), "Io(\"" + std::string(shown) + ": wss only\")");
  }

  Peer peer;
  Options options = trusting();
  options.hosts = {{"127.0.0.1.evil", "127.0.0.1"}};  // the name's address, without asking any resolver
  struct Case {
    wire_ws_testing::KeyPair cert;
    const char* why;  // nullptr: it opens
  };
  const Case cases[] = {
      {pki.local, "certificate verify failed: hostname mismatch"},  // 127.0.0.1 is not that name
      {pki.lookalike, nullptr},
  };
  for (const auto& c : cases) {
    WsServer server(peer.config(c.cert));
    const std::string url = server.url("/", "127.0.0.1.evil");
    auto client = open(url, options);
    if (c.why == nullptr) {
      ASSERT_TRUE(client.has_value()) << url << ": " << client.error().debug();
      EXPECT_EQ(call(*client, {3}).value(), zu::Bytes{3});
      continue;
    }
    ASSERT_FALSE(client.has_value()) << url;
    const auto* io = std::get_if<WireError::Io>(&client.error().value);
    ASSERT_NE(io, nullptr) << client.error().debug();
    EXPECT_THAT(io->text, HasSubstr(url + ": TLS: " + c.why));
    EXPECT_TRUE(server.messages().empty());
  }
}

TEST_F(WsConnect, AWebsocketThatDoesNotOpenInTimeIsATimeout) {
  Options quick = trusting();
  quick.open_limit = 150ms;
  WsServerConfig mute;
  mute.upgrade = false;
  WsServer plain(mute);
  auto r = open(plain.url(), quick);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Timeout");

  mute.tls = pki.local;
  WsServer tls(mute);
  r = open(tls.url(), quick);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Timeout");
}

TEST_F(WsConnect, NothingListening) {
  std::uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = taken.local_endpoint().port();
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  auto r = open(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(),
            "Io(\"" + url + ": Connection refused (os error 111)\")");
}

TEST_F(WsConnect, DestinationsOtherThanWssOrThisMachineAreRefusedUnopened) {
  for (const char* url : {"ws://10.0.0.1:9/", "ws://localhost.example/", "http://127.0.0.1/"}) {
    auto r = open(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().debug(), "Io(\"" + std::string(url) + ": wss only\")");
  }
  auto r = open("wss://:9/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Io(\"wss://:9/: no host\")");
}

// User information is refused, and a password in it is not repeated in the
// refusal: it would reach logs and the page.
TEST_F(WsConnect, APasswordInARefusedDestinationIsNotRepeated) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"wss://reporter:hunter2@report.example/", "Io(\"wss://***@report.example/: user information is not accepted\")"},
      {"ws://reporter:hunter2@localhost:9/", "Io(\"ws://***@localhost:9/: wss only\")"},
  };
  for (const auto& c : cases) {
    auto r = open(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().debug(), c.error);
  }
}

TEST_F(WsConnect, WssWithATrustedCertificateForTheHost) {
  Peer peer;
  WsServer server(peer.config(pki.local));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto client = open(server.url("/r", host), trusting());
    ASSERT_TRUE(client.has_value()) << host << ": " << client.error().debug();
    EXPECT_EQ(call(*client, {4}).value(), zu::Bytes{4});
  }
}

TEST_F(WsConnect, WssRefusesCertificatesThatDoNotCheckOut) {
  Peer peer;
  struct Case {
    wire_ws_testing::KeyPair cert;
    Options options;
    const char* host;
    const char* why;
  };
  Options system_only = relaxed();  // the system's roots do not know our test root
  const Case cases[] = {
      {pki.local, system_only, "localhost", "certificate verify failed"},
      {pki.self_signed, trusting(), "localhost", "certificate verify failed"},
      {pki.elsewhere, trusting(), "localhost", "certificate verify failed: hostname mismatch"},
      {pki.elsewhere, trusting(), "127.0.0.1", "certificate verify failed: IP address mismatch"},
      // The resolver reads 0177 as octal (this machine): a certificate for
      // the decimal reading must not stand for it.
      {pki.other_address, trusting(), "0177.0.0.1", "certificate verify failed: hostname mismatch"},
      // A name only in the subject's common name is no name of the certificate.
      {pki.subject_only, trusting(), "localhost", "certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    WsServer server(peer.config(c.cert));
    const std::string url = server.url("/", c.host);
    auto r = open(url, c.options);
    ASSERT_FALSE(r.has_value()) << url;
    const auto* io = std::get_if<WireError::Io>(&r.error().value);
    ASSERT_NE(io, nullptr) << r.error().debug();
    EXPECT_THAT(io->text, HasSubstr(url + ": TLS: " + c.why));
    EXPECT_TRUE(server.messages().empty());
  }
}

TEST_F(WsConnect, DroppingTheClientClosesTheWebsocket) {
  Peer peer;
  WsServer server(peer.config());
  {
    auto client = open(server.url());
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    EXPECT_EQ(call(*client, {1}).value(), zu::Bytes{1});
  }
  EXPECT_TRUE(server.wait_until([&] { return server.closes() == 1 && server.ended() == 1; }));
}

TEST_F(WsConnect, FailedHellosLeaveNoWebsocketOpen) {
  Peer peer;
  peer.hello = HelloAct::Refuse;
  WsServer server(peer.config());
  ASSERT_FALSE(open(server.url()).has_value());
  EXPECT_TRUE(server.wait_until([&] { return server.ended() == 1; }));
}

}  // namespace
}  // namespace wire_ws_client
