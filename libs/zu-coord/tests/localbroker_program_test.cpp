// The zu-localbroker program as a whole process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "raw_http.hpp"

extern char** environ;

namespace {

using zu_coord_test::body_of;
using zu_coord_test::get;

class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), ZU_LOCALBROKER_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, ZU_LOCALBROKER_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) stop();
    ::close(out_);
  }
  // One line of standard output, without its line feed.
  std::string line() {
    std::string text;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(LocalBrokerProgram, ServesUntilTerminated) {
  Program program({"--clients", "1", "--capabilities", "--revoked", "ab:7"});
  const std::string listening = program.line();
  ASSERT_TRUE(listening.starts_with("listening http://127.0.0.1:")) << listening;
  const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
  std::istringstream client(program.line());
  std::string word, token, node_id;
  client >> word >> token >> node_id;
  EXPECT_EQ(word, "client");
  EXPECT_EQ(token, "lbt-1");
  EXPECT_EQ(node_id.size(), 64u);
  EXPECT_EQ(body_of(get(port, "/capabilities/revoked")), R"([{"issuer":"ab","nonce":7}])");
  EXPECT_EQ(body_of(get(port, "/status", token)),
            R"({"balance":"0","difficulty":1,"height":0,"node_id":")" + node_id + "\"}");
  const int status = program.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(LocalBrokerProgram, RefusesUnknownArguments) {
  Program program({"--bogus"});
  EXPECT_EQ(program.line(), "");
}

}  // namespace
