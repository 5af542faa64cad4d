// Exchanges through the blocking form, against the loopback test server.

#include <openssl/ssl.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "test_server.hpp"
#include "zu_http/blocking.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zu_http::Step;
using zu_http_test::answer_text;
using zu_http_test::ServerOptions;
using zu_http_test::TestServer;

zu_http::Limits limits(std::chrono::milliseconds total = 10s, std::size_t max_body = 1024) {
  return zu_http::Limits{total, std::nullopt, max_body};
}

zu_http::Request get(std::string url) {
  zu_http::Request request;
  request.url = std::move(url);
  return request;
}

TestServer::Script always(std::string reply) {
  return [reply = std::move(reply)](const std::string&) { return reply; };
}

TEST(HttpExchange, RequestAsGivenAnswerAsSent) {
  TestServer server(always(answer_text("201 Created", "made", "X-Server: s\r\n")));
  zu_http::Request request;
  request.method = zu_http::Method::Post;
  request.url = server.url("/p/q?r=1#frag");
  request.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  auto answer = zu_http::exchange_blocking(request, limits());
  ASSERT_TRUE(answer) << answer.error().error().message();
  EXPECT_EQ(answer->status, 201u);
  EXPECT_EQ(answer->reason, "Created");
  EXPECT_EQ(answer->body, "made");
  const std::string sent = server.requests().at(0);
  EXPECT_EQ(sent,
            "POST /p/q?r=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nAuthorization: Bearer t\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
                R"({"a":1})");

  // A GET has no body and says no length; the scheme's letter case is free.
  auto plain = zu_http::exchange_blocking(get("HTTP://localhost:" + std::to_string(server.port())), limits());
  ASSERT_TRUE(plain) << plain.error().error().message();
  EXPECT_EQ(server.requests().at(1), "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n\r\n");
}

// A header from a caller's file (a token) cannot add lines to the head:
// such a request is refused before anything is sent.
TEST(HttpExchange, HeadersThatWouldBreakTheHeadAreNotSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization", "Bearer t\r\nX-Injected: 1"},
      {"Authorization", "Bearer t\nX-Injected: 1"},
      {"Authorization", std::string("Bearer t\0u", 10)},
      {"X-A\r\nX-Injected", "1"},
      {"X-A: 1\r\nX-B", "1"},
      {"", "1"},
  };
  TestServer server(always(answer_text("200 OK", "ok")));
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + " = " + value);
    zu_http::Request request = get(server.url());
    request.headers = {{name, value}};
    auto answer = zu_http::exchange_blocking(request, limits());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().step, Step::Send);
    EXPECT_EQ(answer.error().cause.find("Bearer"), std::string::npos) << answer.error().cause;
  }
  EXPECT_TRUE(server.requests().empty());

  // A tab and text beyond ASCII are a value's own.
  zu_http::Request fine = get(server.url());
  fine.headers = {{"X-Note", "a\tb \xC3\xA9"}};
  auto answer = zu_http::exchange_blocking(fine, limits());
  ASSERT_TRUE(answer) << answer.error().error().message();
}

// A value longer than a head line can hold (a token file of any size) is a
// failure like any other, not an exception out of the exchange.
TEST(HttpExchange, AHeaderTooLongForTheHeadIsAFailure) {
  TestServer server(always(answer_text("200 OK", "ok")));
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization", "Bearer " + std::string(70 * 1024, 't')},
      {std::string(70 * 1024, 'X'), "1"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name.substr(0, 16) + " = " + value.substr(0, 16));
    zu_http::Request request = get(server.url());
    request.headers = {{name, value}};
    std::optional<zu::Expected<zu_http::Answer, zu_http::Failure>> answer;
    EXPECT_NO_THROW(answer = zu_http::exchange_blocking(request, limits()));
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().step, Step::Send);
    EXPECT_LT(answer->error().cause.size(), 200u);
  }
  EXPECT_TRUE(server.requests().empty());

  zu_http::Request longest = get(server.url());
  longest.headers = {{"X-Long", std::string(65533, 'v')}};
  auto answer = zu_http::exchange_blocking(longest, limits());
  ASSERT_TRUE(answer) << answer.error().error().message();
}

TEST(HttpExchange, RedirectsAreAnswers) {
  TestServer server(always(answer_text("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n")));
  auto answer = zu_http::exchange_blocking(get(server.url("/x")), limits());
  ASSERT_TRUE(answer) << answer.error().error().message();
  EXPECT_EQ(answer->status, 302u);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Interim answers (1xx) come before the answer to the request: a server
// may send them unasked (103 Early Hints), and they are not the answer.
TEST(HttpExchange, InterimAnswersAreSkipped) {
  const std::string cases[] = {
      "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n",
  };
  for (const auto& interim : cases) {
    SCOPED_TRACE(interim);
    TestServer server(always(interim + answer_text("200 OK", "final")));
    auto answer = zu_http::exchange_blocking(get(server.url()), limits());
    ASSERT_TRUE(answer) << answer.error().error().message();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "final");
  }
}

// Answers in orders no sound server uses: each ends as one answer read as
// framed, or as a failure of the read that says why.
TEST(HttpExchange, AnswersInHostileOrders) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::pair<unsigned, std::string>> answer;  // status and body; none: the read fails
    std::string cause;
  };
  const std::string ok = answer_text("200 OK", "ok");
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  const Case cases[] = {
      {"several interim answers",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\n\r\n" + ok,
       std::pair{200u, "ok"}, ""},
      // Unasked, it is the answer (and no body follows it): never taken for
      // an interim one, so what comes after is not read as the answer.
      {"a 101 never asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + ok, std::pair{101u, ""},
       ""},
      {"a second answer after the first", ok + answer_text("500 Oops", "bad"), std::pair{200u, "ok"}, ""},
      {"a body longer than its length", answer_text("200 OK", "ok").append("more"), std::pair{200u, "ok"}, ""},
      {"a body after 204", "HTTP/1.1 204 No Content\r\n\r\nbody", std::pair{204u, ""}, ""},
      {"chunk extensions and trailers", chunked + "\r\n2;a=b;c\r\nok\r\n0;x=y\r\nX-Sum: 1\r\n\r\n",
       std::pair{200u, "ok"}, ""},
      {"a length beside chunked", chunked + "Content-Length: 3\r\n\r\n2\r\nok\r\n0\r\n\r\n", std::nullopt,
       "bad Content-Length"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", std::nullopt,
       "bad Content-Length"},
      {"an end between head and body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", std::nullopt, "partial message"},
      {"an end inside a chunked body", chunked + "\r\n2\r\nok\r\n", std::nullopt, "partial message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(always(c.reply));
    auto answer = zu_http::exchange_blocking(get(server.url()), limits());
    if (c.answer) {
      ASSERT_TRUE(answer) << answer.error().error().message();
      EXPECT_EQ(answer->status, c.answer->first);
      EXPECT_EQ(answer->body, c.answer->second);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().cause, c.cause);
    }
  }
}

TEST(HttpExchange, BodyLimit) {
  struct Case {
    std::string reply;
    std::optional<Step> step;  // none: answered
    std::optional<std::uint64_t> announced;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {answer_text("200 OK", std::string(8, 'x')), std::nullopt, std::nullopt},
      // A length from the server is not an allocation size.
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", Step::Head, 18446744073709551615ull},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n123456789", Step::Head, 9},
      {chunked + "5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n", Step::Body, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    TestServer server(always(c.reply));
    auto answer = zu_http::exchange_blocking(get(server.url()), limits(10s, 8));
    if (!c.step) {
      ASSERT_TRUE(answer) << answer.error().error().message();
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().step, *c.step);
    EXPECT_TRUE(answer.error().too_large);
    EXPECT_EQ(answer.error().announced, c.announced);
    EXPECT_EQ(answer.error().status, 200u);
  }
}

// What a hostile server sends is bounded before it is held.
TEST(HttpExchange, HostileAnswersAreRefused) {
  struct Case {
    std::string reply;
    Step step;
    std::string cause;  // how the reading failed
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n", Step::Head, "header limit exceeded"},
      // A chunk's size line that never ends is not gathered whole: neither
      // its digits nor an extension after them.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(100 * 1024, '0'), Step::Body,
       "buffer overflow"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(200 * 1024, 'a'), Step::Body,
       "buffer overflow"},
      // A trailer's fields are kept as the head's are, but no header limit
      // bounds them: one longer than a field can be is refused unread.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: " + std::string(70 * 1024, 'a') +
           "\r\n\r\n",
       Step::Body, "buffer overflow"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" + std::string(70 * 1024, 'X') +
           ": 1\r\n\r\n",
       Step::Body, "buffer overflow"},
      {"NOT HTTP AT ALL\r\n\r\n", Step::Head, "bad version"},
      {"", Step::Head, "end of stream"},
  };
  for (const auto& [reply, step, cause] : cases) {
    SCOPED_TRACE(reply.substr(0, 40));
    TestServer server(always(reply));
    auto answer = zu_http::exchange_blocking(get(server.url()), limits(10s, 1024));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().step, step) << answer.error().cause;
    EXPECT_EQ(answer.error().error().message(), "GET " + server.url() + ": reading response: " + cause);
  }
}

TEST(HttpExchange, OneDeadlineForAll) {
  TestServer silent([](const std::string&) { return std::nullopt; });
  const auto started = std::chrono::steady_clock::now();
  auto answer = zu_http::exchange_blocking(get(silent.url("/slow")), limits(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().timed_out);
  EXPECT_EQ(answer.error().error().message(), "GET " + silent.url("/slow") + ": reading response: timed out");
}

TEST(HttpExchange, FailuresNameTheRequestAndTheStep) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(zu_http_test::dead_port()) + "/s";
  auto refused = zu_http::exchange_blocking(get(dead), limits());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, Step::Connect);
  EXPECT_TRUE(refused.error().error().message().starts_with("GET " + dead + ": connect: "))
      << refused.error().error().message();

  zu_http::Request post = get("ftp://h/");
  post.method = zu_http::Method::Post;
  auto unusable = zu_http::exchange_blocking(post, limits());
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().error().message(),
            "POST ftp://h/: invalid URL: only http:// and https:// addresses are supported");
  EXPECT_EQ(unusable.error().error("parsing", "no").message(), "POST ftp://h/: parsing: no");

  // A password in a refused address is not repeated in the failure.
  for (const std::string url : {"http://user:secret@127.0.0.1/s", "https://:secret@h", "http://a@b:secret@h:1?q@r"}) {
    auto refused_credentials = zu_http::exchange_blocking(get(url), limits());
    ASSERT_FALSE(refused_credentials);
    EXPECT_EQ(refused_credentials.error().step, Step::Address);
    EXPECT_EQ(refused_credentials.error().url.find("secret"), std::string::npos) << refused_credentials.error().url;
    EXPECT_EQ(refused_credentials.error().error().message().find("secret"), std::string::npos)
        << refused_credentials.error().error().message();
  }
  EXPECT_EQ(zu_http::exchange_blocking(get("http://user:secret@127.0.0.1/s"), limits()).error().error().message(),
            "GET http://***@127.0.0.1/s: invalid URL: credentials in the address are not supported");
}

// --- TLS

class HttpsExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new wire_ws_testing::TestPki(wire_ws_testing::make_test_pki()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    std::ofstream(tmp_ / "root.pem") << pki_->root_pem;
    std::ofstream(tmp_ / "other.pem") << wire_ws_testing::make_test_pki().root_pem;
    env_.set("SSL_CERT_FILE", (tmp_ / "root.pem").string()).set("SSL_CERT_DIR", tmp_.path().string());
  }

  static wire_ws_testing::TestPki* pki_;
  zu_testing::TempDir tmp_;
  zu_testing::ScopedEnv env_;
};

wire_ws_testing::TestPki* HttpsExchange::pki_ = nullptr;

TEST_F(HttpsExchange, ThePeerMustBeTheHostAsNamed) {
  struct Case {
    const wire_ws_testing::KeyPair* pair;
    std::string host;
    std::string failure;  // empty: answered
  };
  const Case cases[] = {
      {&pki_->local, "localhost", ""},
      {&pki_->local, "127.0.0.1", ""},
      {&pki_->elsewhere, "localhost", "certificate verify failed: hostname mismatch"},
      // A name that looks like the address is not the address.
      {&pki_->lookalike, "127.0.0.1", "certificate verify failed: IP address mismatch"},
      // Not an address as written: the resolver reads 0177 as octal (this
      // machine), so no certificate for the decimal reading may stand for it.
      {&pki_->other_address, "0177.0.0.1", "certificate verify failed: hostname mismatch"},
      {&pki_->local, "0177.0.0.1", "certificate verify failed: hostname mismatch"},
      // A name only in the subject's common name is no name of the certificate.
      {&pki_->subject_only, "localhost", "certificate verify failed: hostname mismatch"},
      {&pki_->subject_only, "127.0.0.1", ""},
      {&pki_->self_signed, "localhost", "certificate verify failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.failure);
    TestServer server(always(answer_text("200 OK", "ok")), ServerOptions{*c.pair});
    auto answer = zu_http::exchange_blocking(get(server.url("/", c.host)), limits());
    if (c.failure.empty()) {
      ASSERT_TRUE(answer) << answer.error().error().message();
      EXPECT_EQ(answer->body, "ok");
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().step, Step::Handshake);
    EXPECT_TRUE(answer.error().cause.starts_with(c.failure)) << answer.error().cause;
    EXPECT_EQ(answer.error().error().message(),
              "GET " + server.url("/", c.host) + ": TLS handshake: " + answer.error().cause);
  }
}

TEST_F(HttpsExchange, OnlyTheSystemsAuthorities) {
  env_.set("SSL_CERT_FILE", (tmp_ / "other.pem").string());
  TestServer server(always(answer_text("200 OK", "ok")), ServerOptions{pki_->local});
  auto answer = zu_http::exchange_blocking(get(server.url("/", "localhost")), limits());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().step, Step::Handshake);
  EXPECT_TRUE(answer.error().cause.starts_with("certificate verify failed: ")) << answer.error().cause;
}

TEST_F(HttpsExchange, NothingOlderThanTls12) {
  TestServer server(always(answer_text("200 OK", "ok")), ServerOptions{pki_->local, TLS1_1_VERSION});
  auto answer = zu_http::exchange_blocking(get(server.url("/", "localhost")), limits());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().step, Step::Handshake);
}

}  // namespace
