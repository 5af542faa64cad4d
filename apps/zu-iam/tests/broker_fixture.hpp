#pragma once
// A real vault KV host for whole-process tests: the mesh program
// zu-localbroker, and `zu-iam kv-host` as its one client. Commands of every
// data directory go through the broker's node (the host's own), which needs
// no capability.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "program_runner.hpp"

namespace zu_iam_testing {

// A long-running child with its streams in files; killed with its owner.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const Env& env, const fs::path& io)
      : err_(io / "err"), out_(io / "out") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) env_strings.push_back(name + "=" + *value);
    }
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    const std::string out = out_.string(), err = err_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int i = ::open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || i < 0) ::_exit(126);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Background() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string out() const { return file_text(out_); }
  std::string err() const { return file_text(err_); }
  bool wait_for(bool on_err, const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if ((on_err ? err() : out()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  fs::path err_, out_;
  pid_t pid_ = -1;
};

class BrokerTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
#ifndef ZU_LOCALBROKER_PROGRAM
    GTEST_SKIP() << "the mesh program is not part of this build";
#else
    fs::create_directories(tmp_ / "broker-io");
    broker_.emplace(std::vector<std::string>{ZU_LOCALBROKER_PROGRAM, "--topic-filter", "--clients", "1"}, Env{},
                    tmp_ / "broker-io");
    ASSERT_TRUE(broker_->wait_for(false, "\nclient ")) << broker_->err();
    std::istringstream lines(broker_->out());
    std::string word;
    while (lines >> word) {
      if (word == "listening") lines >> base_;
      if (word == "client") lines >> token_ >> host_id_;
    }
    ASSERT_EQ(host_id_.size(), 64u) << broker_->out();
    fs::create_directories(tmp_ / "host-io");
    host_.emplace(std::vector<std::string>{program().string(), "--data-dir", (tmp_ / "host").string(), "kv-host",
                                           "--api", base_, "--token", token_},
                  home(), tmp_ / "host-io");
    ASSERT_TRUE(host_->wait_for(true, "kv-host: serving")) << host_->err();
#endif
  }

  // The environment of a command that reaches the host through the broker.
  Env broker_env() const {
    Env e = home();
    e["ZU_API_TOKEN"] = token_;
    e["ZU_KV_NODE"] = std::nullopt;
    e["ZU_NET_RELAY"] = std::nullopt;
    return e;
  }

  std::optional<Background> broker_, host_;
  std::string base_, token_, host_id_;
};

}  // namespace zu_iam_testing
