/*
 * Pins down how addresses and form data are encoded, split and rebuilt, and the provider endpoints
 * derived from them. Each test feeds literal text to free functions or to ProviderSettings and
 * compares the exact result, so a change in escaping or defaults shows up as a differing string.
 * The tests share no state and can run in any order. Parsers return a result that tests false on
 * refused input, so its value is read only where success is expected.
 */
#include "zu_iam/attest/url.hpp"

#include <gtest/gtest.h>

#include "zu_iam/attest/provider.hpp"

namespace {

using namespace zu_iam::attest;

TEST(IamForm, EncodingKeepsOnlyTheUnreservedBytes) {
  // A space becomes "+", while "~" is escaped although "-", ".", "_" and "*" pass. The accented
  // letter is escaped per UTF-8 byte, giving %C3%A9.
  EXPECT_EQ(form_urlencode({{"scope", "openid email"}, {"r", "http://127.0.0.1:5/callback"}, {"k", "a*-._~é"}}),
            "scope=openid+email&r=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&k=a*-._%7E%C3%A9");
  EXPECT_EQ(form_urlencode({}), "");
}

TEST(IamForm, ParsingDecodesAndKeepsOrder) {
  // "+" turns into a space but %2B into a literal plus, so "x%2By+z" reads "x+y z". The empty
  // piece in "&&" yields no pair, the repeated "state" stays twice, malformed escapes stay as
  // written, and the invalid byte FF becomes U+FFFD (EF BF BD).
  const FormPairs pairs = parse_form("state=a&code=x%2By+z&&state=b&bare&bad=%zz%4&utf=%C3%A9%FF");
  const FormPairs expected = {{"state", "a"},  {"code", "x+y z"},  {"state", "b"},
                              {"bare", ""},    {"bad", "%zz%4"},   {"utf", "\xC3\xA9\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(parse_form("").empty());
}

TEST(IamHttpsAddress, Table) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string target;
  };
  // The port defaults to 443, an empty path becomes "/", even before a query, and the fragment is
  // dropped.
  const Case good[] = {
      {"https://oauth2.example.com/token", "oauth2.example.com", 443, "/token"},
      {"HTTPS://h:8443", "h", 8443, "/"},
      {"https://127.0.0.1:9/a?b=c#frag", "127.0.0.1", 9, "/a?b=c"},
      {"https://[::1]:7/x", "::1", 7, "/x"},
      {"https://h?q", "h", 443, "/?q"},
  };
  for (const auto& c : good) {
    auto url = parse_https_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
  // The host is held without brackets, so authority() must put them back for IPv6; it also leaves
  // out the default port.
  EXPECT_EQ(parse_https_url("https://[::1]:7/x")->authority(), "[::1]:7");
  EXPECT_EQ(parse_https_url("https://h:443/x")->authority(), "h");
  // Port 70000 would not fit the 16-bit field (65535 at most).
  for (const char* bad : {"http://h/", "https://", "https://u@h/", "https://h:0/", "https://h:70000/", "https://h:/",
                          "https://h:x/", "ftp://h"}) {
    EXPECT_FALSE(parse_https_url(bad)) << bad;
  }
}

TEST(IamHttpsAddress, QueryIsAppended) {
  EXPECT_EQ(*with_query("https://h/auth", {{"a", "1"}}), "https://h/auth?a=1");
  EXPECT_EQ(*with_query("https://h/auth?x=y", {{"a", "1"}}), "https://h/auth?x=y&a=1");
  // A trailing "?" already opens the query, so no second separator is added.
  EXPECT_EQ(*with_query("https://h/auth?", {{"a", "1"}}), "https://h/auth?a=1");
  EXPECT_FALSE(with_query("not a url", {}));
}

TEST(IamRequestTargets, OriginFormOnly) {
  auto t = parse_request_target("/callback?code=1#x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/callback");
  EXPECT_EQ(t->query, "code=1");
  EXPECT_EQ(parse_request_target("/callback")->query, "");
  EXPECT_FALSE(parse_request_target("callback"));
  EXPECT_FALSE(parse_request_target(""));
}

TEST(IamProviderSettings, DefaultsAndBaseAddress) {
  const ProviderSettings google = ProviderSettings::google();
  EXPECT_EQ(google.authorization_endpoint, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(google.token_endpoint, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(google.jwks_endpoint, "https://www.googleapis.com/oauth2/v3/certs");
  EXPECT_EQ(google.label(), "google-oidc:accounts.google.com");

  // The trailing slash is accepted and does not double up in the endpoints.
  auto local = ProviderSettings::from_base_url("https://127.0.0.1:8443/");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->authorization_endpoint, "https://127.0.0.1:8443/o/oauth2/v2/auth");
  EXPECT_EQ(local->token_endpoint, "https://127.0.0.1:8443/token");
  EXPECT_EQ(local->jwks_endpoint, "https://127.0.0.1:8443/oauth2/v3/certs");
  EXPECT_EQ(local->issuer_host, "127.0.0.1:8443");
  EXPECT_EQ(ProviderSettings::from_base_url("https://h/path").error().message(),
            "ZU_IAM_GOOGLE_BASE_URL must be https://host[:port] without a path or query, not https://h/path");
  auto plain = ProviderSettings::from_base_url("http://h");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "ZU_IAM_GOOGLE_BASE_URL is not usable");
}

}  // namespace
