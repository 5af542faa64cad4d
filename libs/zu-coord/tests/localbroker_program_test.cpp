// The zu-localbroker program as a whole process.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "raw_http.hpp"
#include "zu/child_process.hpp"

namespace {

using zu_coord_test::body_of;
using zu_coord_test::get;

// The program with its standard output on a pipe we read line by line.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), ZU_LOCALBROKER_PROGRAM);
    zu::ChildSpec spec(std::move(args));
    spec.out = zu::ChildStream::pipe();
    auto started = zu::Child::start(spec);
    EXPECT_TRUE(started) << started.error().message();
    if (started) child_.emplace(std::move(*started));
  }
  // One line of standard output, without its line feed.
  std::string line() {
    std::string text;
    char c;
    while (child_ && ::read(child_->out().get(), &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // SIGTERM, then whatever it still writes is read, then the exit status.
  zu::ExitStatus stop_and_drain() {
    child_->signal(SIGTERM);
    char chunk[4096];
    while (::read(child_->out().get(), chunk, sizeof chunk) > 0) {
    }
    auto status = child_->wait();
    EXPECT_TRUE(status) << status.error().message();
    return status ? *status : zu::ExitStatus();
  }
  // SIGTERM, then the exit status.
  zu::ExitStatus stop() {
    child_->signal(SIGTERM);
    auto status = child_->wait();
    EXPECT_TRUE(status) << status.error().message();
    return status ? *status : zu::ExitStatus();
  }

 private:
  std::optional<zu::Child> child_;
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
  const zu::ExitStatus status = program.stop();
  EXPECT_TRUE(status.success()) << status.text();
}

// Stopped as soon as its first line is out, while it is still writing the
// rest (more than a pipe holds): it ends cleanly all the same.
TEST(LocalBrokerProgram, StopsCleanlyWhileStillPrintingItsLines) {
  Program program({"--clients", "3000"});
  ASSERT_TRUE(program.line().starts_with("listening http://127.0.0.1:"));
  const zu::ExitStatus status = program.stop_and_drain();
  EXPECT_TRUE(status.success()) << status.text();
}

// Standard output that cannot be written (a full device, a closed one): the
// address and the tokens would reach nobody, so the program fails at once
// rather than serve, and help that was not shown is no success.
TEST(LocalBrokerProgram, OutputThatCannotBeWrittenIsAFailure) {
  for (const char* redirect : {">/dev/full", ">&-"}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--clients", "1"}, {"--help"}}) {
      zu::ChildSpec spec({"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirect, ZU_LOCALBROKER_PROGRAM});
      spec.argv.insert(spec.argv.end(), args.begin(), args.end());
      spec.err = zu::ChildStream::pipe();
      zu::RunOptions options;
      options.limit = std::chrono::seconds(30);  // only a guard against a program that serves on
      auto run = zu::run(spec, options);
      ASSERT_TRUE(run) << run.error().message();
      EXPECT_FALSE(run->timed_out) << redirect << " " << args[0];
      EXPECT_EQ(run->status.code(), 1) << redirect << " " << args[0] << ": " << run->status.text();
      EXPECT_TRUE(run->err.starts_with("zu-localbroker: writing to standard output: ")) << run->err;
    }
  }
}

TEST(LocalBrokerProgram, RefusesUnknownArguments) {
  Program program({"--bogus"});
  EXPECT_EQ(program.line(), "");
}

}  // namespace
