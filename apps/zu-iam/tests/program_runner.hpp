#pragma once
// Runs the built zu-iam program as a whole process: arguments, an optional
// standard input, environment overrides; output and status come back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "zu_testing/program.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam_testing {

namespace fs = std::filesystem;
// Entries override the inherited environment; an empty value removes it.
using Env = zu_testing::EnvChanges;
using Finished = zu_testing::ProgramRun;

inline fs::path program() {
  if (const char* dir = std::getenv("ZU_TEST_BINARY_DIR")) return fs::path(dir) / "apps" / "zu-iam" / "zu-iam";
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "apps" / "zu-iam" / "zu-iam";
}

inline std::string file_text(const fs::path& p) { return zu_testing::read_file_text(p); }

inline void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// One run of the program to its end: arguments, an optional standard input,
// environment overrides.
inline Finished run_program(const std::vector<std::string>& args, const std::optional<std::string>& input,
                            const Env& env) {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return zu_testing::run_program(argv, env, std::chrono::seconds(60), {}, input);
}

// One run of the program started now and waited for later, so that several
// can run at once; its output goes through files.
class Process {
 public:
  Process(const std::vector<std::string>& args, std::optional<std::string> input, const Env& env) {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    zu_testing::BackgroundOptions options;
    options.env = env;
    options.input = std::move(input);
    options.out_path = io_ / "out";
    options.err_path = io_ / "err";
    auto started = zu_testing::Background::start(argv, options);
    EXPECT_TRUE(started) << started.error();
    if (started) process_.emplace(std::move(*started));
  }

  Finished wait() {
    Finished r;
    if (!process_) return r;
    r.timed_out = !process_->wait(std::chrono::seconds(60));
    r.status = process_->ended() ? process_->ended()->code() : -1;
    r.out = file_text(io_ / "out");
    r.err = file_text(io_ / "err");
    return r;
  }

 private:
  zu_testing::TempDir io_;
  std::optional<zu_testing::Background> process_;
};

// A long-running program with its standard streams in the files io/out and
// io/err, which can be interrupted; killed with its group when dropped.
class Service {
 public:
  Service(const fs::path& exe, const std::vector<std::string>& args, const Env& env, const fs::path& io)
      : out_(io / "out"), err_(io / "err") {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    zu_testing::BackgroundOptions options;
    options.env = env;
    options.out_path = out_;
    options.err_path = err_;
    auto started = zu_testing::Background::start(argv, options);
    EXPECT_TRUE(started) << started.error();
    if (started) process_.emplace(std::move(*started));
  }

  std::string out() const { return file_text(out_); }
  std::string err() const { return file_text(err_); }

  // Waits until standard error (`on_err`) or output holds `text`; false after
  // `limit`, or once the program has ended without writing it.
  bool wait_for(bool on_err, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool ended = !process_ || !process_->running();
      if ((on_err ? err() : out()).find(text) != std::string::npos) return true;
      if (ended) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void signal(int sig) const {
    if (process_) process_->signal(sig);
  }
  // To its whole process group, as the terminal sends Ctrl-C.
  void signal_group(int sig) const {
    if (process_) ::kill(-process_->pid(), sig);
  }

  // The exit status (128 + the signal when one ended it), or -1 when it did
  // not end in time (it is then killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (!process_) return -1;
    const auto status = process_->wait(limit);
    process_.reset();
    return status.value_or(-1);
  }

 private:
  fs::path out_, err_;
  std::optional<zu_testing::Background> process_;
};

// The mesh program zu-localbroker, started for a test, and what it printed:
// "listening {base}" and one "client {token} {node id}" line per client.
// It lists revoked capabilities as a node does: a KV host takes no chain
// before it has that list.
struct LocalBroker {
  struct Client {
    std::string token;
    std::string node_id;
  };
  std::optional<Service> process;
  std::string base;
  std::vector<Client> clients;

  // Starts `program` with `count` clients, its output under `io`, and waits
  // for every client line; false when they did not all come in time. The
  // clients' tokens and ids depend only on their number, so a restart on
  // the same `port` gives the same clients back.
  bool start(const fs::path& program, int count, const fs::path& io, std::uint16_t port = 0) {
    fs::create_directories(io);
    process.reset();
    process.emplace(program,
                    std::vector<std::string>{"--topic-filter", "--capabilities", "--clients", std::to_string(count),
                                             "--port", std::to_string(port)},
                    Env{}, io);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      clients.clear();
      std::istringstream lines(process->out());
      std::string word;
      while (lines >> word) {
        if (word == "listening") lines >> base;
        if (word != "client") continue;
        Client c;
        lines >> c.token >> c.node_id;
        if (c.node_id.size() == 64) clients.push_back(c);
      }
      if (clients.size() == static_cast<std::size_t>(count)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// Runs in data directories under a private temporary folder.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(program())) << "build the zu-iam program first: " << program(); }

  // Runs in the data directory `data` (under the test's folder), with a
  // private HOME so nothing reaches the real user's files.
  Finished run(const std::string& data, std::vector<std::string> args, std::optional<std::string> input = {}) {
    args.insert(args.begin(), {"--data-dir", (tmp_ / data).string()});
    return run_program(args, input, home());
  }
  Env home() const { return {{"HOME", (tmp_ / "home").string()}, {"XDG_DATA_HOME", std::nullopt}}; }

  std::string node_id(const std::string& data) {
    Finished r = run(data, {"whoami"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
  }
  std::string grant(const std::string& data, std::vector<std::string> args) {
    args.insert(args.begin(), "grant");
    Finished r = run(data, args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.out.empty() || r.out.back() != '\n') return r.out;
    return r.out.substr(0, r.out.size() - 1);
  }

  zu_testing::TempDir tmp_;
};

inline void expect_failure(const Finished& r, const std::string& report) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, report);
}

}  // namespace zu_iam_testing
