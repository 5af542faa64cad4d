#include "wire_ws_client/url.hpp"

#include <gtest/gtest.h>

namespace wire_ws_client {
namespace {

TEST(WsUrl, WhichDestinationsAreAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"wss://report.example/ws", true},
      {"wss://report.example:8443", true},
      {"wss://", true},  // accepted as written; opening it fails later
      {"ws://127.0.0.1", true},
      {"ws://127.0.0.1/keep", true},
      {"ws://127.0.0.1:9000/a/b?c=d", true},
      {"ws://localhost", true},
      {"ws://localhost:8080/path", true},
      {"ws://localhost?x=1", true},
      {"ws://localhost.example/", false},
      {"ws://127.0.0.1.example/", false},
      {"ws://localhostx/", false},
      {"ws://LOCALHOST/", false},
      {"WSS://report.example/", false},
      {"Ws://127.0.0.1/", false},
      {"http://127.0.0.1/", false},
      {"https://report.example/", false},
      {"ws://10.0.0.1/", false},
      {"ws://[::1]/", false},
      {"ws://localhost@elsewhere.example/", false},
      {"ws://someone@localhost/", false},
      {"ws://localhost:http/", false},
      {"ws://localhost:/", false},
      {"ws://127.0.0.1:0/", false},
      {"ws://127.0.0.1:65536/", false},
      {"ws:/localhost", false},
      {"", false},
      // Names that only look like this machine.
      {"ws://localhost.evil/", false},
      {"ws://localhost@evil/", false},
      {"wss://127.0.0.1.evil/", true},  // a remote name over TLS: its certificate must name it
      {"ws://localhost:80@evil/", false},
      {"ws://localhost\\@evil/", false},
      {"ws://127.0.0.1:9000.evil/", false},
      {"ws://localhost./", false},
      {"ws://LocalHost/", false},
      {"ws://[127.0.0.1]/", false},
      {"ws://[::ffff:127.0.0.1]/", false},
      {"ws://127.1/", false},
      {"ws://2130706433/", false},
      {"ws://0x7f.0.0.1/", false},
      {"ws://local%68ost/", false},
      {"ws://localhost /", false},
      {"ws://localhost/\r\nHost: evil", false},
      {"ws://localhost#@evil/", true},  // "@evil/" is the fragment: the host is localhost
      {"ws://localhost?@evil/", true},  // and here the query
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.url), c.allowed) << c.url;
}

TEST(WsUrl, Parts) {
  struct Case {
    const char* url;
    // The first value is true for wss and false for ws. The host is held without IPv6 brackets,
    // and the fragment is dropped from the path.
    WsUrl parts;
    const char* host_header;
  };
  const Case cases[] = {
      {"wss://h.example:8443/a/b?c=d#frag", {true, "h.example", 8443, "/a/b?c=d"}, "h.example:8443"},
      {"wss://h.example", {true, "h.example", 443, "/"}, "h.example"},
      {"ws://localhost", {false, "localhost", 80, "/"}, "localhost"},
      {"ws://localhost:80/x", {false, "localhost", 80, "/x"}, "localhost"},
      {"ws://localhost?x=1", {false, "localhost", 80, "/?x=1"}, "localhost"},
      {"ws://127.0.0.1:7#top", {false, "127.0.0.1", 7, "/"}, "127.0.0.1:7"},
      {"wss://[::1]:9/x", {true, "::1", 9, "/x"}, "[::1]:9"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.url);
    // Stops the test here, since the lines below dereference the result. The message, with its
    // error(), is evaluated only on failure.
    ASSERT_TRUE(parsed.has_value()) << c.url << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.parts) << c.url;
    EXPECT_EQ(parsed->host_header(), c.host_header) << c.url;
  }
}

TEST(WsUrl, WhyATextIsNoWebsocketUrl) {
  struct Case {
    const char* url;
    const char* why;
  };
  // An unclosed "[" counts as no host, text after "]" that is not a port as a bad port, and
  // brackets around anything but an IPv6 address, even around nothing, as a bad address.
  const Case cases[] = {
      {"http://x/", "not a ws:// or wss:// URL"},
      {"wss://", "no host"},
      {"wss:///path", "no host"},
      {"wss://[::1/x", "no host"},
      {"wss://a@b/", "user information is not accepted"},
      {"wss://b:99999/", "bad port"},
      {"wss://[::1]x/", "bad port"},
      {"wss://b:-1/", "bad port"},
      {"wss://[127.0.0.1]/", "bad IPv6 address"},
      {"wss://[]/", "bad IPv6 address"},
      {"wss://b/a b", "spaces and control characters are not accepted"},
      {"wss://b/\r\nX-Evil: 1", "spaces and control characters are not accepted"},
      {"wss://b/\x7f", "spaces and control characters are not accepted"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.url);
    // error() may be read only when there is no value, so a text that parses ends the test.
    ASSERT_FALSE(parsed.has_value()) << c.url;
    EXPECT_EQ(parsed.error(), c.why) << c.url;
  }
}

TEST(WsUrl, RefusalText) { EXPECT_EQ(wss_only("ws://10.0.0.1/"), "ws://10.0.0.1/: wss only"); }

}  // namespace
}  // namespace wire_ws_client
