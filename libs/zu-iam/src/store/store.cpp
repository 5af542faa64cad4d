/*
 * Provides the disk access shared by the stores: a private folder, a lock for updates, and
 * size-bounded loading and saving of whole files. iam_dir prepares the folder that stores live in;
 * an update then takes the lock, loads, changes and saves while still holding it. Loading and
 * saving enforce the same byte limit, and low-level failures become GrantError texts that name the
 * path and the failed step.
 */
#include "zu_iam/store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "zu/file_io.hpp"
#include "zu/stderr_stream.hpp"
#include "zu_iam/store/data_dir.hpp"

namespace zu_iam::store {
namespace fs = std::filesystem;

// Gives up after 10 seconds. The caller must keep the returned lock until its save is done, or
// another process could write between its load and its save.
zu::Expected<zu::FileLock, zu::Error> lock_for_update(const fs::path& lock_path) {
  constexpr std::chrono::seconds kLockWait{10};
  return zu::FileLock::acquire(lock_path, zu::kSecretFileMode, kLockWait, &zu::stderr_stream());
}

zu::Expected<void, OwnFolderError> make_own_folder(const fs::path& dir) {
  using Step = OwnFolderError::Step;
  if (auto made = zu::create_dirs(dir, zu::kSecretDirMode); !made) {
    return zu::unexpected(OwnFolderError{Step::Make, std::move(made).error()});
  }
  struct stat st;
  // lstat looks at the link itself; stat would follow it and the link test below could never be
  // true. That test stands before the change of rights, so a link is refused with no rights
  // changed.
  if (::lstat(dir.c_str(), &st) != 0) {
    return zu::unexpected(OwnFolderError{Step::Inspect, zu::Error::from_errno(errno)});
  }
  if (S_ISLNK(st.st_mode)) return zu::unexpected(OwnFolderError{Step::Link, zu::Error("symbolic link")});
  // A folder made earlier with looser rights is closed to others now:
  // whoever may write in it could swap any file below for one of theirs.
  // One on a read-only mount cannot be changed by anyone: read as before.
  if (auto closed = zu::close_to_others(dir); !closed && closed.error().os_code() != EROFS) {
    return zu::unexpected(
        OwnFolderError{Step::Inspect, zu::Error("restricting it to its owner: " + closed.error().message())});
  }
  return {};
}

zu::Expected<fs::path, GrantError> iam_dir(const std::optional<fs::path>& data_dir) {
  auto base = resolve_data_dir(data_dir);
  if (!base) return zu::unexpected(GrantError::node(base.error().message()));
  fs::path dir = *base / "iam";
  // Every store, lock and key is written below it.
  auto ready = make_own_folder(dir);
  if (ready) return dir;
  const std::string cause = ready.error().cause.message();
  // Link leaves the switch because its message gives a remedy instead of a cause. With no default
  // case, a compiler can warn when a new step is left out.
  switch (ready.error().step) {
    case OwnFolderError::Step::Make:
      return zu::unexpected(GrantError::node("creating iam dir " + dir.string() + ": " + cause));
    case OwnFolderError::Step::Inspect:
      return zu::unexpected(GrantError::node("iam dir " + dir.string() + ": " + cause));
    case OwnFolderError::Step::Link:
      break;
  }
  return zu::unexpected(GrantError::node("iam dir " + dir.string() +
                                         " is a symbolic link; replace it with a folder of its own"));
}

// Three outcomes: the bytes, an empty optional when there is no file, or an error. Callers must
// test the outer result before the inner one.
zu::Expected<std::optional<zu::Bytes>, GrantError> load_bytes(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since later library calls may overwrite errno.
    const int err = errno;
    if (zu::no_file_at(err, path)) return std::optional<zu::Bytes>{};
    // Still ENOENT, yet no_file_at did not accept it as a missing file: the path is a link to
    // nothing. Reporting that keeps callers from taking it for an empty store.
    if (err == ENOENT) {
      return zu::unexpected(GrantError::node(path.string() + " is " + std::string(zu::kDanglingLinkText)));
    }
    return zu::unexpected(GrantError::node("stat " + path.string() + ": " + zu::os_error_text(err)));
  }
  // A size equal to the limit still passes; only a larger one is refused before reading.
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxStoreBytes) {
    return zu::unexpected(GrantError::node("store " + path.string() + " is " + std::to_string(size) +
                                           " bytes, exceeding the " + std::to_string(kMaxStoreBytes) +
                                           "-byte limit"));
  }
  // The bound also holds when the file grows between stat and read.
  auto bytes = zu::read_file(path, kMaxStoreBytes);
  if (!bytes) {
    return zu::unexpected(GrantError::node("reading " + path.string() + ": " + bytes.error().message()));
  }
  return std::optional<zu::Bytes>(std::move(*bytes));
}

// The size is tested before anything is written, so an oversized save leaves the stored file as it
// was.
zu::Expected<void, GrantError> save_json_bytes(const fs::path& path, zu::ByteView bytes) {
  // What is saved must load again.
  if (bytes.size() > kMaxStoreBytes) {
    return zu::unexpected(GrantError::node("store " + path.string() + " would be " + std::to_string(bytes.size()) +
                                           " bytes, exceeding the " + std::to_string(kMaxStoreBytes) +
                                           "-byte limit"));
  }
  auto written = zu::replace_private_file(path, bytes);
  if (written) return {};
  using Step = zu::PrivateWriteError::Step;
  const auto& e = written.error();
  // The path of the step that failed, which may be a folder or a temp file, not always the target;
  // hence both names appear in the rename message.
  const std::string where = e.path.string();
  const std::string& cause = e.cause.message();
  switch (e.step) {
    case Step::NoParent:
      return zu::unexpected(GrantError::node("path " + path.string() + " has no parent dir"));
    case Step::MakeDir:
      return zu::unexpected(GrantError::node("creating " + where + ": " + cause));
    case Step::NoName:
      return zu::unexpected(GrantError::node("path " + path.string() + " has no file name"));
    case Step::Create:
      return zu::unexpected(GrantError::node("creating temp " + where + ": " + cause));
    case Step::Write:
      return zu::unexpected(GrantError::node("writing temp " + where + ": " + cause));
    case Step::Sync:
      return zu::unexpected(GrantError::node("fsync temp " + where + ": " + cause));
    case Step::Rename:
      break;
  }
  return zu::unexpected(GrantError::node("rename " + where + " -> " + path.string() + ": " + cause));
}

}  // namespace zu_iam::store
