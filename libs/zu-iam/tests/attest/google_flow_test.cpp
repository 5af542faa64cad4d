// The sign-in flow against our loopback OpenID provider over HTTPS; the
// test plays the browser through the flow's browser hook.

#include "zu_iam/attest/google_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../account/memory_kv.hpp"
#include "oidc_provider.hpp"
#include "zu_iam/attest/url.hpp"
#include "zu_node_client/events.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

using namespace zu_iam::attest;
using zu_iam_testing::loopback_exchange;
using zu_iam_testing::loopback_get;
using zu_iam_testing::OidcProvider;
using zu_iam_testing::ProviderOptions;
using zu_iam_testing::run;
namespace events = zu_node_client::events;
using namespace std::chrono_literals;

// Looks up the URL's query after parse_form has split it. A URL without '?' gives an empty map,
// and when a name occurs twice the last value wins, because each pair overwrites the one before.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  const auto question = url.find('?');
  if (question == std::string::npos) return out;
  for (auto& [k, v] : parse_form(url.substr(question + 1))) out[k] = v;
  return out;
}

std::uint16_t port_of(const std::string& url) {
  const std::string redirect = query_of(url)["redirect_uri"];
  const auto colon = redirect.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(colon + 1)));
}

// The path and query of the provider's redirect, as the browser requests it.
std::string callback_target(const std::string& redirect) { return redirect.substr(redirect.find("/callback")); }

// Shared state for one sign-in at a time. A test calls settings_for, then browse, then sign_in,
// and joins browser_ before it reads anything the script wrote, since the flow can return before
// the script has stored its last reply. SSL_CERT_FILE and the event sink are process-wide, so
// SetUp and TearDown save and restore or clear them.
class IamSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty saved_ means the variable was unset, which TearDown restores by unsetting it, not
    // by setting an empty value.
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    // The sink may be called from another thread than the test's, hence the lock. Each event is
    // flattened to its message, with " iss=..." appended only when that field is filled, so tests
    // can compare plain strings.
    events::set_sink([this](const events::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.message + (e.field("iss").empty() ? "" : " iss=" + std::string(e.field("iss"))));
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the fixture goes away.
    events::set_sink({});
    // Destroying a joinable std::thread terminates the process. This join covers tests that don't
    // join themselves and those that leave early through a failed ASSERT.
    if (browser_.joinable()) browser_.join();
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

  // Trust the provider's authority, and point the flow at it.
  FlowSettings settings_for(const OidcProvider& provider) {
    const auto ca = tmp_ / "ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable points at it. Opening it again truncates it, so a test with several providers
    // trusts only the latest one.
    std::ofstream(ca) << provider.ca_pem();
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    FlowSettings s;
    s.provider = *ProviderSettings::from_base_url(provider.base_url());
    // Generous limits so that a slow machine doesn't fail the ordinary cases; tests about waiting
    // override single values afterwards.
    s.redirect_wait = 20s;
    s.connection_read = 300ms;
    s.request_timeout = 10s;
    return s;
  }
  // The browser: runs `script` with the authorization URL on a thread of its own.
  void browse(FlowSettings& s, std::function<void(const std::string&)> script) {
    s.open_browser = [this, script](const std::string& url) {
      urls_.push_back(url);
      // Assigning to a thread that is still joinable terminates the process, so a test that signs
      // in more than once has to join between the runs.
      browser_ = std::thread(script, url);
    };
  }
  // Runs the whole flow and blocks until it has a result. Leaving out the secret makes the flow
  // send no client_secret pair.
  zu::Expected<GoogleIdentity, zu::Error> sign_in(FlowSettings s, std::optional<std::string> secret = {}) {
    return run(google_flow("test-client.apps.example", std::move(secret), std::move(s)));
  }
  std::vector<std::string> events() {
    // Returns a copy, so the caller can go through it without holding the lock.
    std::lock_guard lock(mutex_);
    return events_;
  }

  zu_testing::TempDir tmp_;
  std::optional<std::string> saved_;
  std::thread browser_;
  std::vector<std::string> urls_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(IamSignIn, StrayRequestsAreAnsweredAndTheRightRedirectCompletes) {
  OidcProvider provider;
  FlowSettings s = settings_for(provider);
  // Filled by the browser thread in request order and read only after the join; the expected list
  // below has the same order.
  std::vector<std::string> replies;
  browse(s, [&](const std::string& url) {
    const std::uint16_t port = port_of(url);
    const std::string target = callback_target(provider.authorize(url));
    const std::string state = query_of(target)["state"];
    // In target, "/callback" is 9 characters, so substr(9) starts at the '?'. The first three
    // requests have a wrong path (extra slash, capital C) and get 404. The fourth has the right
    // state but no code. The last four have a wrong or missing state, and none of the eight may
    // end the flow.
    for (const std::string& stray : {std::string("/favicon.ico"), "/callback/" + target.substr(9),
                                     "/Callback" + target.substr(9), "/callback?state=" + state,
                                     std::string("/callback?code=x&state=wrong"), std::string("/callback?code=x"),
                                     // A page that found the port cannot end the sign-in either.
                                     std::string("/callback?error=access_denied"),
                                     std::string("/callback?error=access_denied&state=wrong")}) {
      replies.push_back(loopback_get(port, stray));
    }
    // Neither a lone "GET" nor an empty message is a usable request; both get 400 and the flow
    // keeps waiting.
    replies.push_back(loopback_exchange(port, "GET"));
    replies.push_back(loopback_exchange(port, ""));
    // Two states, a wrong one first: the last one counts.
    replies.push_back(loopback_get(port, "/callback?state=wrong&" + target.substr(10)));
  });
  testing::internal::CaptureStderr();
  auto result = sign_in(std::move(s), std::string("shh"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().message() << "\n" << err;
  EXPECT_EQ(*result, (GoogleIdentity{provider.base_url(), "sub-123", "Ann@Example.com"}));
  // The flow may return before the script has stored its last reply, so wait for the thread before
  // comparing.
  browser_.join();

  const std::vector<std::string> expected = {
      loopback_reply("404 Not Found", "Not found."),
      loopback_reply("404 Not Found", "Not found."),
      loopback_reply("404 Not Found", "Not found."),
      loopback_reply("400 Bad Request", "Missing code."),
      loopback_reply("400 Bad Request", "State mismatch; ignored."),
      loopback_reply("400 Bad Request", "State mismatch; ignored."),
      loopback_reply("400 Bad Request", "State mismatch; ignored."),
      loopback_reply("400 Bad Request", "State mismatch; ignored."),
      loopback_reply("400 Bad Request", "Bad request."),
      loopback_reply("400 Bad Request", "Bad request."),
      loopback_reply("200 OK", "Signed in. You can close this tab and return to the terminal."),
  };
  EXPECT_EQ(replies, expected);
  // The list above is built with loopback_reply, so one reply is also written out byte for byte.
  // Its length adds up as 98 bytes of markup before the sentence, 61 for the sentence and 4 for
  // the closing tag: 163.
  EXPECT_EQ(expected.back(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 163\r\nConnection: "
            "close\r\n\r\n<!doctype html><meta charset=\"utf-8\"><title>zu-iam</title><body "
            "style=\"font-family:sans-serif\"><p>Signed in. You can close this tab and return to the terminal.</p>");

  // The authorization request, and the same redirect URI in the token request.
  ASSERT_EQ(urls_.size(), 1u);
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port_of(urls_[0])) + "/callback";
  auto q = query_of(urls_[0]);
  // rfind with position 0 can only match at the start, so this checks a prefix. It fixes the order
  // and the encoding of the parameters up to the challenge, whose value changes with each flow.
  EXPECT_EQ(urls_[0].rfind(provider.base_url() + "/o/oauth2/v2/auth?client_id=test-client.apps.example&redirect_uri=" +
                               "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port_of(urls_[0])) +
                               "%2Fcallback&response_type=code&scope=openid+email&code_challenge=",
                           0),
            0u)
      << urls_[0];
  // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url: 256 bits at 6 per
  // character take 43 characters.
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["state"].size(), 32u);
  EXPECT_EQ(q["nonce"].size(), 32u);
  const auto form = provider.token_form();
  // Asserted first, because the checks below index into the form. The sixth pair is the client
  // secret, present because this test passes one.
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>("client_id", "test-client.apps.example")));
  EXPECT_EQ(form[2].first, "code_verifier");
  // PKCE allows verifiers of 43 to 128 characters.
  EXPECT_EQ(form[2].second.size(), 64u);
  // OAuth requires the token request to repeat the redirect URI of the authorization request, port
  // included.
  EXPECT_EQ(form[4], (std::pair<std::string, std::string>("redirect_uri", redirect_uri)));
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>("client_secret", "shh")));

  // Compares all of stderr, so any further output from the flow, such as a message about the stray
  // requests, fails here.
  EXPECT_EQ(err, "open this URL in your browser to continue with Google:\n  " + urls_[0] +
                     "\nwaiting for the redirect on " + redirect_uri + " \xE2\x80\xA6\n");
  const std::vector<std::string> seen = events();
  // Four of the stray requests fail on their state: code with a wrong state, code without one, and
  // the same two for error. The 404s, the missing code and the malformed requests don't count.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "loopback redirect with a wrong/missing state ignored"), 4);
  EXPECT_EQ(seen.back(), "Google ID token verified iss=" + provider.base_url());
}

TEST_F(IamSignIn, ProviderErrorEndsTheFlow) {
  ProviderOptions options;
  // Makes the provider's redirect carry an error in place of a code, together with the state the
  // flow expects, so this one is accepted and ends the flow.
  options.authorization_error = "access_denied";
  OidcProvider provider(options);
  FlowSettings s = settings_for(provider);
  std::string reply;
  browse(s, [&](const std::string& url) {
    reply = loopback_get(port_of(url), callback_target(provider.authorize(url)));
  });
  testing::internal::CaptureStderr();
  auto result = sign_in(std::move(s));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Google returned an authorization error: access_denied");
  browser_.join();
  EXPECT_EQ(reply, loopback_reply("200 OK", "Sign-in was not completed. You can close this tab."));
  // The script's authorize call isn't counted here, so zero shows that the flow stopped without
  // asking for a token.
  EXPECT_EQ(provider.requests(), 0u);
}

// Whoever sees the authorization URL can send an error with its state, and
// the value reaches the terminal: control characters in it are shown
// escaped, never sent to the terminal as they are.
TEST_F(IamSignIn, AForgedErrorCannotWriteControlCharactersToTheTerminal) {
  OidcProvider provider;
  FlowSettings s = settings_for(provider);
  // The state is taken from the URL, since an error with a wrong state would be ignored. The
  // script touches no local of the test, so the join can be left to TearDown.
  browse(s, [&](const std::string& url) {
    (void)loopback_get(port_of(url), "/callback?error=denied%1B%5D0%3Bowned%07%1B%5B2J%0D%0A%C2%9B1m&state=" +
                                         query_of(url)["state"]);
  });
  testing::internal::CaptureStderr();
  auto result = sign_in(std::move(s));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Google returned an authorization error: denied\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{d}\\u{a}\\u{9b}1m");
}

TEST_F(IamSignIn, TokenAnswersAndTokenChecks) {
  // One provider setup with the exact error it must lead to; causes are the nested details below
  // the message.
  struct Case {
    std::string name;
    ProviderOptions options;
    std::string message;
    std::vector<std::string> causes;
  };
  ProviderOptions refused, described, html, empty, wrong_nonce, failed_with_token, moved, refused_400, html_502;
  refused.token_answer = "{\"error\":\"invalid_grant\"}";
  described.token_answer = "{\"error\":\"invalid_grant\",\"error_description\":\"Bad Request\"}";
  html.token_answer = "<html><body>oops</body></html>";
  empty.token_answer = "{\"access_token\":\"x\"}";
  // Changes only the nonce, so the failure comes from that check and not from another claim.
  wrong_nonce.edit_claims = [](zu_json::Value& claims) { claims["nonce"] = "someone else's"; };
  // A status that is not success fails, whatever the body carries.
  failed_with_token.token_status = 500;
  moved.token_status = 302;
  moved.token_answer = "";
  // With an error status the status is the main message, and a decodable OAuth error in the body
  // becomes its cause. The 502 case below has an HTML body, which adds no cause, although the same
  // page with a success status is reported as undecodable JSON.
  refused_400.token_status = 400;
  refused_400.token_answer = described.token_answer;
  html_502.token_status = 502;
  html_502.token_answer = html.token_answer;
  const std::vector<Case> cases = {
      {"refused", refused, "Google refused the token exchange: invalid_grant", {}},
      {"described", described, "Google refused the token exchange: invalid_grant \xE2\x80\x94 Bad Request", {}},
      {"html", html, "Google's token response is not decodable JSON", {"expected value at line 1 column 1"}},
      {"no id_token", empty, "Google's token response carries no id_token", {}},
      {"wrong nonce", wrong_nonce, "ID token nonce does not match this flow's nonce (replayed token?)", {}},
      {"500 with id_token", failed_with_token, "Google's token endpoint answered with HTTP status 500", {}},
      {"302", moved, "Google's token endpoint answered with HTTP status 302", {}},
      {"400 refused", refused_400, "Google's token endpoint answered with HTTP status 400",
       {"Google refused the token exchange: invalid_grant \xE2\x80\x94 Bad Request"}},
      {"502 page", html_502, "Google's token endpoint answered with HTTP status 502", {}},
  };
  for (const auto& c : cases) {
    OidcProvider provider(c.options);
    FlowSettings s = settings_for(provider);
    browse(s, [&](const std::string& url) { loopback_get(port_of(url), callback_target(provider.authorize(url))); });
    testing::internal::CaptureStderr();
    auto result = sign_in(std::move(s));
    testing::internal::GetCapturedStderr();
    // Needed before the next round: the script refers to this round's provider, and browse assigns
    // a new thread to browser_.
    browser_.join();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    EXPECT_EQ(result.error().causes(), c.causes) << c.name;
    // Without a client secret the token request has exactly five pairs.
    EXPECT_EQ(provider.token_form().size(), 5u) << c.name;
  }
}

TEST_F(IamSignIn, EveryWaitIsBounded) {
  {
    OidcProvider provider;
    FlowSettings s = settings_for(provider);
    s.redirect_wait = 300ms;
    // A browser that opens the page and never follows up, so only redirect_wait can end the flow.
    browse(s, [](const std::string&) {});
    testing::internal::CaptureStderr();
    auto result = sign_in(std::move(s));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "no sign-in redirect arrived within 300 ms (the browser did not complete the sign-in); run the command "
              "again");
    browser_.join();
  }
  {
    ProviderOptions stall;
    stall.stall_token = true;
    OidcProvider provider(stall);
    FlowSettings s = settings_for(provider);
    // The redirect succeeds and the token request is sent, but the answer never comes. The cause
    // names the phase that timed out, which shows that this limit ended the flow and not
    // redirect_wait.
    s.request_timeout = 500ms;
    browse(s, [&](const std::string& url) { loopback_get(port_of(url), callback_target(provider.authorize(url))); });
    testing::internal::CaptureStderr();
    auto result = sign_in(std::move(s));
    testing::internal::GetCapturedStderr();
    browser_.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "POST to Google's token endpoint failed");
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{"POST " + provider.base_url() +
                                                                "/token: reading the answer: timed out after 500 ms"});
  }
}

// Anything on the machine may connect to the listener and send nothing; it
// holds up nobody: the browser's redirect is answered while those
// connections are still open, and they are closed with the flow.
TEST_F(IamSignIn, SilentConnectionsHoldUpNobody) {
  namespace asio = boost::asio;
  // Tries a single silent connection and several, so that handling just one of them on the side
  // isn't enough to pass.
  for (const std::size_t silent_count : {1u, 4u}) {
    OidcProvider provider;
    FlowSettings s = settings_for(provider);
    // Longer than the whole wait: a silent connection served before the
    // redirect ends the flow.
    s.connection_read = 60s;
    // Declared before the sockets so that it is destroyed after them, as asio requires.
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> silent;
    std::string reply;
    browse(s, [&](const std::string& url) {
      for (std::size_t i = 0; i < silent_count; ++i) {
        silent.emplace_back(io);
        // The connect blocks until it is done, so all silent connections are open before the
        // redirect is sent.
        silent.back().connect({asio::ip::make_address_v4("127.0.0.1"), port_of(url)});
      }
      reply = loopback_get(port_of(url), callback_target(provider.authorize(url)));
    });
    testing::internal::CaptureStderr();
    auto result = sign_in(std::move(s));
    testing::internal::GetCapturedStderr();
    browser_.join();
    ASSERT_TRUE(result) << silent_count << ": " << result.error().message();
    EXPECT_EQ(reply, loopback_reply("200 OK", "Signed in. You can close this tab and return to the terminal."));
    for (auto& socket : silent) {
      const timeval hang_guard{20, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &hang_guard, sizeof hang_guard);
      std::string rest;
      boost::system::error_code ec;
      // Reads until an error ends it. End of file means the flow closed the connection in an
      // orderly way; a reset would give another error code and fail the check.
      asio::read(socket, asio::dynamic_buffer(rest), ec);
      EXPECT_EQ(ec, asio::error::eof) << silent_count << ": " << ec.message();
    }
  }
}

TEST_F(IamSignIn, AnUntrustedProviderCertificateIsRefused) {
  OidcProvider provider;
  OidcProvider other;
  FlowSettings s = settings_for(provider);
  // Overwrites the file that settings_for wrote and SSL_CERT_FILE already names, so the flow
  // trusts only the other provider's authority. This must come after settings_for, which would
  // otherwise put the right certificate back.
  std::ofstream(tmp_ / "ca.pem") << other.ca_pem();
  browse(s, [&](const std::string& url) { loopback_get(port_of(url), callback_target(provider.authorize(url))); });
  testing::internal::CaptureStderr();
  auto result = sign_in(std::move(s));
  testing::internal::GetCapturedStderr();
  browser_.join();
  ASSERT_FALSE(result);
  // The redirect to the loopback listener is plain HTTP and still succeeds; the certificate first
  // matters when the flow posts to the token endpoint.
  EXPECT_EQ(result.error().message(), "POST to Google's token endpoint failed");
  ASSERT_EQ(result.error().causes().size(), 1u);
  EXPECT_NE(result.error().causes()[0].find("TLS handshake: certificate verify failed"), std::string::npos)
      << result.error().causes()[0];
}

}  // namespace
