#pragma once
// File steps that must not lose or half-write data. Failures carry the
// system's error text ("... (os error N)").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu/unique_fd.hpp"

namespace zu {

// Permission bits of a file or folder (the platform's mode_t).
using FileMode = unsigned int;

// Permissions for anything that holds a key or token.
inline constexpr FileMode kSecretFileMode = 0600;
inline constexpr FileMode kSecretDirMode = 0700;

// Creates the folder and its missing parents; new folders get `mode`. The
// folder holding each new one is flushed, so that it lasts; a failed flush
// fails the call.
Expected<void, Error> create_dirs(const std::filesystem::path& dir, FileMode mode = 0755);

// Takes the group's and others' rights off an existing file or folder made
// earlier with looser ones; one without them is left as it is.
Expected<void, Error> close_to_others(const std::filesystem::path& path);

// Takes off the open file `fd`, found with the rights `found`, every right
// `most` does not grant; a file within `most` is left as it is. For a file
// that was there before (restored from a copy, made by another tool) and
// is about to take what only its owner may read.
Expected<void, Error> narrow_open_file(int fd, unsigned int found, FileMode most);

// Reads the whole file; a file larger than max_bytes fails with EFBIG, a
// folder with EISDIR, and anything else but a regular file (a FIFO, a
// device, a socket) with "{path} is not a regular file", without waiting
// for a writer.
Expected<Bytes, Error> read_file(const std::filesystem::path& path,
                                 std::size_t max_bytes = std::size_t(-1));

// Whether anything is at `path`, a link to a missing file included: opening
// such a link fails as a missing file does (ENOENT).
bool name_is_there(const std::filesystem::path& path);

// Whether an open of `path` that failed with `os_code` found nothing there
// at all: ENOENT, and no link to a missing file either.
bool no_file_at(int os_code, const std::filesystem::path& path);

// What a reader that takes a missing file for an empty one says of a link to
// a missing file instead (an open failed with ENOENT, yet no_file_at is
// false). Its file may be on a folder not mounted now: read as empty, the
// next save would replace the link and drop what that file holds.
inline constexpr std::string_view kDanglingLinkText =
    "a link to a missing file; restore the file it names, or remove the link";

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// links it into place only if `path` does not exist yet, then flushes the
// folder. Returns true when this call created the file, false when another
// one was already there (its content is left alone). No temporary file is
// left behind either way. The folder is flushed either way, and a failed
// flush fails the call, though the file is in place: it may not survive a
// crash. For a `mode` for the owner alone, the temporary files that writers
// no longer running left beside `path` are removed after the write.
Expected<bool, Error> create_file_once(const std::filesystem::path& path, ByteView data,
                                       FileMode mode);

// Writes `data` to a temporary file beside `path`, flushes it to disk,
// renames it over `path` and flushes the folder. A `mode` for the owner alone
// is set exactly; a wider one is narrowed by the umask and by the rights of
// the file replaced. On failure no temporary file is left behind, and the old
// file is unchanged unless the flush of the folder failed: the new one is
// then in place but may not survive a crash. As create_file_once, removes
// the temporary files that dead writers of a file for the owner alone left.
Expected<void, Error> replace_file(const std::filesystem::path& path, ByteView data, FileMode mode);

// Writes `data` as the whole file in place: created with `mode` (less the
// umask) or truncated, no temporary file. A reader may see it part-written.
// Anything but a regular file at `path` (a planted FIFO) is refused without
// waiting for a reader.
Expected<void, Error> write_file(const std::filesystem::path& path, std::string_view data, FileMode mode = 0644);

// write_file for a file that holds a secret: the file ends with exactly
// `mode`, an older file with wider rights narrowed before anything is
// written to it. A link at `path` is refused, never followed.
Expected<void, Error> write_private_file(const std::filesystem::path& path, std::string_view data,
                                         FileMode mode = kSecretFileMode);

// replace_file_via's failure: which step failed, on which temporary file.
struct WriteStepError {
  enum class Step { Create, Write, Sync, Rename };
  Step step;
  std::filesystem::path temp;
  Error cause;
};

// replace_file with a temporary name the caller chooses (a file of that
// name left by an earlier run is truncated; a link or anything but a regular
// file there is refused without waiting). The temporary file is removed
// after any failure. A failed flush of the folder after the rename is a
// Sync failure.
Expected<void, WriteStepError> replace_file_via(const std::filesystem::path& path,
                                                const std::filesystem::path& temp, ByteView data, FileMode mode);

// ".{name}.{pid}.tmp" beside `target`: this process's temporary file in
// replace_private_file. A name too long for that (near the longest the
// system allows) is cut short in it.
std::filesystem::path private_temp_path(const std::filesystem::path& target);

// replace_private_file's failure: the step, and the folder (MakeDir) or the
// temporary file (Create to Rename) it concerns.
struct PrivateWriteError {
  enum class Step { NoParent, MakeDir, NoName, Create, Write, Sync, Rename };
  Step step;
  std::filesystem::path path;
  Error cause;  // none for NoParent and NoName
};

// A file that holds secrets, replaced whole: the folder created (0700) when
// missing, `data` written to private_temp_path(target) (0600), flushed to
// disk and renamed over `target`. A path without a folder (a root) or
// without a file name ("", ".", "..", or a name that is not UTF-8) is
// refused before anything is written. On failure the target is unchanged
// and the temporary file removed, except after a failed flush of the folder
// (a Sync failure), when the new file is in place but may not survive a
// crash. After a success the temporary files of writers no longer running
// are removed too: a writer that died before its rename left one, which can
// hold secrets the target no longer does.
Expected<void, PrivateWriteError> replace_private_file(const std::filesystem::path& target, ByteView data);

// A file that takes records at its end, each on disk before append()
// returns; it stays open between appends, so a record costs one write and
// one flush. A failed append is cut off again, so the file never ends in a
// part of a record its caller was told had failed; after a failure the
// file is closed and every later append fails: open it again. Should the
// cut fail too, the file stays open (cut_pending()) and each later append
// tries the cut again, and fails, closing the file once the cut is done:
// the file must not be opened afresh meanwhile, or the next record would
// follow that part. An append also fails (its record cut off) when the
// path no longer names the open file (moved aside or replaced meanwhile):
// the record would not be found there.
class AppendFile {
 public:
  // Opens the file at `path` for appending, created with `mode` when
  // missing; an existing file with wider rights is narrowed to `mode`. Its
  // folder is flushed, so a new name lasts (a failed flush fails the open).
  // A link, or anything but a regular file, is refused without waiting for a
  // reader.
  static Expected<AppendFile, Error> open(const std::filesystem::path& path, FileMode mode);

  Expected<void, Error> append(ByteView data);
  const std::filesystem::path& path() const { return path_; }
  // The file ends in part of a failed record that could not be cut off yet.
  bool cut_pending() const { return cut_to_.has_value(); }

 private:
  AppendFile(std::filesystem::path path, UniqueFd fd, std::uint64_t device, std::uint64_t inode)
      : path_(std::move(path)), fd_(std::move(fd)), device_(device), inode_(inode) {}
  // Cuts the file back to `size`, its size before the failed append,
  // flushed, and closes it; when the cut fails, keeps it open with the cut
  // pending.
  void fail_append(std::uint64_t size);

  std::filesystem::path path_;
  UniqueFd fd_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::optional<std::uint64_t> cut_to_;
};

// Cuts the file to its first `size` bytes and flushes it to disk.
Expected<void, Error> truncate_synced(const std::filesystem::path& path, std::uint64_t size);

}  // namespace zu
