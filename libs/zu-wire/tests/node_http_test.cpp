/*
 * Checks the HTTP client that asks a node which peers provide an API, by running it against small
 * loopback servers and comparing the bytes sent and the result handed back. The client finds its
 * server through ZU_NODE and its bearer token in api.token under ZU_DATA_DIR, so the fixture
 * prepares the token and a test points ZU_NODE at its own server before calling. A failed or
 * refused request, or an answer outside the accepted form, yields nullopt, which is kept apart
 * from an empty provider list. The last two tests feed text straight to the parsing functions and
 * need no server.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "zu_testing/scoped_env.hpp"
#include "zu_testing/signal_storm.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_wire/name.hpp"
#include "zu_wire_testing/fake_node.hpp"

namespace zu_wire::name {
namespace {

using namespace std::chrono_literals;
using zu_wire_testing::FakeNode;
using zu_wire_testing::http_answer;
using zu_wire_testing::NodeAnswer;
using Ids = std::vector<std::string>;

// A fake node at ZU_NODE and a data directory holding its token.
class WireNodeHttp : public ::testing::Test {
 protected:
  WireNodeHttp() {
    env_.set("ZU_DATA_DIR", dir_.path().string());
    // The token is padded with spaces and a newline, yet the expected header is exactly "Bearer
    // tok-123", so the client has to trim what it reads. The temporary stream closes at the end of
    // this statement, so the token is on disk before a test body runs.
    std::ofstream(dir_ / "api.token") << "  tok-123 \n";
  }

  // May be called again within a test: the client looks ZU_NODE up anew for a later call.
  void use(const FakeNode& node) { env_.set("ZU_NODE", node.addr()); }

  static FakeNode::Handler answer_with(std::string raw) {
    // The text is captured by copy because the handler runs after this function's parameter is
    // gone.
    return [raw](const std::string&) { return NodeAnswer{raw}; };
  }

  zu_testing::TempDir dir_;
  zu_testing::ScopedEnv env_;
};

TEST_F(WireNodeHttp, ProvidersRequestHasTheFixedHeaderOrder) {
  FakeNode node(answer_with(http_answer("HTTP/1.1 200 OK", R"({"providers":["aa", "bb"],"ok":true})")));
  use(node);
  EXPECT_EQ(find_providers("cam.feed"), (Ids{"aa", "bb"}));
  // An assertion rather than an expectation, since the next check indexes the first request.
  ASSERT_EQ(node.requests().size(), 1u);
  EXPECT_EQ(node.requests()[0],
            "GET /discovery/find/wire:cam.feed HTTP/1.1\r\n"
            "Host: " + node.addr() + "\r\n"
            "Authorization: Bearer tok-123\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST_F(WireNodeHttp, MissingTokenStillSendsTheRequest) {
  std::filesystem::remove(dir_ / "api.token");
  FakeNode node(answer_with(http_answer("HTTP/1.1 200 OK", R"({"providers":[]})")));
  use(node);
  EXPECT_EQ(find_providers("x"), Ids{});
  ASSERT_EQ(node.requests().size(), 1u);
  EXPECT_NE(node.requests()[0].find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
}

TEST_F(WireNodeHttp, GeneralRequestCarriesItsBody) {
  FakeNode node(answer_with(http_answer("HTTP/1.1 201 Created", "done")));
  use(node);
  EXPECT_EQ(zu_node_http("POST", "/mesh/publish", R"({"a":"é"})"), std::optional<std::string>("done"));
  const std::string request = node.requests().at(0);
  EXPECT_TRUE(request.starts_with("POST /mesh/publish HTTP/1.1\r\n"));
  // The length counts bytes, not characters: the body has 9 characters, but é takes two bytes in
  // UTF-8, which makes 10.
  EXPECT_TRUE(request.ends_with("Content-Length: 10\r\nConnection: close\r\n\r\n{\"a\":\"é\"}"));
}

TEST_F(WireNodeHttp, AnswerForms) {
  struct Case {
    std::string raw;
    std::optional<Ids> providers;
  };
  // The key is matched as exact text, so one space between the colon and the bracket already gives
  // nullopt, while spaces around the entries are dropped along with empty entries. Status 204
  // counts as success just as 200 does. A head without its blank line and a list without its
  // closing bracket are treated as no answer, not as a shorter one.
  const Case cases[] = {
      {http_answer("HTTP/1.1 200 OK", R"({"providers":[ "a" ,"b",""]})"), Ids{"a", "b"}},
      {http_answer("HTTP/1.1 200 OK", R"({"providers": ["a"]})"), std::nullopt},
      {http_answer("HTTP/1.1 204 No Content", R"({"providers":[]})"), Ids{}},
      {http_answer("HTTP/1.1 404 Not Found", R"({"providers":["a"]})"), std::nullopt},
      {http_answer("HTTP/1.0 200 OK", R"({"providers":["a"]})"), std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", std::nullopt},
      {http_answer("HTTP/1.1 200 OK", R"({"providers":["a")"), std::nullopt},
      {http_answer("HTTP/1.1 200 OK", R"({"nodes":["a"]})"), std::nullopt},
      {http_answer("HTTP/1.1 200 OK", "{\"providers\":[\"a\xff\"]}"), std::nullopt},  // not UTF-8
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeNode node(answer_with(c.raw));
    use(node);
    EXPECT_EQ(find_providers("x"), c.providers) << c.raw;
  }
}

TEST_F(WireNodeHttp, SilentOrLingeringNodeGivesNoAnswer) {
  // The 2 s bound below is shorter than the 3 s given to this node, so passing means the call gave
  // up by itself instead of waiting the node out.
  FakeNode silent([](const std::string&) { return NodeAnswer{http_answer("HTTP/1.1 200 OK", "{}"), true, 3s}; });
  use(silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zu_node_http("GET", "/status", ""), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The answer is complete, but the node never closes: the read limit ends it.
  FakeNode lingering([](const std::string&) { return NodeAnswer{http_answer("HTTP/1.1 200 OK", "{}"), false}; });
  use(lingering);
  EXPECT_EQ(zu_node_http("GET", "/status", ""), std::nullopt);
}

// Signals caught while the answer is awaited interrupt the read again and
// again; the read limit still ends the wait for a node that never closes.
TEST_F(WireNodeHttp, SignalsDoNotStretchTheWaitForAnAnswer) {
  FakeNode lingering([](const std::string&) { return NodeAnswer{http_answer("HTTP/1.1 200 OK", "{}"), false}; });
  use(lingering);
  zu_testing::SignalStorm storm;
  EXPECT_EQ(zu_node_http("GET", "/status", ""), std::nullopt);
  // Had the signals stopped first, the read could have ended merely because it was left
  // undisturbed, and the result above would prove nothing.
  EXPECT_FALSE(storm.ran_out()) << "the read outlasted the signals";
}

// A node that sends a byte every 300 ms never times out a single read; the
// whole answer still has a limit.
TEST_F(WireNodeHttp, TricklingNodeIsCutOff) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The bind used port 0, so the kernel chose the port; this call writes it back into addr, where
  // ZU_NODE takes it from.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> done = false;
  std::thread node([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    const std::string head = "HTTP/1.1 200 OK\r\n";
    // The status line is sent over and over, so the blank line that ends a head never comes. At
    // one byte per 300 ms about 14 of its 17 bytes are out after 4 s, so not even the first copy
    // is complete within the allowed time.
    for (std::size_t i = 0; !done && conn >= 0; ++i) {
      // Once the client has hung up, a plain send would raise SIGPIPE and end the test process;
      // with the flag it returns an error and the loop stops.
      if (::send(conn, head.data() + i % head.size(), 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(300ms);
    }
    if (conn >= 0) ::close(conn);
  });
  env_.set("ZU_NODE", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zu_node_http("GET", "/status", ""), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Set before the join, so the thread leaves its loop after at most one more sleep even if no
  // send has failed.
  done = true;
  node.join();
  ::close(listener);
}

TEST_F(WireNodeHttp, NodeAddressMustBeNumeric) {
  FakeNode node(answer_with(http_answer("HTTP/1.1 200 OK", "{}")));
  // The node really listens on this port, so the missing request shows that the host name itself
  // was refused.
  env_.set("ZU_NODE", "localhost:" + std::to_string(node.port()));
  EXPECT_EQ(zu_node_http("GET", "/status", ""), std::nullopt);
  EXPECT_TRUE(node.requests().empty());

  // The address is copied while the node is alive and used after its scope has ended, which leaves
  // a port where nobody answers.
  std::string gone;
  {
    FakeNode closed(answer_with(""));
    gone = closed.addr();
  }
  env_.set("ZU_NODE", gone);
  EXPECT_EQ(zu_node_http("GET", "/status", ""), std::nullopt);
}

TEST_F(WireNodeHttp, ApiNamesCannotAddHeaderLines) {
  FakeNode node(answer_with(http_answer("HTTP/1.1 200 OK", R"({"providers":["a"]})")));
  use(node);
  // The node would answer with provider "a", so nullopt can only come from the client. The empty
  // request list afterwards shows that the names were turned down before anything was sent.
  for (const char* name : {"cam\r\nX-Evil: 1", "a b", "a/../b", "", "a?b", "caf\xc3\xa9", "a\tb"}) {
    EXPECT_EQ(find_providers(name), std::nullopt) << name;
  }
  EXPECT_TRUE(node.requests().empty());
  // The general call checks its method and path itself; it does not rely on the name check in
  // find_providers.
  EXPECT_EQ(zu_node_http("GET", "/x\r\nX-Evil: 1", ""), std::nullopt);
  EXPECT_EQ(zu_node_http("GET\r\n", "/x", ""), std::nullopt);
  EXPECT_TRUE(node.requests().empty());

  EXPECT_TRUE(is_plain_api_name("printer.report-receive"));
  EXPECT_TRUE(is_plain_api_name("Cam_Feed:2"));
  EXPECT_FALSE(is_plain_api_name("a%0d"));
}

TEST_F(WireNodeHttp, CandidatesNarrowedByTheNode) {
  FakeNode node(answer_with(http_answer("HTTP/1.1 200 OK", R"({"providers":["bb"]})")));
  use(node);
  env_.set("ZU_WIRE_PEERS", "10.0.0.5 aa, 10.0.0.6 bb, kitchen cc");
  const std::vector<tcp::IpAddr> only_b{tcp::IpAddr::parse("10.0.0.6").value()};
  EXPECT_EQ(candidates("cam.feed", PeerReading::Strict), only_b);
  EXPECT_TRUE(node.requests().at(0).starts_with("GET /discovery/find/wire:cam.feed HTTP/1.1\r\n"));

  // The space after the colon makes this answer unreadable, and then the peer list is used without
  // narrowing. Of its three entries two have a numeric address and "kitchen" has none, hence 2.
  FakeNode spaced(answer_with(http_answer("HTTP/1.1 200 OK", R"({"providers": ["bb"]})")));
  use(spaced);
  EXPECT_EQ(candidates("cam.feed", PeerReading::Strict).size(), 2u);

  env_.set("ZU_WIRE_PEERS", "");
  EXPECT_TRUE(candidates("cam.feed").empty());
}

TEST(WireNodeHttpText, ProvidersInBody) {
  EXPECT_EQ(providers_in(R"(x"providers":["a","b"]y)"), (Ids{"a", "b"}));
  // Entries are split at commas, then stripped of spaces and quotes, and empty ones are dropped:
  // the pieces here come out as a, nothing and b. Quotes are therefore not required.
  EXPECT_EQ(providers_in(R"("providers":[""a"" , , b])"), (Ids{"a", "b"}));
  EXPECT_EQ(providers_in(R"("providers":[])"), Ids{});
  EXPECT_EQ(providers_in(R"("providers":[] "providers":["z"])"), Ids{});  // the first key counts
  EXPECT_EQ(providers_in(R"("Providers":["a"])"), std::nullopt);
  EXPECT_EQ(providers_in(R"("providers":["a")"), std::nullopt);
}

TEST(WireNodeHttpText, OkBody) {
  // The body starts after the first blank line; later ones belong to it. The blank line must be
  // CRLF CRLF, as the bare line feeds below show.
  EXPECT_EQ(http_ok_body("HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\nmore"), std::optional<std::string>("body\r\n\r\nmore"));
  EXPECT_EQ(http_ok_body("HTTP/1.1 299 Odd\r\nX: y\r\n\r\n"), std::optional<std::string>(""));
  EXPECT_EQ(http_ok_body("HTTP/1.1 301 Moved\r\n\r\nbody"), std::nullopt);
  EXPECT_EQ(http_ok_body("HTTP/1.1 200 OK\n\nbody"), std::nullopt);
  EXPECT_EQ(http_ok_body("HTTP/2 200\r\n\r\nbody"), std::nullopt);
}

}  // namespace
}  // namespace zu_wire::name
