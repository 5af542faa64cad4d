#pragma once
// The supervisor's platform layer (POSIX): starting a program with an
// explicit argument vector, waiting for it, and the platform's names and
// wordings that the supervisor's texts show.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/expected.hpp"

namespace zu_wire::name::process {

// What manifests' "os" lists name this system.
inline constexpr std::string_view kOsName = "linux";
// What separates the folders of PATH.
inline constexpr char kPathListSeparator = ':';

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// (name, value) pairs set over the inherited environment in order; a later
// pair overrides an earlier one or an inherited variable of the same name.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct Command {
  std::vector<std::string> words;  // the program (searched on PATH when it holds no "/"), then its arguments
  std::filesystem::path dir;       // working folder of the child; a relative program is found from there
  EnvPairs env;
  bool pipe_output = false;  // standard output and error to pipes instead of inherited
};

struct Child {
  pid_t pid = -1;
  Fd out;  // reading ends, when piped
  Fd err;
};

// Starts the command with standard input from /dev/null, default signal
// dispositions and an empty signal mask. The failure is the system's error
// text ("No such file or directory (os error 2)"). The caller must reap the
// child (wait).
zu::Expected<Child, std::string> start(const Command& command);

struct ExitStatus {
  int raw = 0;  // as waitpid gives it

  bool success() const;
  // The usual wording: "exit status: 2", "signal: 9 (SIGKILL)", the latter
  // with " (core dumped)" when a core was written.
  std::string text() const;
};

// Waits for the child to end (interruptions retried); the failure is the
// system's error text.
zu::Expected<ExitStatus, std::string> wait(pid_t pid);

// Stops a child that nothing could watch, and reaps it.
void kill_and_reap(pid_t pid);

// Writes "zu-door: ", `text` and a line feed to standard error in one write,
// so lines of concurrent jobs never interleave. Best effort.
void say(std::string_view text);

}  // namespace zu_wire::name::process
