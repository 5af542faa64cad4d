#pragma once
// Programs as tests start them: run whole with a time limit (status and
// both output streams back), or left running in the background with their
// output in files, in a process group of their own, ended with the test.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zu/child_process.hpp"
#include "zu/expected.hpp"

namespace zu_testing {

// Changes to the inherited environment: a value sets the variable, none
// removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProgramRun {
  int status = -1;  // exit status; -1 when a signal ended it or the time ran out
  bool timed_out = false;
  std::string out;
  std::string err;  // "cannot start {program}: {reason}" when it did not start
};

// Runs argv[0] (looked up on PATH when it holds no "/") in a process group
// of its own, in `cwd` (inherited when empty), with `input` as its standard
// input (/dev/null when none); after `limit` the whole group is killed, and
// whatever the program leaves running in it is killed after it. Standard
// output goes to `stdout_path` (a full device, say) instead of being
// captured when that is set.
ProgramRun run_program(const std::vector<std::string>& argv, const EnvChanges& env = {},
                       std::chrono::seconds limit = std::chrono::seconds(60), const std::filesystem::path& cwd = {},
                       const std::optional<std::string>& input = std::nullopt,
                       const std::filesystem::path& stdout_path = {});

struct BackgroundOptions {
  EnvChanges env;
  std::optional<std::string> input;  // written whole, then the pipe is closed; /dev/null when none
  std::filesystem::path out_path;    // /dev/null when empty
  std::filesystem::path err_path;    // /dev/null when empty; the same as out_path: one file for both
  bool append = false;               // to the output files, instead of truncating them
};

// A program left running. It gets SIGTERM when the thread that started it
// ends (so a crashed test leaves no daemon behind); dropping this kills its
// whole group and reaps it.
class Background {
 public:
  static zu::Expected<Background, std::string> start(const std::vector<std::string>& argv,
                                                     const BackgroundOptions& options = {});
  // Starts it and waits for its end; its status (128 + the signal when one
  // ended it), or why it could not run or did not end within `limit`.
  static zu::Expected<int, std::string> run(const std::vector<std::string>& argv, const BackgroundOptions& options,
                                            std::chrono::milliseconds limit);

  int pid() const { return child_.pid(); }
  bool running();
  // To the program itself, not its group.
  void signal(int sig) const;
  // Its status (128 + the signal when one ended it) once it has ended, or
  // none when it did not end within `limit` (it then keeps running).
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM to the group, SIGKILL after `grace`; reaped.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // How it ended, once it has.
  const std::optional<zu::ExitStatus>& ended() const { return status_; }

 private:
  explicit Background(zu::Child child) : child_(std::move(child)) {}
  zu::Child child_;
  std::optional<zu::ExitStatus> status_;
};

// The text of a file; empty when it cannot be read.
std::string read_file_text(const std::filesystem::path& path);

}  // namespace zu_testing
