#pragma once
// Whole zu-iam processes against the mesh program zu-localbroker with three
// client nodes: each data directory is its own identity, and any of them can
// serve as any node.

#include <memory>
#include <string>
#include <vector>

#include "kv_test_support.hpp"
#include "program_runner.hpp"

namespace zu_iam_testing {

class MeshNodesTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
#ifndef ZU_LOCALBROKER_PROGRAM
    GTEST_SKIP() << "the mesh program is not part of this build";
#else
    ASSERT_TRUE(broker_.start(ZU_LOCALBROKER_PROGRAM, 3, tmp_ / "broker")) << broker_.process->err();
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
  T run(zu_iam_kv_test::asio::awaitable<T> task) {
    return zu_iam_kv_test::run_async(io_, std::move(task));
  }

  LocalBroker broker_;
  std::string base_;
  std::vector<LocalBroker::Client> clients_;
  int runs_ = 0;
  zu_iam_kv_test::asio::io_context io_;
};

}  // namespace zu_iam_testing
