#pragma once
// A flush or a cut that fails on one file or folder (a disk going bad, a
// file system turned read-only). While a FailingFileCall lives, `call` on a
// descriptor open on `path` fails with EIO. Linking this in puts definitions
// of fsync and ftruncate in the test program, so every call of the process
// goes through them; the others reach the system's.

#include <sys/resource.h>
#include <signal.h>

#include <filesystem>

namespace zu_testing {

class FailingFileCall {
 public:
  enum class Call { Fsync, Ftruncate };
  // `path` must exist: it is compared by its canonical name.
  FailingFileCall(Call call, const std::filesystem::path& path);
  ~FailingFileCall();
  FailingFileCall(const FailingFileCall&) = delete;
  FailingFileCall& operator=(const FailingFileCall&) = delete;
};

// While a FileSizeLimit lives, a write that would take any file of the
// process past `bytes` writes up to there and fails (EFBIG, no signal).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction old_action_{};
  rlimit old_limit_{};
};

}  // namespace zu_testing
