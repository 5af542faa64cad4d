#pragma once
// A real vault KV host for whole-process tests: the mesh program
// zu-localbroker, and `zu-iam kv-host` as its one client. Commands of every
// data directory go through the broker's node (the host's own), which needs
// no capability.

#include <optional>

#include "program_runner.hpp"

namespace zu_iam_testing {

class BrokerTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
#ifndef ZU_LOCALBROKER_PROGRAM
    GTEST_SKIP() << "the mesh program is not part of this build";
#else
    ASSERT_TRUE(broker_.start(ZU_LOCALBROKER_PROGRAM, 1, tmp_ / "broker-io")) << broker_.process->err();
    base_ = broker_.base;
    token_ = broker_.clients[0].token;
    host_id_ = broker_.clients[0].node_id;
    start_host();
#endif
  }

  // The vault's KV host, `zu-iam kv-host` on the broker's one node.
  void start_host() {
    fs::create_directories(tmp_ / "host-io");
    host_.emplace(program(), std::vector<std::string>{"--data-dir", (tmp_ / "host").string(), "kv-host", "--api",
                                                      base_, "--token", token_},
                  home(), tmp_ / "host-io");
    ASSERT_TRUE(host_->wait_for(true, "kv-host: serving")) << host_->err();
  }

  // The environment of a command that reaches the host through the broker.
  Env broker_env() const {
    Env e = home();
    e["ZU_API_TOKEN"] = token_;
    e["ZU_KV_NODE"] = std::nullopt;
    e["ZU_NET_RELAY"] = std::nullopt;
    return e;
  }

  LocalBroker broker_;
  std::optional<Service> host_;
  std::string base_, token_, host_id_;
};

}  // namespace zu_iam_testing
