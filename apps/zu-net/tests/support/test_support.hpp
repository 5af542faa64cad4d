#pragma once
// Helpers shared by the zu-net tests and benchmark: environment overrides,
// executable scripts, child programs with a time limit, a private X server.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zu_net_test {

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `text` to `path` and makes it executable.
void write_script(const std::filesystem::path& path, const std::string& text);

// Writes a text file, creating its folder.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

struct ProgramRun {
  int status = -1;       // exit status; -1 when killed by a signal or the time ran out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the current environment changed by
// `env`: each entry sets a variable, or removes it when its value is kUnset.
inline const std::string kUnset = "\x01unset";
ProgramRun run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       std::chrono::seconds limit, const std::filesystem::path& cwd = {});

// A private X server for tests that need a display; stopped on destruction.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

// The environment every window run gets: DISPLAY, a private HOME, no
// accessibility bus, and LeakSanitizer suppressions for the toolkit's own
// allocations that stay until exit.
std::map<std::string, std::string> window_env(const Xvfb& x, const std::filesystem::path& home);

// Build and source folders handed in by CMake.
std::filesystem::path zu_net_binary();
std::filesystem::path source_dir();  // apps/zu-net
std::filesystem::path repo_dir();

// The real identity program when it has been built beside zu-net.
std::optional<std::filesystem::path> built_zu_iam();

}  // namespace zu_net_test

namespace zu_net_test {

// A short test-name-safe label: letters, digits, ".", "-" and "_" kept, the
// rest written as "_", at most 40 characters; "empty" for nothing.
std::string label(const std::string& text);

}  // namespace zu_net_test

namespace zu_net_test {

// A program started in its own process group and left running; stopping it
// (or destroying this) ends the whole group and reaps the program.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace zu_net_test
