#include "zu_wire/tcp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "zu/text.hpp"
#include "zu_testing/signal_storm.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace zu_wire::tcp {
namespace {

TEST(WireTcp, SocketAddressTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::string> parsed;  // canonical text
  };
  const Case cases[] = {
      {"10.0.0.7:7700", "10.0.0.7:7700"},
      {"[::1]:7701", "[::1]:7701"},
      {"[0:0::1]:80", "[::1]:80"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1:80", std::nullopt},
      {"[10.0.0.1]:80", std::nullopt},
      {"localhost:80", std::nullopt},
      {" 10.0.0.7:7700", std::nullopt},
      {"10.0.0.07:80", std::nullopt},
      {std::string_view("10.0.0.7\0junk:7700", 18), std::nullopt},
      {std::string_view("[::1\0junk]:7700", 15), std::nullopt},
  };
  for (const auto& c : cases) {
    auto addr = SockAddr::parse(c.text);
    EXPECT_EQ(addr.has_value(), c.parsed.has_value()) << c.text;
    if (addr && c.parsed) {
      EXPECT_EQ(addr->text(), *c.parsed) << c.text;
    }
  }
}

TEST(WireTcp, IpAddressTexts) {
  EXPECT_EQ(IpAddr::parse("10.0.0.5")->text(), "10.0.0.5");
  EXPECT_EQ(IpAddr::parse("::1")->with_port(7700), "[::1]:7700");
  EXPECT_TRUE(IpAddr::parse("fe80::1")->is_v6());
  EXPECT_FALSE(IpAddr::parse("[::1]"));
  EXPECT_FALSE(IpAddr::parse("10.0.0.5:80"));
  EXPECT_FALSE(IpAddr::parse(""));
  EXPECT_FALSE(IpAddr::parse("kitchen"));
  EXPECT_FALSE(IpAddr::parse(std::string_view("10.0.0.5\0junk", 13)));
}

TEST(WireTcp, ResolveNumericAndInvalid) {
  auto numeric = resolve("127.0.0.1:9");
  ASSERT_TRUE(numeric.has_value());
  ASSERT_EQ(numeric->size(), 1u);
  EXPECT_EQ(numeric->front().text(), "127.0.0.1:9");
  EXPECT_EQ(resolve("no-port").error(), "invalid socket address");
  EXPECT_EQ(resolve("host:99999").error(), "invalid socket address");
}

// Texts that are no literal address and no host name either: the system's
// resolver would read them as some other address (the last colon of an
// IPv6 address taken for the port, an octal or short IPv4 form, a zone
// dropped, the text cut at a NUL) instead of refusing them.
TEST(WireTcp, ResolveRefusesTextsTheResolverWouldMisread) {
  using namespace std::string_view_literals;
  const std::string_view cases[] = {
      "::1:7700",
      "fe80::1%lo:7700",
      "[fe80::1%lo]:7700",
      "[localhost]:7700",
      "[127.0.0.1]:7700",
      "127.0.0.010:7700",
      "127.1:7700",
      "0x7f.0.0.1:7700",
      "2130706433:7700",
      "127.0.0.1\0.example:7700"sv,
      "localhost\0:7700"sv,
  };
  for (const auto text : cases) {
    auto found = resolve(text);
    if (found) {
      ADD_FAILURE() << zu::debug_quote(text) << " gave "
                    << (found->empty() ? std::string("nothing") : found->front().text());
      continue;
    }
    EXPECT_EQ(found.error(), "invalid socket address") << zu::debug_quote(text);
  }
  // A name is still looked up, and a bracketed IPv6 literal used as it is.
  auto named = resolve("localhost:7700");
  ASSERT_TRUE(named.has_value()) << named.error();
  ASSERT_FALSE(named->empty());
  EXPECT_TRUE(named->front().ip().bytes()[0] == 127 || named->front().ip().is_v6());
  auto bracketed = resolve("[::1]:7700");
  ASSERT_TRUE(bracketed.has_value());
  EXPECT_EQ(bracketed->front().text(), "[::1]:7700");
}

// With a deadline: an address or a refused text is answered whatever the
// deadline, a name only while it has not passed (a name the resolver sits
// on is in the private-namespace tests of the desktop program's raw call).
TEST(WireTcp, ResolveByLooksANameUpOnlyBeforeItsDeadline) {
  const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (const auto deadline : {far, passed}) {
    auto numeric = resolve_by("127.0.0.1:9", deadline);
    ASSERT_TRUE(numeric.has_value()) << numeric.error().text;
    EXPECT_EQ(numeric->front().text(), "127.0.0.1:9");
    auto refused = resolve_by("::1:7700", deadline);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "invalid socket address");
    EXPECT_FALSE(refused.error().timed_out);
  }
  auto named = resolve_by("localhost:7700", far);
  ASSERT_TRUE(named.has_value()) << named.error().text;
  ASSERT_FALSE(named->empty());
  EXPECT_TRUE(named->front().ip().bytes()[0] == 127 || named->front().ip().is_v6());
  auto late = resolve_by("localhost:7700", passed);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, "name lookup timed out");
  EXPECT_TRUE(late.error().timed_out);
}

TEST(WireTcp, RefusedConnectionAndEndOfStreamTexts) {
  SockAddr closed;
  {
    zu_wire_testing::TestCell cell({});
    closed = cell.sock_addr();
  }
  auto socket = Socket::connect(closed, std::chrono::seconds(1));
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(error_text(socket.error()), "Connection refused (os error 111)");
  EXPECT_EQ(error_text(end_of_stream()), "failed to fill whole buffer");
  EXPECT_TRUE(is_timeout(std::error_code(EAGAIN, std::system_category())));
  EXPECT_FALSE(is_timeout(end_of_stream()));
}

TEST(WireTcp, ZeroReadTimeoutIsRefused) {
  zu_wire_testing::TestCell cell({});
  auto socket = Socket::connect(cell.sock_addr(), std::chrono::seconds(1));
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(error_text(socket->set_read_timeout(std::chrono::nanoseconds(0))), "Invalid argument (os error 22)");
  EXPECT_FALSE(socket->set_read_timeout(std::chrono::nanoseconds(1)));
}

// A loopback listener that completes connections but never reads from them
// until accept() is called.
class Peer {
 public:
  Peer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}

  SockAddr addr() const { return SockAddr(*IpAddr::parse("127.0.0.1"), acceptor_.local_endpoint().port()); }
  boost::asio::ip::tcp::socket accept() { return acceptor_.accept(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A connection to a Peer, and the peer's end of it.
struct Connected {
  Socket client;
  boost::asio::ip::tcp::socket server;
};

std::optional<Connected> connect_to(Peer& peer) {
  auto socket = Socket::connect(peer.addr(), std::chrono::seconds(1));
  if (!socket) return std::nullopt;
  return Connected{std::move(*socket), peer.accept()};
}

TEST(WireTcp, AWriteToAPeerThatStopsReadingEndsAtItsWriteTimeout) {
  Peer idle;  // never accepts, so never reads
  auto socket = Socket::connect(idle.addr(), std::chrono::seconds(1));
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(error_text(socket->set_write_timeout(std::chrono::nanoseconds(0))), "Invalid argument (os error 22)");
  ASSERT_FALSE(socket->set_write_timeout(std::chrono::milliseconds(50)));
  const zu::Bytes chunk(1 << 20, 0x55);
  std::error_code failed;
  // Both sides' buffers hold a few megabytes at most.
  for (int i = 0; i < 1024 && !failed; ++i) failed = socket->write_all(chunk);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(is_timeout(failed));
  EXPECT_EQ(error_text(failed), "Resource temporarily unavailable (os error 11)");
}

TEST(WireTcp, ReadExactByHoldsTheWholeReadToOneDeadline) {
  using Clock = std::chrono::steady_clock;
  Peer peer;
  auto link = connect_to(peer);
  ASSERT_TRUE(link.has_value());
  const Socket& socket = link->client;
  boost::asio::write(link->server, boost::asio::buffer(std::string_view("abcde")));

  std::array<std::uint8_t, 3> three{};
  // A passed deadline fails before reading anything.
  EXPECT_EQ(error_text(socket.read_exact_by(three, Clock::now() - std::chrono::seconds(1))),
            "Resource temporarily unavailable (os error 11)");
  ASSERT_FALSE(socket.read_exact_by(three, Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(std::string(three.begin(), three.end()), "abc");
  // Two bytes are there, the third never comes.
  auto expired = socket.read_exact_by(three, Clock::now() + std::chrono::milliseconds(100));
  EXPECT_TRUE(is_timeout(expired)) << error_text(expired);
  EXPECT_EQ(error_text(expired), "Resource temporarily unavailable (os error 11)");

  link->server.close();
  EXPECT_EQ(socket.read_exact_by(three, Clock::now() + std::chrono::seconds(5)), end_of_stream());
}

// Signals caught while a read waits (a program's timers, an embedder's
// handlers) interrupt it again and again; the read still ends at its
// deadline rather than waiting again in full after each one.
TEST(WireTcp, SignalsDoNotStretchAReadPastItsDeadline) {
  using Clock = std::chrono::steady_clock;
  Peer peer;
  auto link = connect_to(peer);
  ASSERT_TRUE(link.has_value());
  std::array<std::uint8_t, 1> one{};
  zu_testing::SignalStorm storm;
  auto expired = link->client.read_exact_by(one, Clock::now() + std::chrono::milliseconds(100));
  EXPECT_FALSE(storm.ran_out()) << "the read outlasted the signals";
  EXPECT_TRUE(is_timeout(expired)) << error_text(expired);
  EXPECT_GT(zu_testing::SignalStorm::caught(), 0);
}

}  // namespace
}  // namespace zu_wire::tcp
