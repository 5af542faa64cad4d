#pragma once
// Child programs: started with an explicit argument vector (a program name
// without "/" is looked up on PATH), with their standard streams inherited,
// closed off, piped or sent to files, optionally in a group or session of
// their own; waited for, signalled, or run to the end with their output
// captured, their input fed and a time limit. Every child starts with an
// empty signal mask and default dispositions, whatever the starting thread
// blocks or ignores. Failures to start are the system's error text ("No such
// file or directory (os error 2)"). The system calls live in platform/posix/.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu/unique_fd.hpp"

namespace zu {

// Where one standard stream of a child goes.
struct ChildStream {
  enum class Kind { Inherit, Null, Pipe, File };
  Kind kind = Kind::Inherit;
  std::filesystem::path file;  // File: read for input; for output created 0600, truncated unless `append`
  bool append = false;

  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {Kind::Null, {}, false}; }
  static ChildStream pipe() { return {Kind::Pipe, {}, false}; }
  static ChildStream to_file(std::filesystem::path path, bool append = false) {
    return {Kind::File, std::move(path), append};
  }
};

// One change to the inherited environment: set, or removed when `value` is none.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct ChildSpec {
  ChildSpec() = default;
  explicit ChildSpec(std::vector<std::string> words) : argv(std::move(words)) {}

  std::vector<std::string> argv;  // the program, then its arguments
  std::filesystem::path dir;      // working folder; a relative program is found from there
  // When set, only the variables of our environment that these names select
  // are inherited (a name ending in "*" selects every variable beginning
  // with the rest); otherwise all are.
  std::optional<std::vector<std::string>> inherit_only;
  std::vector<EnvChange> env;     // applied in order over the inherited environment
  ChildStream in;
  ChildStream out;
  ChildStream err;
  bool err_to_out = false;  // standard error joins standard output, wherever that goes
  // Further descriptors the child gets: (ours, its number). Its number must
  // be 3 or more; ours may be anything, it is closed in the child after.
  // No other descriptor of ours reaches the child, close-on-exec or not.
  std::vector<std::pair<int, int>> pass_fds;
  enum class Group { Inherit, Own, Session };
  Group group = Group::Inherit;  // Own: a new process group, signalled as a whole
  // SIGTERM reaches the child when the thread that started it ends (test
  // daemons that must not outlive a crashed test).
  bool end_with_parent = false;
};

// How a child ended, as waitpid gave it.
class ExitStatus {
 public:
  ExitStatus() = default;
  explicit ExitStatus(int raw) : raw_(raw) {}

  bool exited() const;     // by exit(), with code()
  int code() const;        // the exit status; -1 when it did not exit
  int signal() const;      // the ending signal; 0 when it exited
  bool success() const { return exited() && code() == 0; }
  // The exit status, or 128 + the signal as shells report it.
  int shell_code() const { return exited() ? code() : 128 + signal(); }
  // "exit status: 2", "signal: 9 (SIGKILL)", the latter with " (core
  // dumped)" when a core was written.
  std::string text() const;
  int raw() const { return raw_; }

 private:
  int raw_ = 0;
};

// A started child. Dropping one that was not waited for kills it (its group,
// when it has its own) and reaps it, so no child outlives its owner by
// accident; a child meant to run on is moved to whoever waits for it.
class Child {
 public:
  static Expected<Child, Error> start(const ChildSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  bool reaped() const { return pid_ < 0; }
  // Our ends of the streams asked for as pipes.
  UniqueFd& in() { return in_; }
  UniqueFd& out() { return out_; }
  UniqueFd& err() { return err_; }

  // Waits for the end (interruptions retried).
  Expected<ExitStatus, Error> wait();
  // The end when it has come, else none; does not block.
  Expected<std::optional<ExitStatus>, Error> try_wait();
  // Sends `sig` to the child, or to its whole group when it has its own.
  void signal(int sig) const;
  // SIGKILL (to the group when it has its own) and reap.
  void kill();

 private:
  Child(int pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  int pid_ = -1;
  bool own_group_ = false;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
};

struct RunOptions {
  // Fed to standard input through a pipe, which is then closed; the ChildSpec's
  // `in` is used when none.
  std::optional<std::string> input;
  // After this the child (its group, when it has its own) is killed.
  std::optional<std::chrono::milliseconds> limit;
  // Kept of each captured stream; the rest is read and dropped, so the
  // child never blocks on a full pipe.
  std::size_t max_capture = std::size_t{1} << 20;
};

struct RunResult {
  ExitStatus status;
  bool timed_out = false;
  std::string out;  // captured when ChildSpec::out is a pipe
  std::string err;  // likewise
  // Set when the input could not be written whole (the child left early);
  // the child was still waited for.
  std::optional<Error> input_error;
};

// Starts the child, feeds its input, reads its piped output and waits for it.
// With a group of its own, whatever is left in the group is killed once the
// child has ended.
Expected<RunResult, Error> run(ChildSpec spec, const RunOptions& options = {});

// Starts the child in a session of its own and leaves it running; a
// background thread reaps it when it ends, so no zombie stays.
Expected<void, Error> start_detached(ChildSpec spec);

// What a program that shows something in the user's desktop session (a
// browser opening a page) needs of our environment, for
// ChildSpec::inherit_only: the search path, home and user, locale, the
// display and session bus, the XDG folders and the preferred browser.
// Tokens and secrets in other variables stay with us.
const std::vector<std::string>& desktop_session_variables();

// Opens `url` in the user's browser (xdg-open), detached, with only the
// desktop_session_variables() of our environment and the streams given.
Expected<void, Error> open_in_browser(const std::string& url, ChildStream in = {}, ChildStream out = {},
                                      ChildStream err = {});

}  // namespace zu
