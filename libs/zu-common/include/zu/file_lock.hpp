#pragma once
// An exclusive lock on a file that every process taking it respects (an
// advisory lock on the open file, as flock gives). The wait for it is
// bounded: a process that holds it for longer than the bound makes the
// acquire fail with a clear error instead of hanging the caller.

#include <chrono>
#include <filesystem>
#include <iosfwd>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu/file_io.hpp"
#include "zu/unique_fd.hpp"

namespace zu {

enum class LockKind { Exclusive, Shared };

// Locks a descriptor the caller keeps and closes itself (a log that is its
// own lock); the lock goes when the descriptor closes. Waits at most `wait`,
// saying once on `notice` that another process holds it. Shared locks wait
// only for an exclusive holder.
Expected<void, Error> lock_descriptor(int fd, LockKind kind, const std::filesystem::path& path,
                                      std::chrono::milliseconds wait, std::ostream* notice = nullptr);

// Held from a successful acquire until the object goes (closing the file
// releases the lock, also when the process ends).
class FileLock {
 public:
  // Opens (creating with `mode`) the lock file `path` and locks it, waiting
  // at most `wait` while another process holds it. The last component of
  // `path` must not be a symbolic link. When it has to wait, it says so once
  // on `notice` (nowhere when null). Errors name no path; the caller adds
  // its context ("locking {path}").
  static Expected<FileLock, Error> acquire(const std::filesystem::path& path, FileMode mode,
                                           std::chrono::milliseconds wait, std::ostream* notice = nullptr);

  // Locks a file the caller opened for its own use (a log that is its own
  // lock); `path` is only for the notice.
  static Expected<FileLock, Error> lock(UniqueFd file, const std::filesystem::path& path,
                                        std::chrono::milliseconds wait, std::ostream* notice = nullptr);

  // The locked file, open for reading and writing.
  int fd() const { return file_.get(); }

 private:
  explicit FileLock(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};

}  // namespace zu
