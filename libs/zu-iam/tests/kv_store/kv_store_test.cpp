// The KV client against real KV hosts on an in-process mesh: finding the
// host (override, discovery, self-provisioning, relay), the four operations
// with and without capabilities, the error texts, and a follower of a
// hosted namespace catching up.
#include "zu_iam/kv_store/kv_store.hpp"

#include <gtest/gtest.h>

#include "../kvhost/kv_test_support.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/program.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::kv_store {
namespace {

namespace fs = std::filesystem;
using namespace zu_iam_kv_test;

zu_json::Value json(std::string_view text) { return zu_json::parse(text).value(); }

TEST(IamKvStoreNames, TopicAndDiscoveryKey) {
  EXPECT_EQ(kv_topic("app:x"), "zu-kv/app:x/1");
  EXPECT_EQ(discovery_key("app:x"), "zu-kv-app:x");
  ScopedEnv no_override("ZU_KV_NODE", std::nullopt);
  EXPECT_EQ(KvStore("app:x", "http://n", std::nullopt).ns(), "app:x");
  EXPECT_EQ(KvStore("", "http://n", std::nullopt).ns(), "");
}

TEST(IamKvStoreNames, DiscoveryAnswers) {
  // Only 64-hex node ids count; others are passed over for the next one.
  const std::string a(64, 'a'), b(64, 'b'), upper(64, 'C'), lower(64, 'c');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"x({"providers":[],"nodes":[")x" + a + R"x("]})x", std::nullopt},
      {R"x({"nodes":[{"node_id":""},{"id":")x" + b + R"x("}]})x", b},
      {R"x({"nodes":[{"x":1},{"id":")x" + b + R"x("}]})x", b},
      {R"x({"node_ids":[{"node_id":7,"id":")x" + b + R"x("}]})x", std::nullopt},
      {R"x(["","n4",")x" + a + R"x("])x", a},
      {R"x({"providers":"n5","nodes":[{"node_id":")x" + upper + R"x("}]})x", lower},
      {R"x({"providers":[1,null,{"node_id":")x" + a + R"x("}]})x", a},
      {R"x(["n4",")x" + a + R"x(x",")x" + std::string(63, 'a') + R"x(",")x" + std::string(63, 'a') + R"x(g"])x",
       std::nullopt},
      {R"x({})x", std::nullopt},
      {R"x(")x" + a + R"x(")x", std::nullopt},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(discovery_provider(json(body)), expected) << body;
  // A preferred node wins wherever it is listed; missing, the first stands.
  const zu_json::Value both = json(R"x(["n4",")x" + a + R"x(",")x" + upper + R"x("])x");
  EXPECT_EQ(discovery_provider(both, lower), lower);
  EXPECT_EQ(discovery_provider(both, b), a);
}

TEST(IamKvStoreNames, NoKvHostMessage) {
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

TEST(IamKvStoreNames, CapsAreDroppedWhenBlank) {
  ScopedEnv no_override("ZU_KV_NODE", "   ");
  KvStore store = KvStore("ns", "http://n", std::nullopt).with_caps(" abc ");
  EXPECT_EQ(store.caps(), " abc ");
  store = std::move(store).with_caps(" \t");
  EXPECT_EQ(store.caps(), std::nullopt);
  EXPECT_EQ(store.cached_host(), std::nullopt);  // a blank override is no override
}

class IamKvClientTest : public ::testing::Test {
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
  zu_coord::LocalBroker broker_ = zu_coord::LocalBroker::start({.topic_filter = true, .capabilities = true}).value();
  asio::io_context io_;
  zu_testing::TempDir tmp_;
  zu_node_client::serve::StopSignal stop_;
  zu_identity::Identity root_ = identity_of(5);
  MeshNode host_node_{zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt), {}};
  MeshNode client_node_ = host_node_;
  std::shared_ptr<kvhost::KvHost> host_;
};

TEST_F(IamKvClientTest, FoundByDiscoveryAndWritableWithACapability) {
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
  EXPECT_TRUE(fs::exists(tmp_.path() / "iam" / "kvhost" / "vault.json.log"));
}

TEST_F(IamKvClientTest, ListsAtMostAThousandAndSaysWhenCut) {
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "big"))), "started");
  std::vector<authkv::KvOp> ops;
  for (int i = 0; i < 1500; ++i) ops.push_back(authkv::KvOp::Put{"k" + std::to_string(10000 + i), i});
  ASSERT_TRUE(host_->namespace_state("big")->log->restore(ops));
  await_advertised("big");
  // 1,500 match: the host cuts at 1,000 and says so; the client never
  // hands back a silently shortened list.
  auto cut = run(store("big").list("k"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "mesh kv list of prefix \"k\" on zu-kv/big/1: more than 1000 entries match, and the host cut the list "
            "there; list a longer prefix");
  auto whole = run(store("big").list("k10"));  // k10000 .. k10999: exactly 1,000
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->size(), 1000u);
  EXPECT_EQ(whole->back().first, "k10999");
  auto reply = run(store("big").request(json(R"x({"op":"list","prefix":"k","limit":1499})x")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(authkv::KvReply::from_value(*reply).items.size(), 1499u);
  EXPECT_TRUE(authkv::KvReply::from_value(*reply).more);
  reply = run(store("big").request(json(R"x({"op":"list","prefix":"k","limit":1500})x")));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(authkv::KvReply::from_value(*reply).more);
  EXPECT_EQ(reply->find("more"), nullptr);
}

TEST_F(IamKvClientTest, AListTooLargeForTheMeshIsCutAndSaysSo) {
  // Far fewer records than the count limit, too many bytes together for one
  // answer: two of 1 MB fit, the 7 MB one after them would pass the bound.
  // (Few bytes cross the mesh: a loaded sanitizer build must carry the
  // answer within the request's time.)
  const std::vector<std::size_t> sizes{1'000'000, 1'000'000, 7'000'000, 10};
  static_assert(2'000'000 + 7'000'000 > authkv::kMaxListAnswerBytes);
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "big"))), "started");
  std::vector<authkv::KvOp> ops;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ops.push_back(authkv::KvOp::Put{"s." + std::to_string(10 + i), std::string(sizes[i], 'x')});
  }
  ASSERT_TRUE(host_->namespace_state("big")->log->restore(ops));
  await_advertised("big");
  auto page = run(store("big").list_page("s."));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->more);
  ASSERT_EQ(page->items.size(), 2u);
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    EXPECT_EQ(page->items[i].first, "s." + std::to_string(10 + i));
    EXPECT_EQ(page->items[i].second, zu_json::Value(std::string(sizes[i], 'x')));
  }
  // The whole list is refused with what happened: far fewer than the count
  // limit came.
  auto whole = run(store("big").list("s."));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "mesh kv list of prefix \"s.\" on zu-kv/big/1: more entries match than one "
                                     "answer holds (2 came), and the host cut the list there; list a longer prefix");
  // A list within the bound is whole.
  auto rest = run(store("big").list_page("s.13"));
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_FALSE(rest->more);
  EXPECT_EQ(rest->items.size(), 1u);
}

TEST_F(IamKvClientTest, SelfProvisionsOnItsOwnNode) {
  // Talking through the host's own node: nothing advertises "fresh", so the
  // client asks its node's control service to host it, as this node.
  KvStore own = store("fresh", broker_token_of(host_node_));
  ASSERT_TRUE(run(own.put("k", "v"))) << "self-provisioned put";
  EXPECT_EQ(own.cached_host(), host_node_.id);
  EXPECT_EQ(host_->hosted(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(run(own.get("k")).value(), zu_json::Value("v"));

  // A name the host would refuse is refused by the client, before asking.
  auto refused = run(store("App", broker_token_of(host_node_)).get("k"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().no_host(), nullptr);
  EXPECT_EQ(refused.error().message(),
            "namespace \"App\" is not valid: use 1 to 64 of a-z, 0-9, ':', '.', '_' and '-'. Nothing was sent");
  EXPECT_EQ(host_->hosted(), std::vector<std::string>{"fresh"});
}

TEST_F(IamKvClientTest, NoManagerThenTheRelay) {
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

// The local node is not asked to host a namespace pinned to another node,
// but the search goes on: the relay that names the pinned host is used, and
// only when nothing else is found does the local node's name bring the
// pin's refusal.
TEST_F(IamKvClientTest, APinnedHostNamedByTheRelayIsFoundPastTheUnaskedLocalNode) {
  const auto pinned = [this] { return store("ns").with_host_pin({host_node_.id, nullptr}); };
  auto refused = run(pinned().resolve_host());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().no_host(), nullptr);
  EXPECT_NE(refused.error().message().find(", but self-provisioning on the local node now names node " +
                                           client_node_.id + ". Nothing was sent to it."),
            std::string::npos)
      << refused.error().message();

  ScopedEnv relay("ZU_NET_RELAY", host_node_.id);
  EXPECT_EQ(run(pinned().resolve_host()).value(), host_node_.id);
  EXPECT_TRUE(host_->hosted().empty());
}

// Any node may advertise a namespace's key. One listed before the pinned
// host must not keep the pinned host from being found: discovery names it too.
TEST_F(IamKvClientTest, APinnedHostListedAfterAnotherProviderIsFound) {
  const MeshNode other = mesh_node(broker_);
  ASSERT_TRUE(run(other.api.advertise(discovery_key("ns"))));
  ASSERT_EQ(run(zu_iam::kvhost::host_namespace(host_, "ns")).value(), true);
  const std::string listed = R"x({"providers":[")x" + other.id + R"x(",")x" + host_node_.id + R"x("]})x";
  for (int i = 0; i < 200 && http_get_body(broker_.port(), "/discovery/find/zu-kv-ns") != listed; ++i) {
    run(sleep_for(10ms));
  }
  ASSERT_EQ(http_get_body(broker_.port(), "/discovery/find/zu-kv-ns"), listed);

  const KvStore pinned = store("ns").with_host_pin({host_node_.id, nullptr});
  auto found = run(pinned.resolve_host());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, host_node_.id);
  EXPECT_EQ(run(pinned.get("k")).value(), std::nullopt);
  // Unpinned, the first provider listed is still the one taken.
  EXPECT_EQ(run(store("ns").resolve_host()).value(), other.id);
}

TEST_F(IamKvClientTest, NothingAnswersAtADeadNode) {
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

  // An https node is taken as given: spoken to over TLS.
  KvStore secure("ns", "https://127.0.0.1:1", std::nullopt);
  auto refused = run(secure.resolve_host());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().no_host()->tried[1].starts_with(
      "DHT discovery of zu-kv-ns: GET https://127.0.0.1:1/discovery/find/zu-kv-ns: connect: "))
      << refused.error().no_host()->tried[1];
}

TEST_F(IamKvClientTest, TheNodeIsTakenAsGivenInAnyLetterCase) {
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "ns"))), "started");
  await_advertised("ns");
  const std::string base = broker_.base_url();
  ASSERT_TRUE(base.starts_with("http://"));
  KvStore upper("ns", "HTTP" + base.substr(4), std::nullopt);
  EXPECT_EQ(run(upper.resolve_host()).value(), host_node_.id);
}

TEST_F(IamKvClientTest, OverridesMustBeNodeIds) {
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "ns"))), "started");
  {
    // Blanks around an id are trimmed; the id is kept for later operations.
    ScopedEnv override_("ZU_KV_NODE", " " + host_node_.id + "\n");
    KvStore pinned = store("ns");
    EXPECT_EQ(pinned.cached_host(), host_node_.id);
    EXPECT_EQ(run(pinned.get("k")).value(), std::nullopt);
  }
  for (const std::string& bad : std::vector<std::string>{"node-1", std::string(63, 'a'), std::string(64, 'g')}) {
    ScopedEnv override_("ZU_KV_NODE", bad);
    KvStore pinned = store("ns");
    EXPECT_EQ(pinned.cached_host(), std::nullopt);
    auto result = run(pinned.put("k", 1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "ZU_KV_NODE env override: \"" + bad + "\" is not a 64-hex node id (fix or unset it)");
  }
  {
    // A relay that is no node id is a step tried, not a host.
    ScopedEnv no_override("ZU_KV_NODE", std::nullopt);
    ScopedEnv relay("ZU_NET_RELAY", "relay.example");
    KvStore dead("ns", "http://127.0.0.1:1", std::nullopt);
    auto result = run(dead.get("k"));
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().no_host(), nullptr);
    EXPECT_EQ(result.error().no_host()->tried.back(),
              "ZU_NET_RELAY env override: \"relay.example\" is not a 64-hex node id (fix or unset it)");
  }
  EXPECT_EQ(run(store("ns").get("k")).value(), std::nullopt);
}

TEST_F(IamKvClientTest, InvalidNamespacesAreRefusedBeforeSending) {
  ScopedEnv pinned("ZU_KV_NODE", host_node_.id);
  for (const std::string& ns : std::vector<std::string>{"", "Upper", "a/b", std::string(65, 'a'), "sp ace"}) {
    auto result = run(store(ns).get("k"));
    ASSERT_FALSE(result) << ns;
    EXPECT_TRUE(result.error().message().starts_with("namespace \"" + ns + "\" is not valid")) << result.error().message();
  }
}

TEST_F(IamKvClientTest, ARequestWithoutAnOpIsNamedQuestionMark) {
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

TEST_F(IamKvClientTest, BadRequestsThroughTheMeshAreRefusedAndStoreNothing) {
  ASSERT_EQ(hosting(run(kvhost::host_namespace(host_, "ns"))), "started");
  // Sent raw to the namespace's topic from the host's own node, which may
  // write: every refusal below is about the request itself.
  ScopedEnv pinned("ZU_KV_NODE", host_node_.id);
  ASSERT_TRUE(run(store("ns", broker_token_of(host_node_)).put("kept", 1)));
  const auto state = host_->namespace_state("ns");
  const auto before = state->log->state();
  const auto version = state->log->applied_version();
  const fs::path change_log = tmp_.path() / "iam" / "kvhost" / "ns.json.log";

  const std::string long_key(authkv::kMaxKeyBytes + 1, 'k');
  const std::string huge_value(authkv::kMaxRequestBytes, 'v');
  const std::string huge_put = R"({"op":"put","key":"big","value":")" + huge_value + R"("})";
  struct Case {
    std::string request;
    std::string reply;  // exact, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {huge_put, R"({"error":"bad kv request: request is )" + std::to_string(huge_put.size()) +
                     R"( bytes, exceeding the 1048576-byte limit"})"},
      {R"({"op":"put","key":")" + long_key + R"(","value":1})",
       R"({"error":"bad kv request: key is 4097 bytes, exceeding the 4096-byte limit"})"},
      {R"({"op":"del","key":")" + long_key + R"("})",
       R"({"error":"bad kv request: key is 4097 bytes, exceeding the 4096-byte limit"})"},
      {R"({"op":"get","key":")" + long_key + R"("})",
       R"({"error":"bad kv request: key is 4097 bytes, exceeding the 4096-byte limit"})"},
      {R"({"op":"drop","key":"kept"})", R"({"error":"bad kv request: unknown variant `drop`...)"},
      {R"({"op":"put","key":"a"})", R"({"error":"bad kv request: missing field `value`...)"},
      {R"({"op":"put","key":7,"value":1})", R"({"error":"bad kv request: invalid type...)"},
      {R"({"op":"put","key":"a","value":1)", R"({"error":"bad kv request: ...)"},
      {"not json", R"({"error":"bad kv request: ...)"},
      {"", R"({"error":"bad kv request: ...)"},
      {std::string(200, '[') + std::string(200, ']'), R"({"error":"bad kv request: ...)"},
      {R"({"op":"put","key":"a","value":)" + std::string(200, '[') + std::string(200, ']') + "}",
       R"({"error":"bad kv request: ...)"},
  };
  for (const auto& c : cases) {
    auto answer = run(host_node_.api.request(host_node_.id, kv_topic("ns"), zu::Bytes(c.request.begin(), c.request.end()),
                                             10'000));
    ASSERT_TRUE(answer) << answer.error().message();
    const std::string reply(zu::as_text(*answer));
    if (c.reply.ends_with("...")) {
      EXPECT_TRUE(reply.starts_with(c.reply.substr(0, c.reply.size() - 3))) << c.request.substr(0, 80) << "\n" << reply;
    } else {
      EXPECT_EQ(reply, c.reply) << c.request.substr(0, 80);
    }
  }
  // A key at the limit is fine.
  ASSERT_TRUE(run(store("ns", broker_token_of(host_node_)).put(std::string(authkv::kMaxKeyBytes, 'k'), 2)));
  ASSERT_TRUE(run(store("ns", broker_token_of(host_node_)).del(std::string(authkv::kMaxKeyBytes, 'k'))));

  // Nothing was stored: the map, its version (two changes: the put and the
  // del at the limit) and the journal hold only what was accepted. The del
  // removed a record, so the change log is folded into the map file.
  EXPECT_EQ(state->log->state(), before);
  EXPECT_EQ(state->log->applied_version(), version + 2);
  EXPECT_EQ(zu_testing::read_file_text(change_log), "");
  auto map = authkv::AuthKvMap::from_json(zu::as_bytes(zu_testing::read_file_text(change_log.parent_path() / "ns.json")));
  ASSERT_TRUE(map);
  EXPECT_EQ(zu_json::Value(map->m), zu_json::Value(before));
  EXPECT_EQ(map->v, version + 2);
}

TEST_F(IamKvClientTest, TwoHostsAndAFollowerThatCatchesUp) {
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

  // A follower of namespace "one", opened late with a chain that lets it
  // read there: it catches up from version 1, then follows live changes.
  MeshNode follower_node = mesh_node(broker_);
  auto follower_router = zu_coord::Coord::create(follower_node.api);
  follower_router->spawn(io_.get_executor());
  const std::string may_read = grant_for(root_, follower_node.id, {"kv:read"});
  auto follower = run(zu_coord::Replicated::open(follower_router, "zu-kv/one", follower_node.id, host_node_.id,
                                                 nullptr, may_read));
  ASSERT_TRUE(follower) << follower.error().message();
  auto reaches = [&](std::uint64_t version) {
    for (int i = 0; i < 400 && (*follower)->applied_version() < version; ++i) run(sleep_for(5ms));
    return (*follower)->applied_version() >= version;
  };
  ASSERT_TRUE(reaches(5));
  ASSERT_TRUE(run(own_one.del("k0")));
  ASSERT_TRUE(reaches(6));
  EXPECT_EQ((*follower)->state(), host_->namespace_state("one")->log->state());

  // Without such a chain (or with one for writing only) nothing is answered.
  auto log_one = host_->namespace_state("one")->log;
  const std::string refused = R"x({"error":"catch-up refused: this reader may not read the log"})x";
  for (const auto& caps : std::vector<std::optional<std::string>>{
           std::nullopt, grant_for(root_, follower_node.id, {"kv:write"}), grant_for(root_, client_node_.id, {"kv:read"})}) {
    zu_node_client::AppMessage asking;
    asking.from = follower_node.id;
    asking.topic = log_one->catch_up_topic();
    asking.payload_hex = zu::hex_encode(zu::as_bytes(zu_coord::replicated::CatchUp::to_json(1, caps)));
    auto answer = log_one->on_catch_up(asking);
    ASSERT_TRUE(answer);
    EXPECT_EQ(zu::as_text(*answer), refused);
  }
}

}  // namespace
}  // namespace zu_iam::kv_store
