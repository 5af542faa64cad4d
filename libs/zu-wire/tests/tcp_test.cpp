#include "zu_wire/tcp.hpp"

#include <gtest/gtest.h>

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
}

TEST(WireTcp, ResolveNumericAndInvalid) {
  auto numeric = resolve("127.0.0.1:9");
  ASSERT_TRUE(numeric.has_value());
  ASSERT_EQ(numeric->size(), 1u);
  EXPECT_EQ(numeric->front().text(), "127.0.0.1:9");
  EXPECT_EQ(resolve("no-port").error(), "invalid socket address");
  EXPECT_EQ(resolve("host:99999").error(), "invalid socket address");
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

}  // namespace
}  // namespace zu_wire::tcp
