/*
 * Checks how addresses are split into scheme, host, port, request target and authority, and which
 * error text each malformed one gives. Both tables run through the same parser, and every check
 * carries the address, so a failure names its row. The scheme test stands apart, since it needs no
 * valid host.
 */
#include "zu_http/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HttpUrl, Table) {
  struct Case {
    const char* text;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* authority;
  };
  // The authority drops the port only when it is the scheme's default: 443 vanishes under https,
  // while https with 80 keeps ":80". Fragments never reach the target, a missing path becomes "/",
  // and the host keeps its case but loses its brackets.
  const Case good[] = {
      {"http://h", false, "h", 80, "/", "h"},
      {"HTTP://Node:8844/a/b?c=d#frag", false, "Node", 8844, "/a/b?c=d", "Node:8844"},
      {"hTTpS://h:443?q", true, "h", 443, "/?q", "h"},
      {"https://h:80/x", true, "h", 80, "/x", "h:80"},
      {"https://[::1]/x", true, "::1", 443, "/x", "[::1]"},
      {"http://[fe80::1]:9/", false, "fe80::1", 9, "/", "[fe80::1]:9"},
      {"http://127.0.0.1:65535#x", false, "127.0.0.1", 65535, "/", "127.0.0.1:65535"},
  };
  for (const auto& c : good) {
    auto url = zu_http::parse_url(c.text);
    // ASSERT rather than EXPECT, as the lines below dereference the result.
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->secure, c.secure) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
    EXPECT_EQ(url->authority(), c.authority) << c.text;
  }

  // Unbracketed IPv6 fails by where its first colon falls: "::1" leaves no host, "fe80::1" leaves
  // ":1" as the port. Ports 0 and 65536 sit just outside the accepted range.
  const std::pair<const char*, const char*> bad[] = {
      {"ftp://h/", "only http:// and https:// addresses are supported"},
      {"http:/h", "only http:// and https:// addresses are supported"},
      {"", "only http:// and https:// addresses are supported"},
      {"http://", "empty host"},
      {"https://:8/", "empty host"},
      {"http://user:pw@h/", "credentials in the address are not supported"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid port number"},
      {"http://[name]/", "invalid IPv6 address"},
      {"http://[127.0.0.1]:8/", "invalid IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://::1/", "empty host"},
      {"http://fe80::1/", "invalid port number"},
      {"http://h:1:2/", "invalid port number"},
      {"http://h:/", "invalid port number"},
      {"http://h:0/", "invalid port number"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:8x/", "invalid port number"},
      {"http://h/a b", "a space or control character in the address"},
      {"http://h/a\r\nX-Injected: 1", "a space or control character in the address"},
  };
  for (const auto& [text, reason] : bad) {
    auto url = zu_http::parse_url(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error(), reason) << text;
  }
}

// Without "://" or with another scheme the answer is nullopt, distinct from false for plain http.
TEST(HttpUrl, SchemeAloneInAnyCase) {
  EXPECT_EQ(zu_http::scheme_is_secure("HTTPS://x"), true);
  EXPECT_EQ(zu_http::scheme_is_secure("Http://x"), false);
  EXPECT_EQ(zu_http::scheme_is_secure("https:x"), std::nullopt);
  EXPECT_EQ(zu_http::scheme_is_secure("ws://x"), std::nullopt);
}

}  // namespace
