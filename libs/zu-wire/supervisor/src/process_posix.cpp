/*
 * Starts child programs with posix_spawn, waits for them and words how they ended. start() first
 * collects signal settings, working directory and redirections in two attribute objects, then
 * spawns with copies of the words and the environment, and hands the pid and the read ends of the
 * pipes to the caller. The caller must then reap the pid through wait() or kill_and_reap(), or the
 * ended child stays a zombie. Fd closes the descriptor it holds when it is given another, so
 * ownership passes by move.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process.hpp"
#include "zu/error.hpp"

extern char** environ;

namespace zu_wire::name::process {
namespace {

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec, so a child that another thread starts at the same
// moment never inherits them: it would hold the pipe open and keep the
// reader from ever seeing its end.
int make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return 0;
}

// Owns the action list from init to destroy. It cannot be copied, because two copies would destroy
// the same underlying storage. SpawnAttr below follows the same rule.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The name must be followed directly by "=": "PATH" matches "PATH=/bin" but not "PATHS=/bin". The
// index is in bounds because strncmp has already matched that many bytes.
bool names_variable(const char* entry, const std::string& name) {
  return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// Each pair first removes the inherited entries of its name, so the child sees one value per
// variable. When `extra` repeats a name, the later pair wins.
std::vector<std::string> child_environment(const EnvPairs& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const auto& pair : extra) {
    const std::string& name = pair.first;
    std::erase_if(env, [&](const std::string& e) { return names_variable(e.c_str(), name); });
    env.push_back(name + "=" + pair.second);
  }
  return env;
}

// The pointers lead into `texts`, which must stay alive and unchanged while they are used. The
// closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A cell or build must not inherit the supervisor's blocked signals, nor an
// ignored SIGPIPE or interrupt.
int reset_signals(SpawnAttr& attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults); rc != 0) return rc;
  // Without these flags the spawn would ignore both sets given above.
  return ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

// Closes the old descriptor first, so `fd` must not be the one already held.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

zu::Expected<Child, std::string> start(const Command& command) {
  if (command.words.empty()) return zu::unexpected(zu::os_error_text(EINVAL));
  FileActions actions;
  SpawnAttr attr;
  Pipe out;
  Pipe err;
  int rc = reset_signals(attr);
  // The posix_spawn family returns its error code and does not report it through errno, hence the
  // chain through `rc`: the first failure skips the later steps.
  if (rc == 0 && !command.dir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.dir.c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && command.pipe_output) {
    rc = make_pipe(out);
    if (rc == 0) rc = make_pipe(err);
    // The duplicate does not carry close-on-exec, so the child keeps its standard streams while
    // the original pipe ends close at exec.
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  }
  if (rc != 0) return zu::unexpected(zu::os_error_text(rc));

  std::vector<std::string> args = command.words;
  std::vector<std::string> env = child_environment(command.env);
  auto argv = pointers(args);
  auto envp = pointers(env);
  Child child;
  rc = ::posix_spawnp(&child.pid, argv[0], actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return zu::unexpected(zu::os_error_text(rc));
  // Only the read ends move out. The write ends close when `out` and `err` go out of scope; an
  // open one here would keep the reader from ever seeing the end.
  child.out = std::move(out.read);
  child.err = std::move(err.read);
  return child;
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

// A raw status of 256 reads "exit status: 1", and 9 reads "signal: 9 (SIGKILL)". The macros must
// decode it, as the raw number is not the exit code.
std::string ExitStatus::text() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(raw);
}

zu::Expected<ExitStatus, std::string> wait(pid_t pid) {
  int status = 0;
  // A signal handled by this process can interrupt the wait while the child still runs, so EINTR
  // tries again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return zu::unexpected(zu::os_error_text(errno));
  }
  return ExitStatus{status};
}

// `pid` must be a child not yet reaped: once it is, the system may give the number to another
// process.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)wait(pid);
}

void say(std::string_view text) {
  std::string line = "zu-door: ";
  line += text;
  line += '\n';
  std::size_t done = 0;
  // A write may take only part of the line, so the loop goes on from `done`. Another error drops
  // the rest.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace zu_wire::name::process
