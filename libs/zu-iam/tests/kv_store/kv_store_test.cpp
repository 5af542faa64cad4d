// The KV client against real KV hosts on an in-process mesh: finding the
// host (override, discovery, self-provisioning, relay), the four operations
// with and without capabilities, the error texts, and a follower of a
// hosted namespace catching up.
#include "zu_iam/kv_store/kv_store.hpp"

#include <gtest/gtest.h>

#include "../kvhost/kv_test_support.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::kv_store {
namespace {

namespace fs = std::filesystem;
using namespace zu_iam_kv_test;

zu_json::Value json(std::string_view text) { return zu_json::parse(text).value(); }

TEST(KvStoreNames, TopicAndDiscoveryKey) {
  EXPECT_EQ(kv_topic("app:x"), "zu-kv/app:x/1");
  EXPECT_EQ(discovery_key("app:x"), "zu-kv-app:x");
  ScopedEnv no_override("ZU_KV_NODE", std::nullopt);
  EXPECT_EQ(KvStore("app:x", "http://n", std::nullopt).ns(), "app:x");
  EXPECT_EQ(KvStore("", "http://n", std::nullopt).ns(), "");
}

TEST(KvStoreNames, DiscoveryAnswers) {
  const std::string id(64, 'a');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"x({"providers":[],"nodes":["n1"]})x", std::nullopt},
      {R"x({"nodes":[{"node_id":""},{"id":"n2"}]})x", "n2"},
      {R"x({"nodes":[{"x":1},{"id":"n2"}]})x", "n2"},
      {R"x({"node_ids":[{"node_id":7,"id":"n3"}]})x", std::nullopt},
      {R"x(["","n4"])x", "n4"},
      {R"x({"providers":"n5","nodes":[{"node_id":"n6"}]})x", "n6"},
      {R"x({"providers":[1,null,{"node_id":"n7"}]})x", "n7"},
      {R"x({})x", std::nullopt},
      {R"x("n8")x", std::nullopt},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(discovery_provider(json(body)), expected) << body;
}

TEST(KvStoreNames, NoKvHostMessage) {
  const NoKvHost none{"ns", "zu-kv-ns", {"first", "second"}};
  EXPECT_EQ(none.message(),
            "no zu-kv host serves namespace ns (service zu-kv-ns).\n"
            "Tried, in order:\n"
            "  - first\n"
            "  - second\n"
            "Fix (any one):\n"
            "  1. run the zu-iam daemon on this node so it hosts vault namespaces on demand:\n"
            "       zu app install zu-iam    (its daemon serves zu-iam/kvhost/ctl)\n"
            "  2. point at an explicit host:  export ZU_KV_NODE=<64-hex node id>\n"
            "This vault operation DID NOT run.");
  const KvError error(none);
  ASSERT_NE(error.no_host(), nullptr);
  EXPECT_EQ(error.message(), none.message());
  EXPECT_EQ(KvError(zu::Error("x")).no_host(), nullptr);
}

TEST(KvStoreNames, CapsAreDroppedWhenBlank) {
  ScopedEnv no_override("ZU_KV_NODE", "   ");
  KvStore store = KvStore("ns", "http://n", std::nullopt).with_caps(" abc ");
  EXPECT_EQ(store.caps(), " abc ");
  store = std::move(store).with_caps(" \t");
  EXPECT_EQ(store.caps(), std::nullopt);
  EXPECT_EQ(store.cached_host(), std::nullopt);  // a blank override is no override
}

class KvClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_node_ = mesh_node(broker_);
    client_node_ = mesh_node(broker_);
    const std::vector<grant::NodeId> roots{root_.public_key()};
    host_ = serve_host(io_, host_node_, grant::GrantChecker::standard().with_roots(roots), tmp_.path() / "iam", stop_);
    ASSERT_TRUE(host_);
  }
  void TearDown() override { stop_.fire(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return run_async(io_, std::move(task));
  }
  // A store talking through the client node (or `token`'s node).
  KvStore store(const std::string& ns, std::optional<std::string> token = std::nullopt) {
    return KvStore(ns, broker_.base_url(), token ? token : client_token());
  }
  std::string client_token() const { return broker_token_of(client_node_); }
  std::string broker_token_of(const MeshNode& node) const {
    return node.api.authorization()->substr(std::string_view("Bearer ").size());
  }
  // Waits until the mesh lists a provider for the namespace.
  void await_advertised(const std::string& ns) {
    const std::string listed = R"x({"providers":[")x" + host_node_.id + R"x("]})x";
    for (int i = 0; i < 200; ++i) {
      if (http_get_body(broker_.port(), "/discovery/find/" + discovery_key(ns)) == listed) return;
      run(sleep_for(10ms));
    }
    ADD_FAILURE() << ns << " was never advertised";
  }

  ScopedEnv no_override_{"ZU_KV_NODE", std::nullopt};
  ScopedEnv no_relay_{"ZU_NET_RELAY", std::nullopt};
  zu_coord::LocalBroker broker_ = zu_coord::LocalBroker::start({.topic_filter = true}).value();
  asio::io_context io_;
  zu_testing::TempDir tmp_;
  zu_node_client::serve::StopSignal stop_;
  zu_identity::Identity root_ = identity_of(5);
  MeshNode host_node_{zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt), {}};
  MeshNode client_node_ = host_node_;
  std::shared_ptr<kvhost::KvHost> host_;
};

TEST_F(KvClientTest, FoundByDiscoveryAndWritableWithACapability) {
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "vault"))), "started");
  await_advertised("vault");
  KvStore plain = store("vault");
  auto absent = run(plain.get("k"));
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_EQ(*absent, std::nullopt);
  EXPECT_EQ(plain.cached_host(), host_node_.id);

  auto denied = run(plain.put("k", 1));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().no_host(), nullptr);
  EXPECT_TRUE(denied.error().message().starts_with("mesh kv put: kv write denied: ")) << denied.error().message();

  KvStore writer = store("vault").with_caps(grant_for(root_, client_node_.id, {"kv:write"}));
  ASSERT_TRUE(run(writer.put("s.one", json(R"x({"sealed":"x"})x"))));
  ASSERT_TRUE(run(writer.put("s.two", 2)));
  ASSERT_TRUE(run(writer.put("meta", "m")));
  EXPECT_EQ(run(plain.get("s.one")).value(), json(R"x({"sealed":"x"})x"));
  auto listed = run(plain.list("s."));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (std::pair<std::string, zu_json::Value>{"s.one", json(R"x({"sealed":"x"})x")}));
  EXPECT_EQ((*listed)[1].first, "s.two");
  ASSERT_TRUE(run(writer.del("s.one")));
  ASSERT_TRUE(run(writer.del("never-there")));
  EXPECT_EQ(run(plain.get("s.one")).value(), std::nullopt);
  EXPECT_EQ(run(plain.list("")).value().size(), 2u);

  // The host wrote every change to the namespace's journal.
  auto state = host_->namespace_state("vault");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->log->state().size(), 2u);
  EXPECT_TRUE(fs::exists(tmp_.path() / "iam" / "kvhost" / "vault.json"));
}

TEST_F(KvClientTest, ListsAtMostAThousand) {
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "big"))), "started");
  std::vector<authkv::KvOp> ops;
  for (int i = 0; i < 1500; ++i) ops.push_back(authkv::KvOp::Put{"k" + std::to_string(10000 + i), i});
  ASSERT_TRUE(host_->namespace_state("big")->log->restore(ops));
  await_advertised("big");
  auto listed = run(store("big").list("k"));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1000u);
  EXPECT_EQ(listed->back().first, "k10999");
}

TEST_F(KvClientTest, SelfProvisionsOnItsOwnNode) {
  // Talking through the host's own node: nothing advertises "fresh", so the
  // client asks its node's control service to host it, as this node.
  KvStore own = store("fresh", broker_token_of(host_node_));
  ASSERT_TRUE(run(own.put("k", "v"))) << "self-provisioned put";
  EXPECT_EQ(own.cached_host(), host_node_.id);
  EXPECT_EQ(host_->hosted(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(run(own.get("k")).value(), zu_json::Value("v"));

  auto refused = run(store("App", broker_token_of(host_node_)).get("k"));
  ASSERT_FALSE(refused);
  const NoKvHost* none = refused.error().no_host();
  ASSERT_NE(none, nullptr) << refused.error().message();
  EXPECT_EQ(none->ns, "App");
  EXPECT_EQ(none->service, "zu-kv-App");
  EXPECT_EQ(none->tried,
            (std::vector<std::string>{
                "ZU_KV_NODE env override: not set", "DHT discovery of zu-kv-App: no providers",
                "self-provision: kv-host answered but refused: namespace App is not hostable: use 1-64 chars of "
                "[a-z0-9:._-] (e.g. `app:kelvaro-ai`)",
                "ZU_NET_RELAY env override: not set"}));
}

TEST_F(KvClientTest, NoManagerThenTheRelay) {
  broker_.set_drop_requests(true);
  auto missing = run(store("ns").get("k"));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().no_host(), nullptr);
  EXPECT_EQ(missing.error().no_host()->tried[2],
            "self-provision: no kv-host manager answered on this node (HTTP 504 Gateway Timeout — is the zu-iam "
            "daemon running?)");

  ScopedEnv relay("ZU_NET_RELAY", host_node_.id);
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "ns"))), "started");
  KvStore relayed = store("ns");
  EXPECT_EQ(run(relayed.resolve_host()).value(), host_node_.id);
  broker_.set_drop_requests(false);
  EXPECT_EQ(run(relayed.get("k")).value(), std::nullopt);
}

TEST_F(KvClientTest, NothingAnswersAtADeadNode) {
  KvStore dead("ns", "http://127.0.0.1:1", std::nullopt);
  auto result = run(dead.get("k"));
  ASSERT_FALSE(result);
  const NoKvHost* none = result.error().no_host();
  ASSERT_NE(none, nullptr);
  ASSERT_EQ(none->tried.size(), 4u);
  EXPECT_TRUE(none->tried[1].starts_with("DHT discovery of zu-kv-ns: GET http://127.0.0.1:1/discovery/find/zu-kv-ns: connect: "))
      << none->tried[1];
  EXPECT_EQ(none->tried[2], "self-provision: local node /status unreachable");
  EXPECT_EQ(dead.cached_host(), std::nullopt);  // the next operation searches again

  KvStore secure("ns", "https://127.0.0.1:1", std::nullopt);
  auto refused = run(secure.resolve_host());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().no_host()->tried[1],
            "DHT discovery of zu-kv-ns: GET https://127.0.0.1:1/discovery/find/zu-kv-ns: invalid URL: only plain "
            "http:// addresses are supported");
}

TEST_F(KvClientTest, TheOverrideIsUsedExactlyAsSetAndKept) {
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "ns"))), "started");
  ScopedEnv override_("ZU_KV_NODE", host_node_.id + " ");
  KvStore pinned = store("ns");
  EXPECT_EQ(pinned.cached_host(), host_node_.id + " ");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = run(pinned.get("k"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "mesh kv get on zu-kv/ns/1 failed: host " + host_node_.id +
                                            "  answered HTTP 504 Gateway Timeout. If that node is gone, clear the "
                                            "override/cache and retry — resolution will re-run the "
                                            "self-provisioning ladder.");
  }
  ScopedEnv exact("ZU_KV_NODE", host_node_.id);
  EXPECT_EQ(run(store("ns").get("k")).value(), std::nullopt);
}

TEST_F(KvClientTest, ARequestWithoutAnOpIsNamedQuestionMark) {
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "ns"))), "started");
  ScopedEnv pinned("ZU_KV_NODE", host_node_.id);
  auto result = run(store("ns").request(json(R"x({"key":"k"})x")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "mesh kv ?: bad kv request: missing field `op` at line 1 column 11");
  auto error_reply = run(store("ns").request(json(R"x({"op":"put","key":"k"})x")));
  ASSERT_FALSE(error_reply);
  EXPECT_TRUE(error_reply.error().message().starts_with("mesh kv put: bad kv request: missing field `value`"));
}

TEST_F(KvClientTest, TwoHostsAndAFollowerThatCatchesUp) {
  // A second host on another node, serving its own namespace.
  MeshNode second_node = mesh_node(broker_);
  auto second = serve_host(io_, second_node, grant::GrantChecker::standard(), tmp_.path() / "iam2", stop_);
  ASSERT_TRUE(second);
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "one"))), "started");
  ASSERT_EQ(hosting(run(kvhost::host_namespace(second, "two"))), "started");
  await_advertised("one");
  for (int i = 0; i < 200 && http_get_body(broker_.port(), "/discovery/find/zu-kv-two").find(second_node.id) ==
                                 std::string::npos;
       ++i) {
    run(sleep_for(10ms));
  }
  KvStore own_one = store("one", broker_token_of(host_node_));
  KvStore own_two = store("two", broker_token_of(second_node));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(own_one.put("k" + std::to_string(i), i)));
  ASSERT_TRUE(run(own_two.put("only-two", true)));
  EXPECT_EQ(run(store("one").get("only-two")).value(), std::nullopt);
  EXPECT_EQ(run(store("two").get("only-two")).value(), zu_json::Value(true));

  // A follower of namespace "one", opened late: it catches up from version 1,
  // then follows live changes.
  MeshNode follower_node = mesh_node(broker_);
  auto follower_router = zu_coord::Coord::create(follower_node.api);
  follower_router->spawn(io_.get_executor());
  auto follower = run(zu_coord::Replicated::open(follower_router, "zu-kv/one", follower_node.id, host_node_.id));
  ASSERT_TRUE(follower) << follower.error().message();
  auto reaches = [&](std::uint64_t version) {
    for (int i = 0; i < 400 && (*follower)->applied_version() < version; ++i) run(sleep_for(5ms));
    return (*follower)->applied_version() >= version;
  };
  ASSERT_TRUE(reaches(5));
  ASSERT_TRUE(run(own_one.del("k0")));
  ASSERT_TRUE(reaches(6));
  EXPECT_EQ((*follower)->state(), host_->namespace_state("one")->log->state());
}

}  // namespace
}  // namespace zu_iam::kv_store
