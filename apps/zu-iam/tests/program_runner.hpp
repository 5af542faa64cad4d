#pragma once
// Runs the built zu-iam program as a whole process: arguments, an optional
// standard input, environment overrides; output and status come back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zu_testing/temp_dir.hpp"

extern char** environ;

namespace zu_iam_testing {

namespace fs = std::filesystem;
// Entries override the inherited environment; an empty value removes it.
using Env = std::map<std::string, std::optional<std::string>>;

inline fs::path program() {
  if (const char* dir = std::getenv("ZU_TEST_BINARY_DIR")) return fs::path(dir) / "apps" / "zu-iam" / "zu-iam";
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "apps" / "zu-iam" / "zu-iam";
}

inline std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// One started run of the program; output goes through files so nothing blocks on a pipe.
class Process {
 public:
  Process(const std::vector<std::string>& args, std::optional<std::string> input, const Env& env) {
    const fs::path in_path = io_ / "in";
    write_text(in_path, input.value_or(""));
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) env_strings.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string exe = program().string();
    std::vector<std::string> argv_strings{exe};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const std::string out = (io_ / "out").string(), err = (io_ / "err").string();
    const std::string in = input ? in_path.string() : std::string("/dev/null");
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int i = ::open(in.c_str(), O_RDONLY);
      if (o < 0 || e < 0 || i < 0) ::_exit(126);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }

  Finished wait() {
    Finished r;
    int wstatus = 0;
    EXPECT_EQ(::waitpid(pid_, &wstatus, 0), pid_);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = file_text(io_ / "out");
    r.err = file_text(io_ / "err");
    return r;
  }

 private:
  zu_testing::TempDir io_;
  pid_t pid_ = -1;
};

// Runs in data directories under a private temporary folder.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(program())) << "build the zu-iam program first: " << program(); }

  // Runs in the data directory `data` (under the test's folder), with a
  // private HOME so nothing reaches the real user's files.
  Finished run(const std::string& data, std::vector<std::string> args, std::optional<std::string> input = {}) {
    args.insert(args.begin(), {"--data-dir", (tmp_ / data).string()});
    return Process(args, std::move(input), home()).wait();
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
