#pragma once
// A flush or a cut that fails on one file or folder (a disk going bad, a
// file system turned read-only). While a FailingFileCall lives, `call` on a
// descriptor open on `path` fails with EIO. Linking this in puts definitions
// of fsync and ftruncate in the test program, so every call of the process
// goes through them; the others reach the system's.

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

}  // namespace zu_testing
