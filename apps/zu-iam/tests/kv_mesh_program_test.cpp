// Several zu-iam kv-host processes, each with its own data directory and mesh
// node, against the mesh program zu-localbroker: namespaces hosted on demand
// through each node's control topic, writes from other nodes with and
// without a grant, a follower on another node catching up, and the bound on
// hosted namespaces.

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kv_test_support.hpp"
#include "mesh_fixture.hpp"
#include "zu_coord/replicated/replicated.hpp"
#include "zu_iam/kv_store/kv_store.hpp"
#include "zu_json/json.hpp"

namespace {

using namespace zu_iam_testing;
using namespace zu_iam_kv_test;
using zu_iam::kv_store::KvStore;

class ZuIamKvMeshProgramTest : public MeshNodesTest {
 protected:
  // zu-iam kv-host in the data directory `name`, as the mesh node `client`.
  std::unique_ptr<Service> kv_host(const std::string& name, const LocalBroker::Client& client) {
    return serve(name, {"kv-host", "--api", base_, "--token", client.token});
  }

  std::vector<std::string> listed(const std::string& name) {
    auto list = zu_json::parse(file_text(data(name) / "iam" / "kvhost-namespaces.json"));
    std::vector<std::string> names;
    if (!list) return names;
    if (const auto* array = list->member("namespaces").if_array()) {
      for (const auto& element : *array) names.push_back(*element.if_string());
    }
    return names;
  }

  // Drives the test's own mesh tasks until `done` holds, for at most `limit`.
  template <class F>
  bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      run(sleep_for(std::chrono::milliseconds(20)));
    }
    return true;
  }

  ScopedEnv no_override_{"ZU_KV_NODE", std::nullopt};
  ScopedEnv no_relay_{"ZU_NET_RELAY", std::nullopt};
};

TEST_F(ZuIamKvMeshProgramTest, HostsOnTwoNodesServeTheirOwnAndCheckEveryoneElse) {
  const auto root = identity_of(31);
  accept_root("a", root);
  accept_root("b", root);
  const auto &node_a = clients_[0], &node_b = clients_[1], &outsider = clients_[2];
  auto host_a = kv_host("a", node_a);
  auto host_b = kv_host("b", node_b);
  ASSERT_TRUE(host_a->wait_for(true, "kv-host: serving ")) << host_a->err();
  ASSERT_TRUE(host_b->wait_for(true, "kv-host: serving ")) << host_b->err();
  EXPECT_NE(node_id("a"), node_id("b"));  // two identities, not only two mesh nodes

  // Nothing serves "app:a" or "app:b" yet: a client asks the control service
  // of its own node, which starts hosting the namespace there.
  KvStore on_a("app:a", base_, node_a.token);
  ASSERT_TRUE(run(on_a.put("k", "from a"))) << host_a->err();
  EXPECT_EQ(on_a.cached_host(), node_a.node_id);
  KvStore on_b("app:b", base_, node_b.token);
  ASSERT_TRUE(run(on_b.put("k", "from b"))) << host_b->err();
  EXPECT_EQ(on_b.cached_host(), node_b.node_id);
  const auto has = [](const std::vector<std::string>& names, const std::string& ns) {
    return std::find(names.begin(), names.end(), ns) != names.end();
  };
  EXPECT_TRUE(has(listed("a"), "app:a") && !has(listed("a"), "app:b"));
  EXPECT_TRUE(has(listed("b"), "app:b") && !has(listed("b"), "app:a"));

  // A third node finds each namespace's host by discovery; it may read, but
  // writes need "kv:write" from a root the host accepts.
  KvStore plain("app:a", base_, outsider.token);
  EXPECT_EQ(run(plain.get("k")).value(), zu_json::Value("from a"));
  EXPECT_EQ(plain.cached_host(), node_a.node_id);
  struct Case {
    const char* what;
    std::optional<std::string> caps;
    bool accepted;
  };
  const auto other_root = identity_of(32);
  const std::vector<Case> cases = {
      {"no grant", std::nullopt, false},
      {"kv:read only", grant_for(root, outsider.node_id, {"kv:read"}), false},
      {"kv:write from a root the host does not accept", grant_for(other_root, outsider.node_id, {"kv:write"}), false},
      {"kv:write for another node", grant_for(root, node_b.node_id, {"kv:write"}), false},
      {"kv:write", grant_for(root, outsider.node_id, {"kv:write"}), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    KvStore writer("app:a", base_, outsider.token);
    if (c.caps) writer = std::move(writer).with_caps(*c.caps);
    const std::string key = "remote" + std::to_string(n++);
    auto put = run(writer.put(key, c.what));
    EXPECT_EQ(bool(put), c.accepted) << c.what;
    if (!put) {
      EXPECT_TRUE(put.error().message().starts_with("mesh kv put: kv write denied: ")) << put.error().message();
    }
    EXPECT_EQ(run(plain.get(key)).value(), c.accepted ? std::optional(zu_json::Value(c.what)) : std::nullopt)
        << c.what;
  }
  // Host b was never asked to host app:a.
  EXPECT_FALSE(has(listed("b"), "app:a"));

  // A follower on the third node: it catches up on what is there from
  // version 1, then follows new writes. Without "kv:read" it gets nothing.
  zu_node_client::NodeApi follower_api(base_, outsider.token);
  auto router = zu_coord::Coord::create(follower_api);
  router->spawn(io_.get_executor());
  auto follower = run(zu_coord::Replicated::open(router, "zu-kv/app:a", outsider.node_id, node_a.node_id, nullptr,
                                                 grant_for(root, outsider.node_id, {"kv:read"})));
  ASSERT_TRUE(follower) << follower.error().message();
  KvStore own("app:a", base_, node_a.token);
  const auto same = [&]() {
    auto items = run(own.list(""));
    if (!items) return false;
    const auto state = (*follower)->state();
    if (state.size() != items->size()) return false;
    for (const auto& [key, value] : *items) {
      auto it = state.find(key);
      if (it == state.end() || it->second != value) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(same)) << "the follower never caught up:\n" << host_a->err();
  EXPECT_EQ((*follower)->state().size(), 2u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(run(own.put("live" + std::to_string(i), i)));
  ASSERT_TRUE(run(own.del("k")));
  ASSERT_TRUE(eventually(same)) << "the follower stopped following";
  EXPECT_FALSE((*follower)->get("k"));
  EXPECT_EQ((*follower)->get("live9"), zu_json::Value(9));

  // Another follower on node b, with no grant: refused, it stays empty.
  zu_node_client::NodeApi refused_api(base_, node_b.token);
  auto refused_router = zu_coord::Coord::create(refused_api);
  refused_router->spawn(io_.get_executor());
  auto refused = run(zu_coord::Replicated::open(refused_router, "zu-kv/app:a", node_b.node_id, node_a.node_id));
  ASSERT_TRUE(refused);
  run(sleep_for(std::chrono::milliseconds(600)));
  EXPECT_EQ((*refused)->applied_version(), 0u);
  EXPECT_TRUE((*refused)->state().empty());

  host_a->signal(SIGINT);
  host_b->signal(SIGINT);
  EXPECT_EQ(host_a->wait(), 0) << host_a->err();
  EXPECT_EQ(host_b->wait(), 0) << host_b->err();
}

TEST_F(ZuIamKvMeshProgramTest, ANodeHostsAtMostItsLimitOfNamespaces) {
  // A list of 256 saved namespaces: the start hosts all it may, including
  // this device's own, and reports the one over the limit.
  fs::create_directories(data("full") / "iam");
  std::string list = "{\"namespaces\":[";
  for (int i = 0; i < 256; ++i) list += (i > 0 ? ",\"n" : "\"n") + std::to_string(1000 + i) + "\"";
  list += "]}";
  write_text(data("full") / "iam" / "kvhost-namespaces.json", list);
  const auto& node = clients_[0];
  auto host = kv_host("full", node);
  ASSERT_TRUE(host->wait_for(true, "kv-host: serving 256 namespace(s)", std::chrono::seconds(120))) << host->err();
  EXPECT_NE(host->err().find("this node already hosts 256 KV namespaces"), std::string::npos) << host->err();

  // The host says it serves before its 256 services have opened their
  // streams: a loaded machine takes seconds more. One of them answering
  // means its control service is reached as well.
  KvStore first("n1001", base_, node.token);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto up = run(first.put("k", 1));
  while (!up && std::chrono::steady_clock::now() < deadline) up = run(first.put("k", 1));
  ASSERT_TRUE(up) << up.error().message() << "\n" << host->err();

  // One more, asked through the control topic, is refused, and the client
  // says what it tried.
  KvStore more("one-more", base_, node.token);
  auto put = run(more.put("k", 1));
  ASSERT_FALSE(put);
  ASSERT_NE(put.error().no_host(), nullptr) << put.error().message();
  const auto& tried = put.error().no_host()->tried;
  EXPECT_TRUE(std::any_of(tried.begin(), tried.end(), [](const std::string& line) {
    return line.starts_with("self-provision: kv-host answered but refused: this node already hosts 256 KV namespaces");
  })) << put.error().message();
  // A namespace it hosts still serves.
  KvStore hosted("n1000", base_, node.token);
  auto served = run(hosted.put("k", 1));
  EXPECT_TRUE(served) << served.error().message() << "\n" << host->err();
  EXPECT_EQ(listed("full").size(), 257u);  // the refused one stays listed for the next start

  host->signal(SIGINT);
  EXPECT_EQ(host->wait(), 0) << host->err();
}

}  // namespace
