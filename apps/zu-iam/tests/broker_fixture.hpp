#pragma once
// A real vault KV host for whole-process tests: the mesh program
// zu-localbroker, and `zu-iam kv-host` as its one client. Commands of every
// data directory go through the broker's node (the host's own), which needs
// no capability.

#include <signal.h>

#include <functional>
#include <optional>
#include <sstream>

#include "program_runner.hpp"
#include "zu_json/json.hpp"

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

  // `zu-iam <command> <args>` in the data directory `device`, through the
  // broker.
  Finished through_broker(const std::string& device, const std::string& command, std::vector<std::string> args,
                          std::optional<std::string> input) {
    args.insert(args.begin(), {"--data-dir", (tmp_ / device).string(), "--node", base_, command});
    return Process(args, std::move(input), broker_env()).wait();
  }
  Finished secret(const std::string& device, std::vector<std::string> args, std::optional<std::string> input = {}) {
    return through_broker(device, "secret", std::move(args), std::move(input));
  }

  // The 16-character vault id of the device in the data directory `device`.
  std::string vault_id(const std::string& device) {
    const std::string text = file_text(tmp_ / device / "iam" / "secrets-device.json");
    const auto at = text.rfind("\"id\":\"");
    return at == std::string::npos ? "" : text.substr(at + 6, 16);
  }

  // Stops the KV host, changes the members of namespace `ns` in its journal
  // as `change` says (a hostile host, or a writer with kv:write), and starts
  // it again.
  void edit_store(const std::string& ns, const std::function<void(zu_json::Value&)>& change) {
    host_->signal(SIGTERM);
    host_->wait();
    host_.reset();
    // The journal is the map file (absent before its first compaction) and
    // the change log beside it; the log is folded into the map here.
    std::optional<fs::path> log;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_ / "host")) {
      if (entry.path().filename() == ns + ".json.log") log = entry.path();
    }
    ASSERT_TRUE(log) << "no journal for " << ns;
    const fs::path journal = log->parent_path() / (ns + ".json");
    zu_json::Value stored = zu_json::Value::object();
    stored["m"] = zu_json::Value::object();
    if (fs::exists(journal)) {
      auto read = zu_json::parse(file_text(journal));
      ASSERT_TRUE(read);
      stored = std::move(*read);
    }
    std::istringstream changes(file_text(*log));
    for (std::string line; std::getline(changes, line);) {
      auto op = zu_json::parse(line);
      ASSERT_TRUE(op) << line;
      if (const auto* put = op->find("Put")) {
        stored["m"][*put->member("key").if_string()] = put->member("value");
      } else if (const auto* del = op->find("Del")) {
        stored["m"].if_object()->erase(*del->member("key").if_string());
      }
    }
    change(stored["m"]);
    write_text(journal, zu_json::to_compact(stored));
    write_text(*log, "");
    fs::remove_all(tmp_ / "host-io");
    start_host();
  }

  LocalBroker broker_;
  std::optional<Service> host_;
  std::string base_, token_, host_id_;
};

}  // namespace zu_iam_testing
