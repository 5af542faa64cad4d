// verify, revoke and revoked of the built zu-iam program against an
// in-process mesh node on loopback, and against a port nobody listens on.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "program_runner.hpp"
#include "zu/clock.hpp"
#include "zu/hex.hpp"
#include "zu_coord/local_broker.hpp"
#include "zu_iam/account/roots.hpp"
#include "zu_iam/pop/pop.hpp"
#include "zu_identity/identity.hpp"
#include "zu_testing/refused_port.hpp"

namespace {

using namespace zu_iam_testing;

// A loopback address where a connect is refused.
std::string dead_node() { return "http://127.0.0.1:" + std::to_string(zu_testing::refused_port()); }

// A node that answers one request with the JSON `body` (by default an
// empty revoked list), after running `meanwhile` (what another command does
// while this one waits).
class OneAnswerNode {
 public:
  explicit OneAnswerNode(std::function<void()> meanwhile, std::string body = "[]") {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, meanwhile = std::move(meanwhile), body = std::move(body)] {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 30'000) != 1) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      meanwhile();
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(fd, answer.data(), answer.size());
      ::close(fd);
    });
  }
  ~OneAnswerNode() {
    thread_.join();
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class ZuIamNodeCommands : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    auto started = zu_coord::LocalBroker::start({.capabilities = true});
    ASSERT_TRUE(started) << started.error().message();
    broker_.emplace(std::move(*started));
    token_ = broker_->new_identity().token;
    target_ = node_id("node");
    requester_ = node_id("requester");
    grant_ = grant("node", {"--to", requester_, "--action", "exec", "--nonce", "5"});
  }

  // Runs in `data` asking `node` (the broker by default) with its token.
  Finished ask(const std::string& data, std::vector<std::string> args, std::optional<std::string> node = {}) {
    args.insert(args.begin(), {"--data-dir", (tmp_ / data).string(), "--node", node.value_or(broker_->base_url())});
    Env env = home();
    env["ZU_API_TOKEN"] = token_;
    return run_program(args, std::nullopt, env);
  }
  Finished verify(std::vector<std::string> extra, std::optional<std::string> node = {}) {
    std::vector<std::string> args{"verify", "--token", grant_, "--requester", requester_, "--action", "exec"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ask("node", args, std::move(node));
  }
  std::string allow_line() const { return "ALLOW: " + requester_ + " may 'exec' on " + target_ + "\n"; }
  fs::path cache() const { return tmp_ / "node" / "iam" / "revocation-cache.json"; }
  void write_cache(std::uint64_t fetched_at) {
    fs::create_directories(cache().parent_path());
    write_text(cache(), "{\"pairs\":[],\"fetched_at\":" + std::to_string(fetched_at) + ",\"ttl_secs\":5}");
  }
  zu_identity::Identity requester_identity() {
    auto id = zu_identity::Identity::load_or_generate(tmp_ / "requester" / "identity");
    EXPECT_TRUE(id);
    return *id;
  }

  std::optional<zu_coord::LocalBroker> broker_;
  std::string token_, target_, requester_, grant_;
};

TEST_F(ZuIamNodeCommands, AllowsAndRefreshesTheCache) {
  Finished r = verify({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, allow_line());
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(cache()));
  EXPECT_NE(file_text(cache()).find("\"ttl_secs\": 300"), std::string::npos) << file_text(cache());

  Finished json = verify({"--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"authorized\":true}\n");
}

TEST_F(ZuIamNodeCommands, ARevokedLinkIsDenied) {
  broker_->set_revoked({{target_, 5}, {"short", 5}});
  Finished r = verify({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "DENY: denied: link 0: capability revoked\n");
  Finished json = verify({"--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "{\"authorized\":false,\"reason\":\"denied: link 0: capability revoked\"}\n");
}

TEST_F(ZuIamNodeCommands, UnreachableNodeFallsBackToTheSnapshot) {
  const std::string dead = dead_node();
  Finished open = verify({}, dead);
  EXPECT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(open.out, allow_line());
  EXPECT_TRUE(open.err.starts_with("warning: revocation fetch from " + dead +
                                   " failed (node error: fetching revoked set: GET " + dead +
                                   "/capabilities/revoked: "))
      << open.err;
  EXPECT_TRUE(open.err.ends_with("); using last-known-good snapshot (fetched_at=0, fresh=false)\n")) << open.err;

  Finished closed = verify({"--fail-closed"}, dead);
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.out, "");
  EXPECT_TRUE(closed.err.starts_with("Error: could not fetch revocation set from " + dead +
                                     " and the cached snapshot is stale; failing closed (deny). Error: node error: "))
      << closed.err;
}

// A node's answer that does not decode is quoted in the warning of a
// verify that goes on without it: control characters in it are shown as
// escapes, never sent to the terminal.
TEST_F(ZuIamNodeCommands, RevocationFetchWarningsShowTheNodesTextEscaped) {
  write_cache(zu::unix_s() - 100);  // fresh for a closed check without a limit
  const std::vector<std::string> modes[] = {{}, {"--fail-closed", "--revocation-ttl", "0"}};
  for (const auto& extra : modes) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    Finished r;
    {
      OneAnswerNode node([] {}, "not json \x1b]0;owned\x07\xC2\x9B" "2J\r");
      r = verify(extra, node.base_url());
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, allow_line());
    EXPECT_TRUE(r.err.starts_with("warning: revocation fetch ")) << r.err;
    EXPECT_NE(r.err.find(": not json \\u{1b}]0;owned\\u{7}\\u{9b}2J\\u{d}); "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07\r"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xC2\x9B"), std::string::npos) << r.err;
  }
}

TEST_F(ZuIamNodeCommands, FailClosedTrustsOnlyAFreshSnapshot) {
  const std::string dead = dead_node();
  const std::uint64_t now = zu::unix_s();
  write_cache(now - 100);
  Finished fresh = verify({"--fail-closed", "--revocation-ttl", "300"}, dead);
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_TRUE(fresh.err.ends_with("); cached snapshot still fresh, using it\n")) << fresh.err;
  Finished stale = verify({"--fail-closed", "--revocation-ttl", "60"}, dead);
  EXPECT_EQ(stale.status, 1);
  EXPECT_TRUE(stale.err.starts_with("Error: could not fetch revocation set from ")) << stale.err;
  Finished unlimited = verify({"--fail-closed", "--revocation-ttl", "0"}, dead);
  EXPECT_EQ(unlimited.status, 0) << unlimited.err;
  // A snapshot from the future cannot hold a closed check open.
  write_cache(now + 3600);
  Finished future = verify({"--fail-closed"}, dead);
  EXPECT_EQ(future.status, 1);
  EXPECT_TRUE(future.err.starts_with("Error: could not fetch revocation set from ")) << future.err;
}

// Another run saved a later fetch while this one waited for the node: that
// list stays, or a link revoked since would pass again once the node is down.
TEST_F(ZuIamNodeCommands, ALaterFetchInTheCacheIsNotReplacedByAnEarlierOne) {
  std::string later;  // the other run's cache
  {
    OneAnswerNode node([&] {
      // A fetch one second later than this run's, that lists the grant's link.
      const std::uint64_t start = zu::unix_s();
      while (zu::unix_s() == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      later = "{\"pairs\":[[\"" + target_ + "\",5]],\"fetched_at\":" + std::to_string(zu::unix_s()) +
              ",\"ttl_secs\":300}";
      fs::create_directories(cache().parent_path());
      write_text(cache(), later);
    });
    Finished r = verify({}, node.base_url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, allow_line());
  }
  EXPECT_EQ(file_text(cache()), later);

  Finished closed = verify({"--fail-closed"}, dead_node());
  EXPECT_EQ(closed.status, 1) << closed.err;
  EXPECT_EQ(closed.out, "DENY: denied: link 0: capability revoked\n");
}

// The node's transaction id reaches the terminal: control characters in it
// are shown escaped.
TEST_F(ZuIamNodeCommands, RevokeShowsTheNodesTransactionIdEscaped) {
  OneAnswerNode node([] {}, R"({"tx_id":"t\u001b]0;owned\u0007\u001b[2J"})");
  Finished r = ask("node", {"revoke", "--nonce", "7"}, node.base_url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "submitted RevokeCapability for nonce 7 as tx t\\u{1b}]0;owned\\u{7}\\u{1b}[2J (effective when mined)\n");
}

TEST_F(ZuIamNodeCommands, NoRevocationCheckTouchesNothing) {
  fs::remove_all(tmp_ / "node" / "iam");
  Finished r = verify({"--no-revocation-check", "--fail-closed"}, dead_node());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(tmp_ / "node" / "iam"));
}

TEST_F(ZuIamNodeCommands, OptionErrorsComeBeforeTheNode) {
  Finished both = verify({"--wallet-label", "x"}, dead_node());
  expect_failure(both, "Error: pass exactly one of --token or --wallet-label\n");
  Finished bad = ask("node", {"verify", "--token", grant_, "--requester", "xyz", "--action", "exec"}, dead_node());
  expect_failure(bad, "Error: parsing --requester\n\nCaused by:\n    principal 'xyz' is not valid hex\n");
  Finished half = verify({"--pop-msg", "00"}, dead_node());
  expect_failure(half, "Error: pass both --pop-msg and --pop-sig, or neither\n");
  Finished label = ask("node", {"verify", "--wallet-label", "nope", "--requester", requester_, "--action", "exec"});
  expect_failure(label, "Error: no grant labeled 'nope' in the wallet\n");
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(ZuIamNodeCommands, WalletLabelSuppliesTheToken) {
  Finished added = run("node", {"wallet", "add", "mine", target_, grant_});
  ASSERT_EQ(added.status, 0) << added.err;
  Finished r = ask("node", {"verify", "--wallet-label", "mine", "--requester", requester_, "--action", "exec"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, allow_line());
}

TEST_F(ZuIamNodeCommands, ProofsOfPossession) {
  auto id = requester_identity();
  zu_iam::pop::PopMessage m{"exec", target_, requester_, zu::unix_s(), std::string(32, 'a'), "GET", "/x", ""};
  const std::string text = m.to_text();
  const std::string msg_hex = zu::hex_encode(zu::as_bytes(text));
  const std::string sig_hex = zu::hex_encode(id.sign(zu::as_bytes(text)));
  EXPECT_EQ(verify({"--pop-msg", msg_hex, "--pop-sig", sig_hex, "--pop-bound", "--pop-method", "get"}).out,
            allow_line());
  EXPECT_EQ(verify({"--pop-msg", msg_hex, "--pop-sig", sig_hex, "--pop-path", "/y"}).out,
            "DENY: zu-pop/v1: signed for a different path\n");
  const std::string other_sig = zu::hex_encode(id.sign(zu::as_bytes("something else")));
  EXPECT_EQ(verify({"--pop-msg", msg_hex, "--pop-sig", other_sig}).out,
            "DENY: proof of possession failed: signature is not valid for --requester\n");
  EXPECT_EQ(verify({"--pop-msg", msg_hex, "--pop-sig", sig_hex.substr(2)}).out, "DENY: --pop-sig must be 64 bytes\n");
  EXPECT_EQ(verify({"--pop-msg", msg_hex + "0", "--pop-sig", sig_hex}).out, "DENY: --pop-msg must be hex\n");
  Finished required = verify({"--pop-bound"});
  EXPECT_EQ(required.status, 1);
  EXPECT_EQ(required.out, "DENY: a bound proof of possession (zu-pop/v1) is required\n");
  // An unbound challenge signed by the requester passes unless bound is demanded.
  const std::string plain = zu::hex_encode(zu::as_bytes("hello"));
  const std::string plain_sig = zu::hex_encode(id.sign(zu::as_bytes("hello")));
  EXPECT_EQ(verify({"--pop-msg", plain, "--pop-sig", plain_sig}).out, allow_line());
  EXPECT_EQ(verify({"--pop-msg", plain, "--pop-sig", plain_sig, "--pop-bound"}).out,
            "DENY: proof of possession is not a bound zu-pop/v1 message\n");
}

TEST_F(ZuIamNodeCommands, UseRootsTrustsAcceptedAuthorities) {
  const std::string authority = node_id("authority");
  const std::string foreign = grant("authority", {"--to", requester_, "--action", "exec", "--nonce", "9"});
  auto args = [&](bool roots) {
    std::vector<std::string> a{"verify", "--token", foreign, "--requester", requester_, "--action", "exec"};
    if (roots) a.push_back("--use-roots");
    return a;
  };
  EXPECT_EQ(ask("node", args(false)).out, "DENY: denied: capability chain does not root at an accepted authority\n");
  auto roots = zu_iam::account::Roots::load(tmp_ / "node" / "iam");
  ASSERT_TRUE(roots);
  auto key = zu_iam::grant::parse_principal(authority);
  ASSERT_TRUE(roots->add(*key, std::string("ops"), 0, 0));
  EXPECT_EQ(ask("node", args(true)).out, "ALLOW: " + requester_ + " may 'exec' on " + target_ + "\n");
  // The node's plain-text file follows roots.json.
  EXPECT_NE(file_text(tmp_ / "node" / "roots").find(authority + "  # ops\n"), std::string::npos);
}

TEST_F(ZuIamNodeCommands, RevokeSubmitsANonce) {
  Finished r = ask("node", {"revoke", "--nonce", "7"}, broker_->base_url() + "//");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("submitted RevokeCapability for nonce 7 as tx tx-")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" (effective when mined)\n")) << r.out;
  ASSERT_EQ(broker_->revoked().size(), 1u);
  EXPECT_EQ(broker_->revoked()[0].nonce, 7u);

  token_ = "not-a-known-token";
  Finished refused = ask("node", {"revoke", "--nonce", "8"});
  expect_failure(refused, "Error: submitting revocation to " + broker_->base_url() +
                              ": node error: revoke rejected (403 Forbidden): unknown token\n");
  const std::string dead = dead_node();
  Finished down = ask("node", {"revoke", "--nonce", "8"}, dead + "/");
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("Error: submitting revocation to " + dead + "/: node error: POST " + dead +
                                   "/capabilities/revoke: "))
      << down.err;
}

TEST_F(ZuIamNodeCommands, RevokedListsAndCountsDistinctValidPairs) {
  const std::string key(64, 'a');
  broker_->set_revoked({{key, 1}, {key, 1}, {"0123456789", 2}});
  Finished r = ask("node", {"revoked"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "revoked entries: 1\n  " + key + "  nonce=1\n  " + key + "  nonce=1\n  0123456789  nonce=2\n");
  broker_->set_revoked({});
  Finished json = ask("node", {"revoked", "--json"});
  EXPECT_EQ(json.out, "{\"count\":0,\"revoked\":[]}\n");
  const std::string dead = dead_node();
  Finished down = ask("node", {"revoked"}, dead);
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("Error: fetching revoked set from " + dead +
                                   ": node error: fetching revoked set: GET "))
      << down.err;
}

// A node address with a user and password in it (refused, as it is sent
// nowhere) is named in the failure without the password: standard error
// reaches terminals and logs.
TEST_F(ZuIamNodeCommands, APasswordInTheNodeAddressIsNotShown) {
  const std::string port = std::to_string(zu_testing::refused_port());
  const std::string node = "http://user:s3cret@127.0.0.1:" + port;
  const std::string shown = "http://***@127.0.0.1:" + port;
  const struct {
    std::vector<std::string> args;
    int status;
    const char* start;
  } cases[] = {
      {{"revoke", "--nonce", "8"}, 1, "Error: submitting revocation to "},
      {{"revoked"}, 1, "Error: fetching revoked set from "},
      {{"verify", "--token", grant_, "--requester", requester_, "--action", "exec"}, 0,
       "warning: revocation fetch from "},
      {{"verify", "--token", grant_, "--requester", requester_, "--action", "exec", "--fail-closed"}, 1,
       "Error: could not fetch revocation set from "},
  };
  for (const auto& c : cases) {
    Finished r = ask("node", c.args, node);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.start + shown)) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

// The node's issuer texts are listed unchecked: control characters in them
// reach the screen as escapes, not as terminal sequences.
TEST_F(ZuIamNodeCommands, RevokedShowsControlCharactersInIssuersAsEscapes) {
  broker_->set_revoked({{"ab\x1b]0;owned\x07", 1}, {"cd\xC2\x9B" "1m", 2}});
  Finished r = ask("node", {"revoked"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "revoked entries: 0\n  ab\\u{1b}]0;owned\\u{7}  nonce=1\n  cd\\u{9b}1m  nonce=2\n");
}

}  // namespace
