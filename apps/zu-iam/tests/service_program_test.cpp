// The long-running modes of the built zu-iam program as whole processes,
// with the mesh program zu-localbroker as their node: start-up lines, KV
// requests and login requests from outside, Ctrl-C, restarts.

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kv_test_support.hpp"
#include "program_runner.hpp"
#include "zu_iam/kv_store/kv_store.hpp"
#include "zu_json/json.hpp"

namespace {

using namespace zu_iam_testing;
using namespace zu_iam_kv_test;
using Clock = std::chrono::steady_clock;

class ServiceProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
#ifndef ZU_LOCALBROKER_PROGRAM
    GTEST_SKIP() << "the mesh program is not part of this build";
#else
    ASSERT_TRUE(broker_.start(ZU_LOCALBROKER_PROGRAM, 3, tmp_ / "broker")) << broker_.process->err();
    ASSERT_TRUE(broker_.base.starts_with("http://127.0.0.1:"));
    base_ = broker_.base;
    clients_ = broker_.clients;
#endif
  }

  fs::path data(const std::string& name) const { return tmp_ / name; }

  // The program in the data directory `name`, serving.
  std::unique_ptr<Service> serve(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data(name).string()});
    const fs::path io = tmp_ / ("io-" + std::to_string(++runs_));
    fs::create_directories(io);
    return std::make_unique<Service>(program(), args, home(), io);
  }

  // `root` becomes a root the program in `name` accepts (the node's plain-text roots file).
  void accept_root(const std::string& name, const zu_identity::Identity& root) {
    fs::create_directories(data(name));
    write_text(data(name) / "roots", root.node_id_hex() + "  # test root\n");
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return run_async(io_, std::move(task));
  }

  LocalBroker broker_;
  std::string base_;
  std::vector<LocalBroker::Client> clients_;
  int runs_ = 0;
  asio::io_context io_;
};

TEST_F(ServiceProgramTest, DaemonServesKvAndLoginsUntilCtrlC) {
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
  EXPECT_EQ(file_text(data("d") / "iam" / "kvhost" / "vault.json.log"), "{\"Put\":{\"key\":\"s.x\",\"value\":\"sealed\"}}\n");
}

TEST_F(ServiceProgramTest, KvHostReplaysItsJournalAfterARestart) {
  auto first = serve("h", {"kv-host", "--api", base_, "--token", clients_[0].token, "--host-ns", "ns"});
  ASSERT_TRUE(first->wait_for(true, "kv-host: serving 2 namespace(s) [")) << first->err();
  ScopedEnv pinned("ZU_KV_NODE", clients_[0].node_id);
  // A client on the host's own node needs no capability.
  zu_iam::kv_store::KvStore own("ns", base_, clients_[0].token);
  ASSERT_TRUE(run(own.put("b", 2)));
  ASSERT_TRUE(run(own.put("a", zu_json::parse(R"({"x":[1]})").value())));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(), 0) << first->err();
  EXPECT_EQ(file_text(data("h") / "iam" / "kvhost" / "ns.json.log"),
            "{\"Put\":{\"key\":\"b\",\"value\":2}}\n{\"Put\":{\"key\":\"a\",\"value\":{\"x\":[1]}}}\n");
  const std::string device_ns =
      zu_json::parse(file_text(data("h") / "iam" / "secrets-device.json")).value().member("id").if_string()->c_str();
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
  EXPECT_EQ(listed->size(), 2u);
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(), 0) << second->err();
}

TEST_F(ServiceProgramTest, EveryAcknowledgedWriteSurvivesAKillDuringABurst) {
  auto first = serve("k", {"kv-host", "--api", base_, "--token", clients_[0].token, "--host-ns", "burst"});
  ASSERT_TRUE(first->wait_for(true, "kv-host: serving ")) << first->err();
  ScopedEnv pinned("ZU_KV_NODE", clients_[0].node_id);
  zu_iam::kv_store::KvStore own("burst", base_, clients_[0].token);
  // Writes one after another until one fails; the host is killed (no
  // chance to clean up) while they run.
  std::thread killer([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    first->signal(SIGKILL);
  });
  int acknowledged = 0;
  const std::string value(200, 'v');
  for (; acknowledged < 100'000; ++acknowledged) {
    if (!run(own.put("k" + std::to_string(acknowledged), value + std::to_string(acknowledged)))) break;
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

TEST_F(ServiceProgramTest, NodeAuthAnswersAndStops) {
  auto responder = serve("n", {"node-auth", "--api", base_, "--token", clients_[0].token, "--label", "lab"});
  const std::string id = node_id("n");
  ASSERT_TRUE(responder->wait_for(true, "node-auth responder for node " + id)) << responder->err();
  zu_node_client::NodeApi browser(base_, clients_[2].token);
  const std::string request = R"({"peerId":"web","name":"Kim","nonce":"x"})";
  auto answer = run(browser.request(clients_[0].node_id, "zu-iam/auth", zu::Bytes(request.begin(), request.end()), 5000));
  ASSERT_TRUE(answer) << answer.error().message();
  auto reply = zu_json::parse(zu::as_text(*answer)).value();
  EXPECT_EQ(reply.member("abilities"),
            zu_json::parse(R"(["account:login","account:peer:web","account:name:Kim"])").value());
  responder->signal(SIGINT);
  EXPECT_EQ(responder->wait(), 0) << responder->err();
}

TEST_F(ServiceProgramTest, ADeadNodeEndsTheModes) {
  // A loopback port nobody listens on.
  const std::string dead = "http://127.0.0.1:1";
  auto kv = serve("x", {"kv-host", "--api", dead});
  EXPECT_EQ(kv->wait(), 1);
  EXPECT_TRUE(kv->err().starts_with("Error: connect coord to the local ZU node (is `zu start` running?)\n\nCaused by:\n"
                                    "    GET http://127.0.0.1:1/status: connect: "))
      << kv->err();

  auto daemon = serve("y", {"daemon", "--api", dead});
  EXPECT_EQ(daemon->wait(), 1);
  const std::string err = daemon->err();
  EXPECT_TRUE(err.find("Error: kv-host half exited\n") != std::string::npos ||
              err.find("Error: node-auth half exited\n") != std::string::npos)
      << err;
}

}  // namespace
