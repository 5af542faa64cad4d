#include "zu/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace zu {
namespace {

using Clock = std::chrono::steady_clock;

// One step that puts a descriptor in place in the child, in order.
struct FdStep {
  enum class Kind { Open, Dup };
  Kind kind = Kind::Dup;
  int target = -1;
  int source = -1;   // Dup
  std::string path;  // Open
  int flags = 0;     // Open
};

// Everything a start needs, built before the child exists: nothing in the
// child may allocate.
struct Launch {
  std::vector<std::string> argv_texts;
  std::vector<char*> argv;
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  std::vector<FdStep> steps;
  std::vector<UniqueFd> child_ends;  // closed in the parent once the child has started
  // What the child must not keep, once its descriptors are in place: every
  // descriptor from `close_from` on, and those below it that are no target.
  int close_from = 3;
  std::vector<int> close_below;
  UniqueFd in, out, err;             // the parent's ends of the pipes

  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  // The environment may carry secrets (the secret command's decrypted values).
  ~Launch() {
    for (auto& text : env_texts) ::explicit_bzero(text.data(), text.size());
  }
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

bool selected(std::string_view entry, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [entry](const std::string& name) {
    if (name.ends_with('*')) return entry.starts_with(std::string_view(name).substr(0, name.size() - 1));
    return names_variable(entry, name);
  });
}

std::vector<std::string> child_environment(const std::optional<std::vector<std::string>>& inherit_only,
                                           const std::vector<EnvChange>& changes) {
  // Only what is kept is copied, each text once into its final place:
  // erasing or moving a copy would free or leave a value behind unwiped.
  const auto changed = [&](std::string_view entry, std::size_t from) {
    return std::any_of(changes.begin() + static_cast<std::ptrdiff_t>(from), changes.end(),
                       [entry](const EnvChange& change) { return names_variable(entry, change.name); });
  };
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if ((!inherit_only || selected(*entry, *inherit_only)) && !changed(*entry, 0)) env.emplace_back(*entry);
  }
  // Room for every change up front: a reallocation would leave copies of
  // short values behind unwiped.
  env.reserve(env.size() + changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const EnvChange& change = changes[i];
    if (!change.value || changed(change.name + "=", i + 1)) continue;
    std::string& text = env.emplace_back();
    text.reserve(change.name.size() + 1 + change.value->size());
    text.append(change.name).append("=").append(*change.value);
  }
  return env;
}

// A descriptor numbered 3 or above, so that putting the standard streams in
// place in the child never overwrites it first.
Expected<UniqueFd, Error> above_standard(UniqueFd fd, int lowest = 3) {
  if (fd.get() >= lowest) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest));
  if (!moved) return unexpected(Error::from_errno(errno));
  return moved;
}

Expected<void, Error> plan_stream(Launch& launch, const ChildStream& stream, int target, UniqueFd& ours) {
  const bool input = target == 0;
  switch (stream.kind) {
    case ChildStream::Kind::Inherit:
      return {};
    case ChildStream::Kind::Null:
      launch.steps.push_back({FdStep::Kind::Open, target, -1, "/dev/null", input ? O_RDONLY : O_WRONLY});
      return {};
    case ChildStream::Kind::File: {
      const int flags = input ? O_RDONLY : O_WRONLY | O_CREAT | (stream.append ? O_APPEND : O_TRUNC);
      launch.steps.push_back({FdStep::Kind::Open, target, -1, stream.file.string(), flags});
      return {};
    }
    case ChildStream::Kind::Pipe: {
      auto pipe = make_pipe();
      if (!pipe) return unexpected(pipe.error());
      auto theirs = above_standard(std::move(input ? pipe->read : pipe->write));
      if (!theirs) return unexpected(theirs.error());
      ours = std::move(input ? pipe->write : pipe->read);
      launch.steps.push_back({FdStep::Kind::Dup, target, theirs->get(), {}, 0});
      launch.child_ends.push_back(std::move(*theirs));
      return {};
    }
  }
  return {};
}

Expected<void, Error> plan(Launch& launch, const ChildSpec& spec) {
  if (spec.argv.empty()) return unexpected(Error::from_errno(EINVAL));
  // A zero byte would end the text early: the child would get a shorter
  // argument or value than was given (a secret cut short) without a word.
  const auto has_zero = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (std::any_of(spec.argv.begin(), spec.argv.end(), has_zero) ||
      std::any_of(spec.env.begin(), spec.env.end(), [&](const EnvChange& change) {
        return has_zero(change.name) || (change.value && has_zero(*change.value));
      })) {
    return unexpected(Error::from_errno(EINVAL));
  }
  launch.argv_texts = spec.argv;
  launch.argv = pointers(launch.argv_texts);
  launch.env_texts = child_environment(spec.inherit_only, spec.env);
  launch.envp = pointers(launch.env_texts);
  if (auto r = plan_stream(launch, spec.in, 0, launch.in); !r) return r;
  if (auto r = plan_stream(launch, spec.out, 1, launch.out); !r) return r;
  if (spec.err_to_out) {
    launch.steps.push_back({FdStep::Kind::Dup, 2, 1, {}, 0});
  } else if (auto r = plan_stream(launch, spec.err, 2, launch.err); !r) {
    return r;
  }
  int above_targets = 10;
  for (const auto& [ours, theirs] : spec.pass_fds) {
    if (theirs < 3) return unexpected(Error::from_errno(EINVAL));
    above_targets = std::max(above_targets, theirs + 1);
    launch.close_from = std::max(launch.close_from, theirs + 1);
  }
  // Copies above every target, so one pass never overwrites another's source.
  for (const auto& [ours, theirs] : spec.pass_fds) {
    UniqueFd copy(::fcntl(ours, F_DUPFD_CLOEXEC, above_targets));
    if (!copy) return unexpected(Error::from_errno(errno));
    launch.steps.push_back({FdStep::Kind::Dup, theirs, copy.get(), {}, 0});
    launch.child_ends.push_back(std::move(copy));
  }
  // Below the descriptor limit, or the copies above failed.
  for (int fd = 3; fd < launch.close_from; ++fd) {
    const bool passed = std::any_of(spec.pass_fds.begin(), spec.pass_fds.end(),
                                    [fd](const std::pair<int, int>& pass) { return pass.second == fd; });
    if (!passed) launch.close_below.push_back(fd);
  }
  return {};
}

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

Expected<int, Error> spawn(const Launch& launch, const ChildSpec& spec) {
  FileActions actions;
  SpawnAttr attr;
  int rc = 0;
  if (!spec.dir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), spec.dir.c_str());
  for (const auto& step : launch.steps) {
    if (rc != 0) break;
    rc = step.kind == FdStep::Kind::Open
             ? ::posix_spawn_file_actions_addopen(actions.get(), step.target, step.path.c_str(), step.flags, 0600)
             : ::posix_spawn_file_actions_adddup2(actions.get(), step.source, step.target);
  }
  // Descriptors opened without close-on-exec (Boost.Asio's sockets among
  // them) would otherwise reach the child and outlive our closing them.
  for (int fd : launch.close_below) {
    if (rc == 0) rc = ::posix_spawn_file_actions_addclose(actions.get(), fd);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), launch.close_from);
  sigset_t none;
  sigemptyset(&none);
  // Every signal back at its default: an ignored one stays ignored across
  // exec, and we may ignore any (SIGPIPE, an interrupt, or whatever started
  // us ignored).
  sigset_t defaults;
  sigfillset(&defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.group == ChildSpec::Group::Own) flags |= POSIX_SPAWN_SETPGROUP;
  if (spec.group == ChildSpec::Group::Session) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return unexpected(Error::from_errno(rc));
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, launch.argv[0], actions.get(), attr.get(), launch.argv.data(), launch.envp.data());
  if (rc != 0) return unexpected(Error::from_errno(rc));
  return static_cast<int>(pid);
}

// The places execve tries, in order: the name itself when it holds a "/",
// else each folder of PATH.
std::vector<std::string> candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', start);
    const std::string_view dir = dirs.substr(start, colon == std::string_view::npos ? colon : colon - start);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

[[noreturn]] void fail_in_child(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// fork and exec, for what posix_spawn cannot do (the parent-death signal).
// Between fork and exec the child makes only async-signal-safe calls.
Expected<int, Error> fork_exec(const Launch& launch, const ChildSpec& spec) {
  const std::vector<std::string> paths = candidates(launch.argv_texts.front());
  auto report = make_pipe();
  if (!report) return unexpected(report.error());
  // Above every number the child's descriptors take, so that none of them
  // replaces it before a failed exec is reported.
  auto moved = above_standard(std::move(report->write), launch.close_from);
  if (!moved) return unexpected(moved.error());
  report->write = std::move(*moved);
  // For kernels before 5.11, whose close_range cannot mark descriptors.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return unexpected(Error::from_errno(errno));
  if (pid == 0) {
    const int out = report->write.get();
    if (spec.end_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
    }
    if (spec.group == ChildSpec::Group::Own && ::setpgid(0, 0) != 0) fail_in_child(out, errno);
    if (spec.group == ChildSpec::Group::Session && ::setsid() < 0) fail_in_child(out, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // as in spawn
    if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) fail_in_child(out, errno);
    for (const auto& step : launch.steps) {
      if (step.kind == FdStep::Kind::Open) {
        const int fd = ::open(step.path.c_str(), step.flags, 0600);
        if (fd < 0) fail_in_child(out, errno);
        if (fd != step.target) {
          if (::dup2(fd, step.target) < 0) fail_in_child(out, errno);
          ::close(fd);
        }
      } else if (::dup2(step.source, step.target) < 0) {
        fail_in_child(out, errno);
      }
    }
    // As in spawn; marked rather than closed, so that `out` reports a
    // failed exec.
    for (int fd : launch.close_below) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (::close_range(static_cast<unsigned>(launch.close_from), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      if (errno != ENOSYS && errno != EINVAL) fail_in_child(out, errno);
      for (long fd = launch.close_from; fd < open_max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    int err = ENOENT;
    for (const auto& path : paths) {
      ::execve(path.c_str(), launch.argv.data(), launch.envp.data());
      if (errno == EACCES) err = EACCES;  // kept unless a later folder holds the program
      if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
        err = errno;
        break;
      }
    }
    fail_in_child(out, err);
  }
  report->write.reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return unexpected(Error::from_errno(err));
  }
  return static_cast<int>(pid);
}

void append_bounded(std::string& out, const char* data, std::size_t n, std::size_t max) {
  if (out.size() >= max) return;
  out.append(data, std::min(n, max - out.size()));
}

// Blocks SIGPIPE for this thread while input is written to a child that may
// have left, and takes a pending one back before unblocking, so a closed
// pipe is an EPIPE error and never ends the process.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
  }
  ~PipeSignalBlock() {
    if (broken_) {
      timespec no_wait{0, 0};
      while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;
  void saw_broken_pipe() { broken_ = true; }

 private:
  sigset_t pipe_only_;
  sigset_t previous_;
  bool broken_ = false;
};

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(raw_); }
int ExitStatus::code() const { return WIFEXITED(raw_) ? WEXITSTATUS(raw_) : -1; }
int ExitStatus::signal() const { return WIFSIGNALED(raw_) ? WTERMSIG(raw_) : 0; }

std::string ExitStatus::text() const {
  if (WIFEXITED(raw_)) return "exit status: " + std::to_string(WEXITSTATUS(raw_));
  if (WIFSIGNALED(raw_)) {
    const int sig = WTERMSIG(raw_);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw_)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(raw_);
}

Expected<Child, Error> Child::start(const ChildSpec& spec) {
  Launch launch;
  if (auto planned = plan(launch, spec); !planned) return unexpected(planned.error());
  auto pid = spec.end_with_parent ? fork_exec(launch, spec) : spawn(launch, spec);
  if (!pid) return unexpected(pid.error());
  Child child(*pid, spec.group != ChildSpec::Group::Inherit);
  child.in_ = std::move(launch.in);
  child.out_ = std::move(launch.out);
  child.err_ = std::move(launch.err);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) kill();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) kill();
}

Expected<ExitStatus, Error> Child::wait() {
  if (pid_ <= 0) return unexpected(Error::from_errno(ECHILD));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(Error::from_errno(errno));
  }
  pid_ = -1;
  return ExitStatus(status);
}

Expected<std::optional<ExitStatus>, Error> Child::try_wait() {
  if (pid_ <= 0) return unexpected(Error::from_errno(ECHILD));
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return unexpected(Error::from_errno(errno));
  }
  if (done == 0) return std::optional<ExitStatus>();
  pid_ = -1;
  return std::optional<ExitStatus>(ExitStatus(status));
}

void Child::signal(int sig) const {
  if (pid_ > 0) ::kill(own_group_ ? -pid_ : pid_, sig);
}

void Child::kill() {
  if (pid_ <= 0) return;
  signal(SIGKILL);
  (void)wait();
}

Expected<RunResult, Error> run(ChildSpec spec, const RunOptions& options) {
  if (options.input) spec.in = ChildStream::pipe();
  auto child = Child::start(spec);
  if (!child) return unexpected(child.error());
  RunResult result;
  const std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  UniqueFd& in = child->in();
  if (in && ::fcntl(in.get(), F_SETFL, O_NONBLOCK) != 0) return unexpected(Error::from_errno(errno));
  if (in && input.empty()) in.reset();  // nothing to feed: the child sees the end at once

  const auto deadline = options.limit ? std::optional(Clock::now() + *options.limit) : std::nullopt;
  // Readable once the child has ended: what its group left holding our pipes
  // is then killed, so the streams close instead of running into the limit.
  // Without it (an older kernel) the streams alone end the loop.
  const UniqueFd ended_fd(spec.group != ChildSpec::Group::Inherit
                              ? static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0))
                              : -1);
  PipeSignalBlock pipe_signal;
  pollfd fds[4] = {{child->out().get(), POLLIN, 0},
                   {child->err().get(), POLLIN, 0},
                   {in.get(), POLLOUT, 0},
                   {ended_fd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  std::size_t fed = 0;
  char buffer[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        child->signal(SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    const int ready = ::poll(fds, 4, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::from_errno(errno));
    }
    if (fds[3].fd >= 0 && fds[3].revents != 0) {
      ::kill(-child->pid(), SIGKILL);
      fds[3].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      append_bounded(*sinks[i], buffer, static_cast<std::size_t>(n), options.max_capture);
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(fds[2].fd, input.data() + fed, input.size() - fed);
      if (n >= 0) {
        fed += static_cast<std::size_t>(n);
      } else if (errno != EINTR && errno != EAGAIN) {
        if (errno == EPIPE) pipe_signal.saw_broken_pipe();
        result.input_error = Error::from_errno(errno);
      }
      // Closing our end gives the child its end of input.
      if (fed == input.size() || result.input_error) {
        fds[2].fd = -1;
        in.reset();
      }
    }
  }
  in.reset();
  child->out().reset();
  child->err().reset();
  const int pid = child->pid();
  // Streams closed (or never piped) say nothing of the child's end: the
  // limit still holds while it runs on.
  std::optional<ExitStatus> ended;
  auto pause = std::chrono::milliseconds(1);
  while (deadline && !result.timed_out) {
    auto done = child->try_wait();
    if (!done) return unexpected(done.error());
    if (*done) {
      ended = **done;
      break;
    }
    const auto now = Clock::now();
    if (now >= *deadline) {
      result.timed_out = true;
      child->signal(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  auto status = ended ? Expected<ExitStatus, Error>(*ended) : child->wait();
  if (!status) return unexpected(status.error());
  // Whatever the child left in its group goes with it.
  if (spec.group != ChildSpec::Group::Inherit) ::kill(-pid, SIGKILL);
  result.status = *status;
  return result;
}

const std::vector<std::string>& desktop_session_variables() {
  static const std::vector<std::string> names = {
      "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_*", "TZ", "TMPDIR", "TERM",
      "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_*", "DESKTOP_SESSION",
      "BROWSER", "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
      "WSL_DISTRO_NAME", "WSL_INTEROP"};
  return names;
}

Expected<void, Error> open_in_browser(const std::string& url, ChildStream in, ChildStream out, ChildStream err) {
  ChildSpec browser({"xdg-open", url});
  browser.in = std::move(in);
  browser.out = std::move(out);
  browser.err = std::move(err);
  // The browser gets what a desktop session needs, not our tokens.
  browser.inherit_only = desktop_session_variables();
  return start_detached(std::move(browser));
}

Expected<void, Error> start_detached(ChildSpec spec) {
  spec.group = ChildSpec::Group::Session;
  auto child = Child::start(spec);
  if (!child) return unexpected(child.error());
  try {
    std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  } catch (const std::system_error& e) {
    // The thread never ran: the child went with the lambda, killed and reaped.
    return unexpected(Error(std::string("cannot watch the started program: ") + e.what()));
  }
  return {};
}

}  // namespace zu
