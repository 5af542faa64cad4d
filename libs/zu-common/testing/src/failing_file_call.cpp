/*
 * Stands in front of the system's fsync and ftruncate: each definition asks call_fails whether the
 * armed call and path match, then fails with EIO or forwards to the next definition. The armed
 * state is a single set of globals under g_mutex, so a second FailingFileCall replaces the first,
 * and the end of either disarms both. FileSizeLimit works apart from this, through the process's
 * own resource limit and signal action.
 */
#include "zu_testing/failing_file_call.hpp"

#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

namespace {

using Call = zu_testing::FailingFileCall::Call;

std::mutex g_mutex;
std::optional<Call> g_call;  // none: nothing fails
std::filesystem::path g_path;

bool call_fails(Call call, int fd) {
  std::lock_guard lock(g_mutex);
  if (g_call != call) return false;
  std::error_code ec;
  // The link in /proc names the file the descriptor is open on now. A file unlinked since reads
  // with " (deleted)" added and no longer matches.
  const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return !ec && path == g_path;
}

template <typename Fn>
Fn next_of(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = next_of<int (*)(int)>("fsync");
  if (call_fails(Call::Fsync, fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}

extern "C" int ftruncate(int fd, off_t length) {
  static const auto next = next_of<int (*)(int, off_t)>("ftruncate");
  if (call_fails(Call::Ftruncate, fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, length);
}

namespace zu_testing {

FailingFileCall::FailingFileCall(Call call, const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  // canonical throws for a missing path before g_call is set, so a failed construction arms
  // nothing new.
  g_path = std::filesystem::canonical(path);
  g_call = call;
}

FailingFileCall::~FailingFileCall() {
  std::lock_guard lock(g_mutex);
  g_call.reset();
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action_);
  ::getrlimit(RLIMIT_FSIZE, &old_limit_);
  rlimit limited = old_limit_;
  // Only the soft limit is lowered; the hard one stays, so the destructor may raise it back
  // without privilege.
  limited.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limited);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_limit_);
  ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

}  // namespace zu_testing
