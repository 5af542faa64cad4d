// A device pins the host of each vault namespace on its first use: a node
// that later advertises the namespace does not receive the vault's requests
// (and their capabilities) until the user accepts it with ZU_KV_NODE.

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mesh_fixture.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/program.hpp"

namespace {

using namespace zu_iam_testing;

class ZuIamVaultHostPin : public MeshNodesTest {
 protected:
  // `zu-iam secret <args>` in the data directory "device", through the node
  // `through`, with ZU_KV_NODE set to `kv_node` when given.
  Finished secret(const LocalBroker::Client& through, std::vector<std::string> args,
                  std::optional<std::string> kv_node = std::nullopt) {
    args.insert(args.begin(), {"--data-dir", data("device").string(), "--node", base_, "secret"});
    Env e = home();
    e["ZU_API_TOKEN"] = through.token;
    e["ZU_KV_NODE"] = std::move(kv_node);
    e["ZU_NET_RELAY"] = std::nullopt;
    return run_program(args, std::nullopt, e);
  }

  std::unique_ptr<Service> kv_host(const std::string& name, const LocalBroker::Client& client) {
    auto served = serve(name, {"kv-host", "--api", base_, "--token", client.token, "--host-ns", "v"});
    EXPECT_TRUE(served->wait_for(true, "kv-host: serving ")) << served->err();
    return served;
  }

  // The device creates the vault v on `host`, which it pins, and the mesh
  // starts afresh (the same port gives the same nodes) with nothing hosting v.
  void create_pinned_then_restart(const LocalBroker::Client& host) {
    {
      auto served = kv_host("host", host);
      Finished created = secret(host, {"init", "--ns", "v"}, host.node_id);
      ASSERT_EQ(created.status, 0) << created.err;
      EXPECT_EQ(created.out.rfind("vault created", 0), 0u) << created.out;
      served->signal(SIGTERM);
      served->wait();
    }
    EXPECT_EQ(pinned_host(), host.node_id);
    const auto port = static_cast<std::uint16_t>(std::stoi(base_.substr(base_.rfind(':') + 1)));
    ASSERT_TRUE(broker_.start(ZU_LOCALBROKER_PROGRAM, 3, tmp_ / "broker-again", port)) << broker_.process->err();
  }

  // The refusal when `found_by` names `other` instead of the pinned `host`.
  static std::string pin_refusal(const LocalBroker::Client& host, const std::string& found_by,
                                 const LocalBroker::Client& other) {
    return "Error: the vault namespace v was first used from this device on host node " + host.node_id + ", but " +
           found_by + " now names node " + other.node_id + ". Nothing was sent to it. If " + other.node_id +
           " is the namespace's new host, accept it by running this command once with ZU_KV_NODE=" + other.node_id +
           "\n";
  }

  // The host the device remembers for the namespace v.
  std::string pinned_host() {
    auto pins = zu_json::parse(file_text(data("device") / "iam" / "vault-pins.json"));
    const zu_json::Value& host = pins ? pins->member("v").member("host") : zu_json::Value();
    return host.is_string() ? *host.if_string() : "";
  }

  // Whether the mesh's discovery names `node` as a provider of the namespace v.
  bool advertised(const LocalBroker::Client& node) {
    const auto found = zu_testing::run_program(
        {"curl", "-s", "-H", "Authorization: Bearer " + node.token, base_ + "/discovery/find/zu-kv-v"});
    return found.out.find(node.node_id) != std::string::npos;
  }
};

TEST_F(ZuIamVaultHostPin, AnotherNodeNamedByDiscoveryIsRefusedUntilAccepted) {
  const LocalBroker::Client host = clients_[0], standin = clients_[1];
  ASSERT_NO_FATAL_FAILURE(create_pinned_then_restart(host));
  // Only the stand-in advertises the namespace now.
  auto standing_in = kv_host("standin", standin);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!advertised(standin) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(advertised(standin));

  // Refused before anything is sent: the stand-in used to be told "vault
  // created" from its empty store.
  expect_failure(secret(host, {"init", "--ns", "v"}), pin_refusal(host, "discovery", standin));

  // Accepted once, the new node is the pinned host from then on. Its store
  // was empty: nothing had reached it before.
  Finished accepted = secret(standin, {"init", "--ns", "v"}, standin.node_id);
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out.rfind("vault created", 0), 0u) << accepted.out;
  Finished later = secret(standin, {"list", "--ns", "v"});
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(pinned_host(), standin.node_id);
}

// With the pinned host offline and nothing advertising the namespace, the
// local node is not asked to host it: it used to start an empty copy, list
// it and advertise it before the pin refused it.
TEST_F(ZuIamVaultHostPin, LocalNodeIsNotAskedToHostWhileAnotherIsPinned) {
  const LocalBroker::Client host = clients_[0], local = clients_[1];
  ASSERT_NO_FATAL_FAILURE(create_pinned_then_restart(host));
  auto manager = serve("local", {"kv-host", "--api", base_, "--token", local.token});
  ASSERT_TRUE(manager->wait_for(true, "kv-host: serving ")) << manager->err();

  expect_failure(secret(local, {"list", "--ns", "v"}), pin_refusal(host, "self-provisioning on the local node", local));
  const std::string listed = file_text(data("local") / "iam" / "kvhost-namespaces.json");
  EXPECT_EQ(listed.find("\"v\""), std::string::npos) << listed;
  EXPECT_FALSE(advertised(local));
  EXPECT_EQ(pinned_host(), host.node_id);

  // The refusal's advice, followed: the local node is accepted as the host.
  Finished accepted = secret(local, {"init", "--ns", "v"}, local.node_id);
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(pinned_host(), local.node_id);
}

}  // namespace
