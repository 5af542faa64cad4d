// The bridge's two loops, driven from the pipe's near end by hand: what the
// server receives for the bytes written there, and what arrives there for
// the server's messages.

#include "bridge.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <optional>
#include <thread>

#include "wire_ws_testing/run.hpp"
#include "wire_ws_testing/ws_server.hpp"
#include "zu_wire/frame.hpp"

namespace wire_ws_client::detail {
namespace {

using wire_ws_testing::WsConn;
using wire_ws_testing::WsServer;
using wire_ws_testing::WsServerConfig;

asio::awaitable<std::shared_ptr<PlainSession>> open_plain(Strand strand, std::uint16_t port) {
  auto session = std::make_shared<PlainSession>(strand);
  auto& tcp = beast::get_lowest_layer(session->ws);
  tcp.expires_after(std::chrono::seconds(5));
  co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await session->ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  tcp.expires_never();
  co_return session;
}

class WsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<WsServer>(config);
    Strand strand = asio::make_strand(pool.get_executor());
    auto session = wire_ws_testing::run_on(strand, open_plain(strand, server->port()));
    auto& tcp = beast::get_lowest_layer(session->ws);
    if (write_limit) tcp.limit_writes(*write_limit);
    wire = tcp.socket().native_handle();
    auto ends = pipe(pool.get_executor());
    ASSERT_TRUE(ends.has_value());
    near = ends->first.release();
    bridge(std::move(session), std::move(ends->second));
  }
  void TearDown() override {
    if (near >= 0) ::close(near);
    server.reset();
    pool.join();
  }

  void write(const zu::Bytes& bytes) {
    ASSERT_EQ(::send(near, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // What arrives at the near end until `n` bytes or the end (5 s at most).
  zu::Bytes read_upto(std::size_t n) {
    zu::Bytes out;
    while (out.size() < n) {
      pollfd p{near, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      std::uint8_t buf[4096];
      const ssize_t got = ::read(near, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  bool sees_end() {
    pollfd p{near, POLLIN, 0};
    std::uint8_t b;
    return ::poll(&p, 1, 5000) == 1 && ::read(near, &b, 1) == 0;
  }

  WsServerConfig config;
  std::optional<std::chrono::milliseconds> write_limit;  // none: writes are not watched
  std::shared_ptr<WsConn> conn;
  asio::thread_pool pool{2};
  std::unique_ptr<WsServer> server;
  int near = -1;
  int wire = -1;  // the websocket's socket, owned by the bridge
};

TEST_F(WsBridge, FramesWrittenBackToBackLeaveAsOneMessageEach) {
  zu::Bytes both = zu_wire::codec::frame(1, 1, 2, zu::Bytes(5, 0xAA));
  const zu::Bytes second = zu_wire::codec::frame(1, 2, 2, zu::Bytes{});
  both.insert(both.end(), second.begin(), second.end());
  write(both);
  ASSERT_TRUE(server->wait_until([&] { return server->messages().size() == 2; }));
  auto messages = server->messages();
  EXPECT_EQ(messages[0].bytes, zu_wire::codec::frame(1, 1, 2, zu::Bytes(5, 0xAA)));
  EXPECT_EQ(messages[1].bytes, second);
  EXPECT_TRUE(messages[0].binary && messages[1].binary);
}

TEST_F(WsBridge, AHeaderOverTheLimitIsNotSentAndClosesTheWebsocket) {
  const auto head = zu_wire::Header{zu_wire::kMaxPayload + 1, 1, 1, 2}.encode();
  write(zu::Bytes(head.begin(), head.end()));
  ASSERT_TRUE(server->wait_until([&] { return server->closes() == 1; }));
  EXPECT_TRUE(server->messages().empty());
  // The server's answer to the close ends the incoming side too.
  EXPECT_TRUE(sees_end());
}

TEST_F(WsBridge, TheEndOfThePipeClosesTheWebsocket) {
  write(zu_wire::codec::frame(1, 1, 2, zu::Bytes{1}));
  ::shutdown(near, SHUT_WR);
  ASSERT_TRUE(server->wait_until([&] { return server->closes() == 1; }));
  EXPECT_EQ(server->messages().size(), 1u);
  EXPECT_TRUE(sees_end());
}

class WsBridgeEcho : public WsBridge {
 protected:
  WsBridgeEcho() {
    // Answers "text" with a text message and everything else with its bytes
    // twice, as one binary message; "bye" with a close.
    config.on_message = [](WsConn& c, const wire_ws_testing::WsMessage& m) {
      const std::string text(m.bytes.begin(), m.bytes.end());
      if (text.find("text") != std::string::npos) return c.send_text("hello");
      if (text.find("bye") != std::string::npos) return c.close();
      zu::Bytes twice = m.bytes;
      twice.insert(twice.end(), m.bytes.begin(), m.bytes.end());
      c.send_binary(twice);
    };
  }
};

TEST_F(WsBridgeEcho, BinaryMessagesPassUnchangedAndTextIsDropped) {
  const zu::Bytes text_frame = zu_wire::codec::frame(1, 1, 2, zu::Bytes{'t', 'e', 'x', 't'});
  const zu::Bytes frame = zu_wire::codec::frame(1, 2, 2, zu::Bytes{9});
  write(text_frame);
  write(frame);
  zu::Bytes want = frame;
  want.insert(want.end(), frame.begin(), frame.end());
  EXPECT_EQ(read_upto(want.size()), want);
}

TEST_F(WsBridgeEcho, ACloseFromTheServerEndsThePipe) {
  write(zu_wire::codec::frame(1, 1, 2, zu::Bytes{'b', 'y', 'e'}));
  EXPECT_TRUE(sees_end());
}

// A server that reads nothing once the websocket is open; our writes to it
// are watched.
class WsBridgeDeaf : public WsBridge {
 protected:
  WsBridgeDeaf() {
    write_limit = std::chrono::milliseconds(300);
    config.on_open = [this](WsConn& c) {
      c.mute();
      deaf = &c;
    };
  }

  // Writes to the websocket's socket behind the bridge's back until the
  // sockets on both sides hold no more (the server's keeps taking for a
  // while as its window grows); a fixed small sending buffer stays full.
  void fill_wire() {
    const int small = 4096;
    ASSERT_EQ(::setsockopt(wire, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const zu::Bytes junk(65536, 0);
    int full_rounds = 0;
    for (int round = 0; round < 500 && full_rounds < 3; ++round) {
      bool took = false;
      while (::send(wire, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) took = true;
      full_rounds = took ? 0 : full_rounds + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(full_rounds, 3) << "the socket keeps taking";
  }

  std::atomic<WsConn*> deaf{nullptr};
};

// A frame that breaks the protocol is answered with a close message; a
// server that takes none of it cannot hold that write (and the bridge)
// either.
TEST_F(WsBridgeDeaf, TheCloseMessageAfterABrokenFrameCannotBeHeld) {
  ASSERT_TRUE(server->wait_until([&] { return deaf.load() != nullptr; }));
  ASSERT_NO_FATAL_FAILURE(fill_wire());
  deaf.load()->send_raw({0x82, 0x81, 0x01, 0x02, 0x03, 0x04, 0x55});  // masked: no server may send it
  EXPECT_TRUE(sees_end());
}

// A server whose messages are written here as raw frames (unmasked, as a
// server's are), once the websocket is open.
class WsBridgeRaw : public WsBridge {
 protected:
  WsBridgeRaw() {
    config.on_open = [this](WsConn& c) { opened = &c; };
  }
  static zu::Bytes frame(std::uint8_t head, const zu::Bytes& payload) {
    zu::Bytes out{head, static_cast<std::uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  std::atomic<WsConn*> opened{nullptr};
};

// Control frames between the fragments of a message, text (whole or in
// fragments) between binary messages, and a flood of pings: the binary
// messages arrive whole and in order.
TEST_F(WsBridgeRaw, FragmentsAmongControlFramesAndText) {
  ASSERT_TRUE(server->wait_until([&] { return opened.load() != nullptr; }));
  const std::vector<zu::Bytes> frames = {
      frame(0x02, {'a', 'b'}), frame(0x89, {'p'}), frame(0x8A, {'q'}), frame(0x00, {'c'}), frame(0x89, {}),
      frame(0x80, {'d'}),      frame(0x81, {'t'}), frame(0x01, {'x'}), frame(0x89, {}),    frame(0x80, {'y'}),
  };
  zu::Bytes raw;
  for (const auto& f : frames) raw.insert(raw.end(), f.begin(), f.end());
  for (int i = 0; i < 2000; ++i) {
    const zu::Bytes ping = frame(0x89, zu::Bytes(125, 'p'));
    raw.insert(raw.end(), ping.begin(), ping.end());
  }
  const zu::Bytes last = frame(0x82, {'e'});
  raw.insert(raw.end(), last.begin(), last.end());
  opened.load()->send_raw(raw);
  const std::string want = "abcde";
  const zu::Bytes got = read_upto(want.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
}

}  // namespace
}  // namespace wire_ws_client::detail
