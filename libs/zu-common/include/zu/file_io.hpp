#pragma once
// File steps that must not lose or half-write data. Failures carry the
// system's error text ("... (os error N)").

#include <filesystem>
#include <sys/types.h>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu {

// Permissions for anything that holds a key or token.
inline constexpr mode_t kSecretFileMode = 0600;
inline constexpr mode_t kSecretDirMode = 0700;

// Creates the folder and its missing parents; new folders get `mode`.
Expected<void, Error> create_dirs(const std::filesystem::path& dir, mode_t mode = 0755);

// Reads the whole file; a file larger than max_bytes fails with EFBIG.
Expected<Bytes, Error> read_file(const std::filesystem::path& path,
                                 std::size_t max_bytes = std::size_t(-1));

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// links it into place only if `path` does not exist yet. Returns true when
// this call created the file, false when another one was already there (its
// content is left alone). No temporary file is left behind either way.
Expected<bool, Error> create_file_once(const std::filesystem::path& path, ByteView data,
                                       mode_t mode);

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. On failure the old file is unchanged and no
// temporary file is left behind.
Expected<void, Error> replace_file(const std::filesystem::path& path, ByteView data, mode_t mode);

// replace_file_via's failure: which step failed, on which temporary file.
struct WriteStepError {
  enum class Step { Create, Write, Sync, Rename };
  Step step;
  std::filesystem::path temp;
  Error cause;
};

// replace_file with a temporary name the caller chooses (a file of that
// name left by an earlier run is truncated). The temporary file is removed
// after any failure.
Expected<void, WriteStepError> replace_file_via(const std::filesystem::path& path,
                                                const std::filesystem::path& temp, ByteView data, mode_t mode);

}  // namespace zu
