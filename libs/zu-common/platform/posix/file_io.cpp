#include "zu/file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <string>

#include "zu/random.hpp"
#include "zu/unique_fd.hpp"
#include "zu/utf8.hpp"

namespace zu {
namespace fs = std::filesystem;
namespace {

// Opens without waiting (O_NONBLOCK, which a regular file ignores) and keeps
// only a regular file: a FIFO or device planted at the path would otherwise
// stall (or feed) the caller. A folder gives EISDIR. `st` gets its status.
Expected<UniqueFd, Error> open_regular(const fs::path& path, int flags, mode_t mode, struct stat& st) {
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  // ENXIO: a FIFO without a reader (or a device or socket) opened for writing.
  if (!fd && errno == ENXIO) return unexpected(Error(path.string() + " is not a regular file"));
  if (!fd) return unexpected(Error::from_errno(errno));
  if (::fstat(fd.get(), &st) != 0) return unexpected(Error::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(Error::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return unexpected(Error(path.string() + " is not a regular file"));
  return fd;
}

Expected<void, Error> write_all(int fd, ByteView data) { return zu::write_all(fd, as_text(data)); }

// Flushes the folder, so that a name just made or renamed in it lasts; the
// caller must not call a write done when this fails. A folder that cannot be
// opened for reading (EACCES) or a file system that cannot flush folders
// (EINVAL) is not a failure: nothing more can be done there.
Expected<void, Error> sync_dir(const fs::path& dir) {
  const fs::path folder = dir.empty() ? fs::path(".") : dir;
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Any other failure to open it (no descriptor left, an I/O error) leaves
  // it unflushed.
  if (!fd && errno == EACCES) return {};
  if (fd && ::fsync(fd.get()) == 0) return {};
  const int err = errno;
  if (err == EINVAL) return {};
  return unexpected(Error("flush the folder " + folder.string() + " to disk: " + os_error_text(err)));
}

// "." and the target's file name: the start of a temporary name beside it.
// The name is cut short (before a character, never inside one) so that the
// temporary name, `suffix_size` bytes longer, fits wherever the target's
// own name does.
std::string temp_stem(const fs::path& target, std::size_t suffix_size) {
  std::string name = target.filename().string();
  name.resize(utf8_cut(name, NAME_MAX - 1 - suffix_size));
  return "." + name;
}

// ".{pid}.tmp" for the longest pid: one length for every writer, so that
// the temporary names of one target all start alike, whoever wrote them.
constexpr std::size_t kPidSuffixSize = 1 + std::numeric_limits<pid_t>::digits10 + 1 + 4;
// The random end write_temp puts after ".{pid}.tmp", so that writers of one
// process never share a name.
constexpr std::string_view kRandomEnd = ".XXXXXX";

// Creates a new file at `templ`, its "XXXXXX" end replaced by random
// letters, with `mode` less the umask (mkostemp offers 0600 only).
int create_temp(std::string& templ, FileMode mode) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t kRandom = 6;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t random[kRandom];
    if (auto drawn = random_bytes(random); !drawn) {
      errno = drawn.error().os_code() != 0 ? drawn.error().os_code() : EIO;
      return -1;
    }
    for (std::size_t i = 0; i < kRandom; ++i) templ[templ.size() - kRandom + i] = kLetters[random[i] % kLetters.size()];
    const int fd = ::open(templ.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A synced temporary file beside `path` holding `data`; returns its name.
// A mode for the owner alone is set exactly; a wider one is narrowed by the
// umask, as any new file's is.
Expected<fs::path, Error> write_temp(const fs::path& path, ByteView data, FileMode mode) {
  fs::path dir = path.parent_path();
  // ".{name}.{pid}.tmp.XXXXXX": the pid tells a later writer whether the
  // file's writer still runs.
  const std::string stem = temp_stem(path, kPidSuffixSize + kRandomEnd.size());
  std::string templ =
      (dir / (stem + "." + std::to_string(::getpid()) + ".tmp" + std::string(kRandomEnd))).string();
  const bool owner_only = (mode & 077) == 0;
  int fd = owner_only ? ::mkostemp(templ.data(), O_CLOEXEC) : create_temp(templ, mode);
  if (fd < 0) return unexpected(Error::from_errno(errno));
  fs::path tmp = templ;
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(Error::from_errno(err));
  };
  if (owner_only && ::fchmod(fd, mode) != 0) return fail(errno);
  if (auto w = write_all(fd, data); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(w.error());
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return unexpected(Error::from_errno(err));
  }
  return tmp;
}

// The pid in "{prefix}{pid}.tmp" (followed by a random end of
// kRandomEnd's length when `random_end`), or 0 when `file` is not such a name.
pid_t writer_of(std::string_view file, std::string_view prefix, bool random_end) {
  if (random_end) {
    if (file.size() < kRandomEnd.size() || file[file.size() - kRandomEnd.size()] != '.') return 0;
    file.remove_suffix(kRandomEnd.size());
  }
  constexpr std::string_view kSuffix = ".tmp";
  if (file.size() <= prefix.size() + kSuffix.size() || !file.starts_with(prefix) || !file.ends_with(kSuffix)) {
    return 0;
  }
  const std::string_view digits = file.substr(prefix.size(), file.size() - prefix.size() - kSuffix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

bool is_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Removes the temporary files of `target` whose writer is no longer running.
// Those of running processes are left alone: they may be writing now.
// Failures are ignored; a file left is tried again by the next write.
void remove_stale_temps(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string own = temp_stem(target, kPidSuffixSize) + ".";
  const std::string written = temp_stem(target, kPidSuffixSize + kRandomEnd.size()) + ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    pid_t pid = writer_of(name, own, false);
    if (pid == 0) pid = writer_of(name, written, true);
    if (pid == 0 || is_running(pid)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// A file for the owner alone holds a secret, and so may the temporary file
// a writer that died left beside it: those go after a write. Other files are
// written into folders of the user's choosing (exports, pictures), which are
// left as they are.
void remove_stale_secret_temps(const fs::path& target, FileMode mode) {
  if ((mode & 077) == 0) remove_stale_temps(target);
}

}  // namespace

Expected<void, Error> create_dirs(const fs::path& dir, FileMode mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return unexpected(Error::from_errno(EEXIST));
  }
  // Walking up is for a missing folder. A file in the way further up
  // (ENOTDIR) leaves nothing to make, and its reason is that one, not the
  // "exists" the walk would find at the file. Any other failure, a path too
  // long above all, fails at mkdir as well; walking up a path too long made
  // the folders at its start, one step per folder.
  if (errno != ENOENT) return unexpected(Error::from_errno(errno));
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = create_dirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return unexpected(Error::from_errno(errno));
  }
  if (::stat(dir.c_str(), &st) != 0) return unexpected(Error::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return unexpected(Error::from_errno(ENOTDIR));
  // The new name lasts only once its parent is on disk: else a crash can
  // take the folder, and every file later flushed into it, away. Also when
  // another writer made it just now: it may not have flushed it yet.
  return sync_dir(parent);
}

Expected<void, Error> close_to_others(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return unexpected(Error::from_errno(errno));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) != 0) {
    return unexpected(Error::from_errno(errno));
  }
  return {};
}

Expected<void, Error> narrow_open_file(int fd, unsigned int found, FileMode most) {
  if ((found & 07777 & ~most) != 0 && ::fchmod(fd, found & most & 07777) != 0) {
    return unexpected(Error::from_errno(errno));
  }
  return {};
}

bool name_is_there(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool no_file_at(int os_code, const fs::path& path) { return os_code == ENOENT && !name_is_there(path); }

Expected<Bytes, Error> read_file(const fs::path& path, std::size_t max_bytes) {
  struct stat st;
  auto opened = open_regular(path, O_RDONLY | O_NOCTTY, 0, st);
  if (!opened) return unexpected(std::move(opened.error()));
  const UniqueFd fd = std::move(*opened);
  // Too large already: refused without reading it (a file that grows while
  // read is still caught below).
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return unexpected(Error::from_errno(EFBIG));
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::from_errno(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return unexpected(Error::from_errno(EFBIG));
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Expected<bool, Error> create_file_once(const fs::path& path, ByteView data, FileMode mode) {
  auto tmp = write_temp(path, data, mode);
  if (!tmp) return unexpected(tmp.error());
  // link() never replaces an existing name, so two racing writers end with
  // exactly one file, whole, and both learn which one won.
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0 && err != EEXIST) return unexpected(Error::from_errno(err));
  // Also a file another writer linked just now: the caller goes on to use
  // it, and that writer may not have flushed the folder yet.
  if (auto synced = sync_dir(path.parent_path()); !synced) return unexpected(std::move(synced).error());
  if (rc != 0) return false;
  remove_stale_secret_temps(path, mode);
  return true;
}

Expected<void, Error> replace_file(const fs::path& path, ByteView data, FileMode mode) {
  // Never wider than the file replaced: rights its owner took away stay away.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode &= st.st_mode & 07777;
  auto tmp = write_temp(path, data, mode);
  if (!tmp) return unexpected(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return unexpected(Error::from_errno(err));
  }
  if (auto synced = sync_dir(path.parent_path()); !synced) return synced;
  remove_stale_secret_temps(path, mode);
  return {};
}

namespace {

Expected<void, Error> write_in_place(const fs::path& path, std::string_view data, FileMode mode, bool exact_mode) {
  struct stat st;
  // A secret never goes through a link: one planted at the path would carry
  // it into whatever file it names.
  const int no_link = exact_mode ? O_NOFOLLOW : 0;
  auto opened = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC | no_link, mode, st);
  if (!opened) return unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  if (exact_mode && ::fchmod(fd.get(), mode) != 0) return unexpected(Error::from_errno(errno));
  if (auto w = zu::write_all(fd.get(), data); !w) return w;
  // A failed close can be the only report of a failed write (NFS, quotas).
  if (::close(fd.release()) != 0) return unexpected(Error::from_errno(errno));
  return {};
}

}  // namespace

Expected<void, Error> write_file(const fs::path& path, std::string_view data, FileMode mode) {
  return write_in_place(path, data, mode, false);
}

Expected<void, Error> write_private_file(const fs::path& path, std::string_view data, FileMode mode) {
  return write_in_place(path, data, mode, true);
}

Expected<void, WriteStepError> replace_file_via(const fs::path& path, const fs::path& temp, ByteView data,
                                                FileMode mode) {
  using Step = WriteStepError::Step;
  auto failed = [&](Step step, int err) {
    ::unlink(temp.c_str());
    return unexpected(WriteStepError{step, temp, Error::from_errno(err)});
  };
  struct stat st;
  auto opened = open_regular(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode, st);
  if (!opened) return unexpected(WriteStepError{Step::Create, temp, std::move(opened.error())});
  int fd = opened->release();
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return failed(Step::Create, err);
  }
  if (auto w = write_all(fd, data); !w) {
    ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(WriteStepError{Step::Write, temp, w.error()});
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return failed(Step::Sync, err);
  }
  if (::close(fd) != 0) return failed(Step::Write, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(Step::Rename, errno);
  if (auto synced = sync_dir(path.parent_path()); !synced) {
    return unexpected(WriteStepError{Step::Sync, temp, std::move(synced).error()});
  }
  return {};
}

fs::path private_temp_path(const fs::path& target) {
  return target.parent_path() / (temp_stem(target, kPidSuffixSize) + "." + std::to_string(::getpid()) + ".tmp");
}

Expected<void, PrivateWriteError> replace_private_file(const fs::path& target, ByteView data) {
  using Step = PrivateWriteError::Step;
  if (!target.has_relative_path()) return unexpected(PrivateWriteError{Step::NoParent, target, Error()});
  const fs::path folder = target.parent_path();
  if (auto made = create_dirs(folder, kSecretDirMode); !made) {
    return unexpected(PrivateWriteError{Step::MakeDir, folder, std::move(made).error()});
  }
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name.string())) {
    return unexpected(PrivateWriteError{Step::NoName, target, Error()});
  }
  auto written = replace_file_via(target, private_temp_path(target), data, kSecretFileMode);
  if (!written) {
    WriteStepError& e = written.error();
    Step step = Step::Rename;
    switch (e.step) {
      case WriteStepError::Step::Create:
        step = Step::Create;
        break;
      case WriteStepError::Step::Write:
        step = Step::Write;
        break;
      case WriteStepError::Step::Sync:
        step = Step::Sync;
        break;
      case WriteStepError::Step::Rename:
        break;
    }
    return unexpected(PrivateWriteError{step, std::move(e.temp), std::move(e.cause)});
  }
  remove_stale_temps(target);
  return {};
}

Expected<AppendFile, Error> AppendFile::open(const fs::path& path, FileMode mode) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW;
  struct stat st;
  auto opened = open_regular(path, kFlags | O_CREAT | O_EXCL, mode, st);
  if (!opened && opened.error().os_code() == EEXIST) {
    opened = open_regular(path, kFlags, 0, st);
  }
  if (!opened) return unexpected(std::move(opened.error()));
  // Narrowed before any record goes in.
  if (auto narrowed = narrow_open_file(opened->get(), st.st_mode, mode); !narrowed) {
    return unexpected(std::move(narrowed).error());
  }
  // Also when the file was there: an open that made it may have failed here.
  if (auto synced = sync_dir(path.parent_path()); !synced) return unexpected(std::move(synced).error());
  return AppendFile(path, std::move(*opened), st.st_dev, st.st_ino);
}

Expected<void, Error> AppendFile::append(ByteView data) {
  if (cut_to_) {
    fail_append(*cut_to_);
    if (cut_to_) {
      return unexpected(Error(path_.string() + " still ends in part of a failed record, which could not be cut off: " +
                              os_error_text(errno)));
    }
  }
  if (!fd_) return unexpected(Error(path_.string() + " was closed after a failed append"));
  // The size from the file itself, just before writing: another writer's
  // records or a cut since our last append are what a failure goes back to.
  struct stat before;
  if (::fstat(fd_.get(), &before) != 0) return unexpected(Error::from_errno(errno));
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (auto w = write_all(fd_.get(), data); !w) {
    fail_append(size);
    return w;
  }
  if (::fdatasync(fd_.get()) != 0) {
    const int err = errno;
    fail_append(size);
    return unexpected(Error::from_errno(err));
  }
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
    fail_append(size);
    return unexpected(Error(path_.string() + " was moved or replaced while open"));
  }
  return {};
}

void AppendFile::fail_append(std::uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
    cut_to_ = size;
    return;
  }
  // Best effort: a later record's flush takes the new size to disk too.
  ::fsync(fd_.get());
  cut_to_.reset();
  fd_.reset();
}

Expected<void, Error> truncate_synced(const fs::path& path, std::uint64_t size) {
  struct stat st;
  auto opened = open_regular(path, O_WRONLY | O_NOFOLLOW, 0, st);
  if (!opened) return unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return unexpected(Error::from_errno(errno));
  if (::fsync(fd.get()) != 0) return unexpected(Error::from_errno(errno));
  if (::close(fd.release()) != 0) return unexpected(Error::from_errno(errno));
  return {};
}

}  // namespace zu
