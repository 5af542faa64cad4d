/*
 * Guards a path with an advisory flock, waiting for at most a given time. acquire opens or creates
 * the file and passes the descriptor to lock, which asks lock_descriptor for an exclusive lock
 * and, on success, moves the descriptor into the FileLock. The waiting all happens in
 * lock_descriptor, which also serves shared locks and leaves ownership of its descriptor with the
 * caller.
 */
#include "zu/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <thread>

namespace zu {
namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  // Whole seconds read as seconds, anything else as milliseconds: 5000 gives "5 s", 1500 gives
  // "1500 ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

Expected<FileLock, Error> FileLock::acquire(const std::filesystem::path& path, FileMode mode,
                                            std::chrono::milliseconds wait, std::ostream* notice) {
  // No following a link: a lock file planted as a link to another file would
  // otherwise be created or opened wherever it points.
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return unexpected(Error::from_errno(errno));
  return lock(std::move(file), path, wait, notice);
}

Expected<FileLock, Error> FileLock::lock(UniqueFd file, const std::filesystem::path& path,
                                         std::chrono::milliseconds wait, std::ostream* notice) {
  if (auto locked = lock_descriptor(file.get(), LockKind::Exclusive, path, wait, notice); !locked) {
    return unexpected(std::move(locked).error());
  }
  return FileLock(std::move(file));
}

Expected<void, Error> lock_descriptor(int fd, LockKind kind, const std::filesystem::path& path,
                                      std::chrono::milliseconds wait, std::ostream* notice) {
  // Trying without blocking until a deadline: flock itself has no time-out.
  const int op = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = Clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  bool told = false;
  for (;;) {
    if (::flock(fd, op) == 0) return {};
    // Saved at once, as later calls may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return unexpected(Error::from_errno(err));
    const auto now = Clock::now();
    // Checked after a try, so a zero wait still tries the lock once.
    if (now >= deadline) {
      return unexpected(Error("another process has held the lock for " + seconds_text(wait) +
                              "; try again once it has finished"));
    }
    if (!told && notice != nullptr) {
      *notice << "waiting for " << path.string() << ": another process holds its lock" << std::endl;
      told = true;
    }
    // Pauses double from 1 ms up to 50 ms but never run past the deadline: a 10 ms wait sleeps
    // about 1, 2, 4 and 3 ms, then tries a last time.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace zu
