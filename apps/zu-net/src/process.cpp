/*
 * Starts other programs through posix_spawnp and reaps them, in three ways: capturing both
 * outputs, feeding one string as input, or letting the program run on its own. In each, a
 * FileActions lists what the child's standard streams become, spawn starts it, and wait_for
 * collects its exit. The order of closing pipe ends matters throughout, because a reader sees the
 * end of a pipe only when no write end is left open.
 */
#include "bramble_native/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "zu/error.hpp"

extern char** environ;

namespace bramble_native {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Takes ownership of `fd` after closing the one held. Without an argument it only closes, which
  // is how the callers below end a pipe early; -1 means nothing is held, so a second close does
  // nothing.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec, so a child started by another thread at the same
// moment never inherits them (it would hold our pipe open).
zu::Expected<void, std::string> make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return zu::unexpected(zu::os_error_text(errno));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  // The copy made by dup2 does not carry close-on-exec, so the child keeps `target` while the
  // pipe's original descriptors vanish at exec.
  void dup_to(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void null_to(int target, int flags) { ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0); }

 private:
  posix_spawn_file_actions_t actions_;
};

// The pointers borrow from `program` and `args`, which must outlive the result and stay unchanged.
// The program's name goes first as argv[0], and the null entry ends the list.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

zu::Expected<pid_t, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                       FileActions& actions, const posix_spawnattr_t* attr = nullptr) {
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) return zu::unexpected(zu::os_error_text(rc));
  return pid;
}

// Gives the exit code, or -1 when the child was ended by a signal or could not be waited for:
// exit(3) gives 3, a SIGKILL gives -1.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void append_bounded(std::string& out, const char* data, std::size_t n) {
  // This check also keeps the subtraction below from wrapping around. With 10 bytes of room left
  // and 8192 read, 10 are kept.
  if (out.size() >= kMaxCapture) return;
  out.append(data, std::min(n, kMaxCapture - out.size()));
}

// Drains both pipes until the child closes them; output past the limit is
// read and dropped so the child never blocks on a full pipe.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error also sets revents, without POLLIN, so any event leads to a read,
      // which then returns the remaining data, 0 or the error.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so a finished pipe can stay in the array while the
        // other is still drained. A read error counts as the end too.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      append_bounded(i == 0 ? out : err, buf, static_cast<std::size_t>(n));
    }
  }
}

// Writes everything to a pipe without letting SIGPIPE end the process when
// the reader has gone: the signal is blocked for this thread and a pending one
// is taken back before unblocking.
zu::Expected<void, std::string> write_all(int fd, const std::string& data) {
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // A SIGPIPE caused by write goes to the writing thread, so this thread's mask is enough and
  // other threads are left alone.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int failure = 0;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (failure == EPIPE) {
    // The zero timeout makes this a check and not a wait: it takes the pending signal or returns
    // at once, and only an interruption repeats it.
    timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  // Restores the earlier mask instead of unblocking, so a caller that already had SIGPIPE blocked
  // keeps it so.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failure != 0) return zu::unexpected(zu::os_error_text(failure));
  return {};
}

}  // namespace

zu::Expected<ChildResult, std::string> run_captured(const std::string& program,
                                                    const std::vector<std::string>& args) {
  Pipe out;
  Pipe err;
  if (auto made = make_pipe(out); !made) return zu::unexpected(made.error());
  if (auto made = make_pipe(err); !made) return zu::unexpected(made.error());
  FileActions actions;
  actions.null_to(STDIN_FILENO, O_RDONLY);
  actions.dup_to(out.write.get(), STDOUT_FILENO);
  actions.dup_to(err.write.get(), STDERR_FILENO);
  auto pid = spawn(program, args, actions);
  if (!pid) return zu::unexpected(pid.error());
  // Our copies of the write ends must go before draining: while they are open, the pipes never
  // reach their end and drain would wait forever.
  out.write.reset();
  err.write.reset();
  ChildResult result;
  drain(out.read.get(), err.read.get(), result.out, result.err);
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  result.status = wait_for(*pid);
  return result;
}

FeedResult run_with_input(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input) {
  FeedResult result;
  Pipe in;
  if (auto made = make_pipe(in); !made) {
    result.start_error = made.error();
    return result;
  }
  FileActions actions;
  actions.dup_to(in.read.get(), STDIN_FILENO);
  actions.null_to(STDOUT_FILENO, O_WRONLY);
  actions.null_to(STDERR_FILENO, O_WRONLY);
  auto pid = spawn(program, args, actions);
  if (!pid) {
    result.start_error = pid.error();
    return result;
  }
  result.started = true;
  // With our read end closed, a child that exits early turns the write into EPIPE. Left open, it
  // would let a large input fill the pipe and block for good.
  in.read.reset();
  auto written = write_all(in.write.get(), input);
  result.input_written = written.has_value();
  if (!written) result.write_error = written.error();
  // Closing our end gives the child its end of input, so it finishes either way.
  in.write.reset();
  result.status = wait_for(*pid);
  return result;
}

zu::Expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  FileActions actions;
  actions.null_to(STDIN_FILENO, O_RDONLY);
  // The new session detaches the child from our terminal, so a Ctrl-C there does not reach it.
  // Only its input is redirected; its output goes where ours goes.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto pid = spawn(program, args, actions, &attr);
  ::posix_spawnattr_destroy(&attr);
  if (!pid) return zu::unexpected(pid.error());
  // Something has to wait for the child or it would stay a zombie after exiting. Its exit code is
  // dropped.
  std::thread([child = *pid] { wait_for(child); }).detach();
  return {};
}

}  // namespace bramble_native
