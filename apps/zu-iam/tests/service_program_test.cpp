// The long-running modes of the built zu-iam program as whole processes,
// with the mesh program zu-localbroker as their node: start-up lines, KV
// requests and login requests from outside, Ctrl-C, restarts.

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kv_test_support.hpp"
#include "mesh_fixture.hpp"
#include "zu/error.hpp"
#include "zu_iam/kv_store/kv_store.hpp"
#include "zu_json/json.hpp"

namespace {

using namespace zu_iam_testing;
using namespace zu_iam_kv_test;
using Clock = std::chrono::steady_clock;

class ZuIamServiceProgramTest : public MeshNodesTest {
 protected:
  void SetUp() override {
    MeshNodesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.base.starts_with("http://127.0.0.1:"));
  }

  // Stops the node and starts it again on the same port: the same clients,
  // and no subscriptions.
  void restart_broker() {
#ifdef ZU_LOCALBROKER_PROGRAM
    const auto port = static_cast<std::uint16_t>(std::stoi(base_.substr(base_.rfind(':') + 1)));
    broker_.process->signal(SIGINT);
    ASSERT_EQ(broker_.process->wait(), 0);
    ASSERT_TRUE(broker_.start(ZU_LOCALBROKER_PROGRAM, 3, tmp_ / ("broker-" + std::to_string(++runs_)), port))
        << broker_.process->err();
    ASSERT_EQ(broker_.base, base_);
#endif
  }
};

TEST_F(ZuIamServiceProgramTest, DaemonServesKvAndLoginsUntilCtrlC) {
  const auto root = identity_of(21);
  accept_root("d", root);
  auto daemon = serve("d", {"daemon", "--api", base_, "--token", clients_[0].token, "--host-ns", "vault"});
  ASSERT_TRUE(daemon->wait_for(true, " + control on `zu-iam/kvhost/ctl` (host on demand; persisted across restarts)\n"))
      << daemon->err();
  // A first run makes this device's vault key and hosts its namespace too.
  const fs::path key_file = data("d") / "iam" / "secrets-device.json";
  EXPECT_NE(daemon->err().find("(generated this device's vault key in " + key_file.string() + ")\n"), std::string::npos)
      << daemon->err();
  const std::string device_ns = zu_json::parse(file_text(key_file)).value().member("id").if_string()->c_str();
  std::vector<std::string> names{device_ns, "vault"};
  std::sort(names.begin(), names.end());
  EXPECT_NE(daemon->err().find("kv-host: serving 2 namespace(s) [\"" + names[0] + "\", \"" + names[1] + "\"]"),
            std::string::npos)
      << daemon->err();
  const std::string id = node_id("d");
  ASSERT_TRUE(daemon->wait_for(true, "node-auth responder for node " + id +
                                          " — announcing on `zu-iam/nodes/announce`, vouching on requests. Ctrl-C "
                                          "to stop.\n"))
      << daemon->err();

  // A vault client on another node finds the namespace by discovery.
  ScopedEnv no_override("ZU_KV_NODE", std::nullopt);
  ScopedEnv no_relay("ZU_NET_RELAY", std::nullopt);
  const auto& client = clients_[1];
  zu_iam::kv_store::KvStore reader("vault", base_, client.token);
  auto denied = run(reader.put("k", 1));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().message().starts_with("mesh kv put: kv write denied: ")) << denied.error().message();
  EXPECT_EQ(reader.cached_host(), clients_[0].node_id);
  auto writer = zu_iam::kv_store::KvStore("vault", base_, client.token)
                    .with_caps(grant_for(root, client.node_id, {"kv:write"}));
  ASSERT_TRUE(run(writer.put("s.x", "sealed")));
  EXPECT_EQ(run(reader.get("s.x")).value(), zu_json::Value("sealed"));

  // A browser's login through the same node.
  zu_node_client::NodeApi browser(base_, client.token);
  const std::string login = R"({"peerId":"b","nonce":"1"})";
  auto answer = run(browser.request(clients_[0].node_id, "zu-iam/auth", zu::Bytes(login.begin(), login.end()), 5000));
  ASSERT_TRUE(answer) << answer.error().message();
  auto reply = zu_json::parse(zu::as_text(*answer)).value();
  EXPECT_EQ(reply.member("nodeId"), zu_json::Value(id));
  EXPECT_EQ(reply.member("name"), zu_json::Value("pilot"));

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
  EXPECT_EQ(daemon->out(), "");
  // The clean stop folded the change log into the map file.
  EXPECT_EQ(file_text(data("d") / "iam" / "kvhost" / "vault.json"), R"({"m":{"s.x":"sealed"},"v":1})");
  EXPECT_EQ(file_text(data("d") / "iam" / "kvhost" / "vault.json.log"), "");
}

TEST_F(ZuIamServiceProgramTest, KvHostReplaysItsJournalAfterARestart) {
  auto first = serve("h", {"kv-host", "--api", base_, "--token", clients_[0].token, "--host-ns", "ns"});
  ASSERT_TRUE(first->wait_for(true, "kv-host: serving 2 namespace(s) [")) << first->err();
  ScopedEnv pinned("ZU_KV_NODE", clients_[0].node_id);
  // A client on the host's own node needs no capability.
  zu_iam::kv_store::KvStore own("ns", base_, clients_[0].token);
  ASSERT_TRUE(run(own.put("b", 2)));
  ASSERT_TRUE(run(own.put("a", zu_json::parse(R"({"x":[1]})").value())));
  // One host per data folder: a second one refuses, the first serves on.
  auto twin = serve("h", {"kv-host", "--api", base_, "--token", clients_[0].token});
  EXPECT_EQ(twin->wait(), 1);
  EXPECT_TRUE(twin->err().starts_with("Error: another KV host already serves " + (data("h") / "iam").string()))
      << twin->err();
  ASSERT_TRUE(run(own.put("c", 3)));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(), 0) << first->err();
  // A clean stop leaves each map file current and its change log empty.
  EXPECT_EQ(file_text(data("h") / "iam" / "kvhost" / "ns.json"), R"({"m":{"a":{"x":[1]},"b":2,"c":3},"v":3})");
  EXPECT_EQ(file_text(data("h") / "iam" / "kvhost" / "ns.json.log"), "");
  const std::string device_ns =
      zu_json::parse(file_text(data("h") / "iam" / "secrets-device.json")).value().member("id").if_string()->c_str();
  EXPECT_EQ(file_text(data("h") / "iam" / "kvhost" / (device_ns + ".json")), R"({"m":{}})");
  std::vector<std::string> names{device_ns, "ns"};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(file_text(data("h") / "iam" / "kvhost-namespaces.json"),
            "{\n  \"namespaces\": [\n    \"" + names[0] + "\",\n    \"" + names[1] + "\"\n  ]\n}");

  // The second start hosts the saved namespace again, and one it cannot open
  // is reported while the rest serves.
  write_text(data("h") / "iam" / "kvhost" / "bad.json", "");
  auto second = serve("h", {"kv-host", "--api", base_, "--token", clients_[0].token, "--host-ns", "bad"});
  ASSERT_TRUE(second->wait_for(true, "kv-host: serving 2 namespace(s) [")) << second->err();
  EXPECT_EQ(second->err().find("(generated this device's vault key"), std::string::npos);  // made once
  const std::string journal = (data("h") / "iam" / "kvhost" / "bad.json").string();
  EXPECT_NE(second->err().find("kv-host: cannot host \"bad\": persisted kv journal " + journal +
                               " is unreadable — refusing to open an empty vault over existing data. Move the file "
                               "aside to start fresh.\n"),
            std::string::npos)
      << second->err();
  zu_iam::kv_store::KvStore again("ns", base_, clients_[1].token);
  EXPECT_EQ(run(again.get("b")).value(), zu_json::Value(2));
  auto listed = run(again.list(""));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(), 0) << second->err();
}

TEST_F(ZuIamServiceProgramTest, AnExistingNamespaceAnswersSoonAfterTheNodeRestarts) {
  auto host = serve("r", {"kv-host", "--api", base_, "--token", clients_[0].token, "--host-ns", "ns"});
  ASSERT_TRUE(host->wait_for(true, "kv-host: serving ")) << host->err();
  ScopedEnv pinned("ZU_KV_NODE", clients_[0].node_id);
  zu_iam::kv_store::KvStore own("ns", base_, clients_[0].token);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(own.put("k" + std::to_string(i), i)));

  // The restarted node numbers its reply tokens from the start again and
  // has forgotten every subscription.
  ASSERT_NO_FATAL_FAILURE(restart_broker());
  const auto restarted = Clock::now();
  zu_iam::kv_store::KvStore again("ns", base_, clients_[1].token);
  auto got = run(again.get("k3"));
  while (!got && Clock::now() - restarted < std::chrono::seconds(12)) got = run(again.get("k3"));
  ASSERT_TRUE(got) << got.error().message() << "\n" << host->err();
  EXPECT_EQ(*got, zu_json::Value(3));
  EXPECT_LT(Clock::now() - restarted, std::chrono::seconds(12));
  host->signal(SIGINT);
  EXPECT_EQ(host->wait(), 0) << host->err();
}

TEST_F(ZuIamServiceProgramTest, AnUnhostableHostNsIsRefusedAtOnce) {
  // Refused before the node is asked (a dead one here) and never saved.
  auto kv = serve("u", {"kv-host", "--api", "http://127.0.0.1:1", "--host-ns", "ok", "--host-ns", "Bad/Name"});
  EXPECT_EQ(kv->wait(), 1);
  EXPECT_EQ(kv->err(),
            "Error: --host-ns \"Bad/Name\" can never be hosted; nothing was started\n\nCaused by:\n    namespace "
            "Bad/Name is not hostable: use 1-64 chars of [a-z0-9:._-] (e.g. `app:kelvaro-ai`)\n");
  EXPECT_FALSE(fs::exists(data("u") / "iam" / "kvhost-namespaces.json"));
}

// A name planted in the hosted-namespace list reaches the start-up report
// with its control characters escaped, not as an escape sequence.
TEST_F(ZuIamServiceProgramTest, APlantedListNameReachesTheTerminalEscaped) {
  fs::create_directories(data("p") / "iam");
  write_text(data("p") / "iam" / "kvhost-namespaces.json", R"({"namespaces": ["ok", "x\u001b]0;owned\u0007"]})");
  auto kv = serve("p", {"kv-host", "--api", base_, "--token", clients_[0].token});
  ASSERT_TRUE(kv->wait_for(true, "kv-host: serving ")) << kv->err();
  EXPECT_EQ(kv->err().find('\x1b'), std::string::npos) << kv->err();
  EXPECT_NE(kv->err().find("kv-host: cannot host \"x\\u{1b}]0;owned\\u{7}\": namespace x\\u{1b}]0;owned\\u{7} is not "
                           "hostable: use 1-64 chars of [a-z0-9:._-] (e.g. `app:kelvaro-ai`)\n"),
            std::string::npos)
      << kv->err();
  kv->signal(SIGINT);
  EXPECT_EQ(kv->wait(), 0) << kv->err();
}

// A save the host cannot make while it serves on is told only by its warning:
// the warning reaches standard error, its fields escaped.
TEST_F(ZuIamServiceProgramTest, AListThatWasNotSavedIsReportedOnStandardError) {
  const std::string name = "w\a";  // a bell in the data folder's name
  // A folder where the new list is first written.
  fs::create_directories(data(name) / "iam" / "kvhost-namespaces.json.tmp" / "in-the-way");
  auto kv = serve(name, {"kv-host", "--api", base_, "--token", clients_[0].token, "--host-ns", "ns"});
  ASSERT_TRUE(kv->wait_for(true, "kv-host: serving ")) << kv->err();
  const std::string list = (data("w\\u{7}") / "iam" / "kvhost-namespaces.json").string();
  EXPECT_NE(kv->err().find("warning: kvhost: the hosted-namespace list was not saved; a restart will not host the "
                           "namespaces added since (path: " +
                           list + "; error: " + zu::Error::from_errno(EISDIR).message() + ")\n"),
            std::string::npos)
      << kv->err();
  kv->signal(SIGINT);
  EXPECT_EQ(kv->wait(), 0) << kv->err();
  // Nor does any other line put the bell on the terminal raw.
  EXPECT_EQ(kv->err().find('\a'), std::string::npos) << kv->err();
}

TEST_F(ZuIamServiceProgramTest, EveryAcknowledgedWriteSurvivesAKillDuringABurst) {
  auto first = serve("k", {"kv-host", "--api", base_, "--token", clients_[0].token, "--host-ns", "burst"});
  ASSERT_TRUE(first->wait_for(true, "kv-host: serving ")) << first->err();
  ScopedEnv pinned("ZU_KV_NODE", clients_[0].node_id);
  zu_iam::kv_store::KvStore own("burst", base_, clients_[0].token);
  // Writes one after another until one fails; the host is killed (no
  // chance to clean up) while they run, once some have been acknowledged
  // (on a loaded machine the first put can take longer than any fixed delay).
  std::atomic<int> acknowledged_so_far{0};
  std::thread killer([&first, &acknowledged_so_far] {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (acknowledged_so_far.load() < 10 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first->signal(SIGKILL);
  });
  int acknowledged = 0;
  const std::string value(200, 'v');
  for (; acknowledged < 100'000; ++acknowledged) {
    if (!run(own.put("k" + std::to_string(acknowledged), value + std::to_string(acknowledged)))) break;
    acknowledged_so_far.store(acknowledged + 1);
  }
  killer.join();
  first->wait();
  ASSERT_GT(acknowledged, 0);

  auto second = serve("k", {"kv-host", "--api", base_, "--token", clients_[0].token});
  ASSERT_TRUE(second->wait_for(true, "kv-host: serving ")) << second->err();
  zu_iam::kv_store::KvStore again("burst", base_, clients_[0].token);
  for (int i = 0; i < acknowledged; ++i) {
    auto got = run(again.get("k" + std::to_string(i)));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(*got, zu_json::Value(value + std::to_string(i))) << "acknowledged write " << i << " of " << acknowledged;
  }
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(), 0) << second->err();
}

TEST_F(ZuIamServiceProgramTest, NodeAuthAnswersBothKindsAndOutlivesANodeRestart) {
  auto responder = serve("n", {"node-auth", "--api", base_, "--token", clients_[0].token, "--label", "lab"});
  const std::string id = node_id("n");
  ASSERT_TRUE(responder->wait_for(true, "node-auth responder for node " + id)) << responder->err();
  zu_node_client::NodeApi browser(base_, clients_[2].token);
  const auto verify = [&](const std::string& token, const std::string& action) {
    return ProgramTest::run(
        "n", {"verify", "--token", token, "--requester", id, "--action", action, "--no-revocation-check"});
  };
  const auto published = [&](const std::string& peer, const std::string& nonce) -> std::optional<zu_json::Value> {
    const std::string topic = "zu-iam/auth/resp/" + peer;
    if (!run(browser.subscribe(topic))) return std::nullopt;
    const std::string request = R"({"peerId":")" + peer + R"(","nonce":")" + nonce + R"("})";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    auto next_publish = Clock::now();
    while (Clock::now() < deadline) {
      // Again and again: after a restart the responder subscribes anew only
      // once it has reconnected.
      if (Clock::now() >= next_publish) {
        (void)run(browser.publish("zu-iam/auth/req/" + id, zu::Bytes(request.begin(), request.end())));
        next_publish = Clock::now() + std::chrono::seconds(1);
      }
      auto waiting = run(browser.messages());
      if (waiting) {
        for (const auto& message : *waiting) {
          if (message.topic == topic) return zu_json::parse(zu::as_text(message.payload().value())).value();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  };

  // Directed: the reply comes back to the request.
  const std::string request = R"({"peerId":"web","name":"Kim","nonce":"x"})";
  const zu::Bytes request_bytes(request.begin(), request.end());
  auto answer = run(browser.request(clients_[0].node_id, "zu-iam/auth", request_bytes, 5000));
  ASSERT_TRUE(answer) << answer.error().message();
  auto reply = zu_json::parse(zu::as_text(*answer)).value();
  EXPECT_EQ(reply.member("abilities"),
            zu_json::parse(R"(["account:login","account:peer:web","account:name:Kim"])").value());
  EXPECT_EQ(reply.member("nonce"), zu_json::Value("x"));
  const std::string directed_cap = *reply.member("cap").if_string();
  const std::string allowed = "ALLOW: " + id + " may 'account:peer:web' on " + id + "\n";
  Finished checked = verify(directed_cap, "account:peer:web");
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, allowed);
  EXPECT_EQ(verify(directed_cap, "account:peer:other").status, 1);

  // Published: the reply is published on the peer's response topic.
  auto first = published("pub-1", "p1");
  ASSERT_TRUE(first) << responder->err();
  EXPECT_EQ(first->member("name"), zu_json::Value("pilot"));
  checked = verify(*first->member("cap").if_string(), "account:login");
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "ALLOW: " + id + " may 'account:login' on " + id + "\n");

  // The node restarts on the same port and forgets every subscription; the
  // responder subscribes again once its stream is back.
  ASSERT_NO_FATAL_FAILURE(restart_broker());
  auto second = published("pub-2", "p2");
  ASSERT_TRUE(second) << "no answer after the node restarted:\n" << responder->err();
  EXPECT_EQ(second->member("nonce"), zu_json::Value("p2"));
  EXPECT_EQ(verify(*second->member("cap").if_string(), "account:peer:pub-2").status, 0);
  answer = run(browser.request(clients_[0].node_id, "zu-iam/auth", request_bytes, 5000));
  ASSERT_TRUE(answer) << answer.error().message();

  responder->signal(SIGINT);
  EXPECT_EQ(responder->wait(), 0) << responder->err();
  EXPECT_EQ(responder->out(), "");
}

TEST_F(ZuIamServiceProgramTest, ADeadNodeEndsTheModesWithTheWholeChain) {
  // A loopback port nobody listens on.
  const std::string dead = "http://127.0.0.1:1";
  const std::string kv_chain =
      "connect coord to the local ZU node (is `zu start` running?)\n\nCaused by:\n    GET http://127.0.0.1:1/status: "
      "connect: ";
  const std::string auth_chain =
      "subscribe auth req topic\n\nCaused by:\n    POST http://127.0.0.1:1/mesh/subscribe: connect: ";
  auto kv = serve("x", {"kv-host", "--api", dead});
  EXPECT_EQ(kv->wait(), 1);
  EXPECT_TRUE(kv->err().starts_with("Error: " + kv_chain)) << kv->err();

  auto auth = serve("z", {"node-auth", "--api", dead, "--token", "t"});
  EXPECT_EQ(auth->wait(), 1);
  const std::string banner = "node-auth responder for node " + node_id("z") +
                             " — announcing on `zu-iam/nodes/announce`, vouching on requests. Ctrl-C to stop.\n";
  EXPECT_TRUE(auth->err().starts_with(banner + "Error: " + auth_chain)) << auth->err();

  // Both halves fail; whichever the daemon sees first is reported whole,
  // its context first.
  auto daemon = serve("y", {"daemon", "--api", dead, "--token", "t"});
  EXPECT_EQ(daemon->wait(), 1);
  const std::string err = daemon->err();
  const auto numbered = [](const std::string& chain) {
    // One more layer: the causes are numbered "    0: ", "    1: ".
    const std::string head = chain.substr(0, chain.find('\n'));
    const std::string cause = chain.substr(chain.find("Caused by:\n    ") + 15);
    return "\nCaused by:\n    0: " + head + "\n    1: " + cause;
  };
  const auto kv_at = err.find("Error: kv-host half exited\n" + numbered(kv_chain));
  const auto auth_at = err.find("Error: node-auth half exited\n" + numbered(auth_chain));
  EXPECT_TRUE(kv_at != std::string::npos || auth_at != std::string::npos) << err;
  EXPECT_EQ(daemon->out(), "");
}

// One half failing stops the daemon even while the other serves.
TEST_F(ZuIamServiceProgramTest, ABadNodeKeyEndsTheDaemonWhileTheKvHostServes) {
  fs::create_directories(data("k") / "identity");
  write_text(data("k") / "identity" / "node.key", "not a key");
  auto daemon = serve("k", {"daemon", "--api", base_, "--token", clients_[0].token});
  EXPECT_EQ(daemon->wait(), 1);
  const std::string err = daemon->err();
  const auto at = err.find("Error: node-auth half exited\n\nCaused by:\n    0: loading ZU identity\n    1: ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("node-auth responder for node"), std::string::npos) << err;
  EXPECT_EQ(daemon->out(), "");
}

}  // namespace
