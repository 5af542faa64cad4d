// The call audit log's files: appending under the lock, sealing, finding
// segments and reading the whole chain.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "zu/env.hpp"
#include "zu/file_io.hpp"
#include "zu/file_lock.hpp"
#include "zu/text.hpp"
#include "zu_gate/audit.hpp"
#include "zu_gate/proof.hpp"

namespace zu_gate::audit {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFirstWindow = 4096;
// A lock holder that finds its file sealed reopens the live path; each retry
// means another appender sealed meanwhile, so a handful always suffices.
constexpr int kMaxReopen = 64;
// Rows name callers and the grants they presented.
constexpr mode_t kLogFileMode = 0600;
constexpr mode_t kLogDirMode = 0700;
// An appender holds the lock for one read of the tail and one write; one
// that waits longer than this is facing a stuck process, not a busy log.
constexpr std::chrono::seconds kLockWait{10};

zu::Error io_error(const std::string& what, int err) { return zu::Error(what + ": " + zu::os_error_text(err)); }

using Fd = zu::UniqueFd;

// Opens without waiting (a FIFO planted under the name would block a read
// open for ever) and takes regular files only. `what` starts the error text;
// a file that does not exist gives an empty Fd when `absent_ok`.
zu::Expected<Fd, zu::Error> open_regular(const fs::path& path, const std::string& what, int flags, mode_t mode = 0,
                                         bool absent_ok = false) {
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    if (absent_ok && errno == ENOENT) return fd;
    return zu::unexpected(io_error(what, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return zu::unexpected(io_error(what, errno));
  if (!S_ISREG(st.st_mode)) return zu::unexpected(zu::Error(what + ": not a regular file"));
  // Regular files never wait: the flag changes nothing, but is not kept.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int read_at(int fd, std::span<std::uint8_t> out, off_t at) {
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + have, out.size() - have, at + static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // shorter than fstat said: only a truncation by hand does this
    have += static_cast<std::size_t>(n);
  }
  return 0;
}

int sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Makes the folder's entries (a new name, a rename) survive a crash.
int sync_dir(const fs::path& live) {
  const fs::path dir = live.has_parent_path() ? live.parent_path() : fs::path(".");
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Appenders hold the live file exclusively; a check holds it shared while
// it reads it, so it never sees half a row and no seal moves it meanwhile.
enum class Access { Append, Read };

// The live file opened and locked, and still the file at the path: a file
// sealed (or removed) while this caller waited is let go and the path
// opened again. Append creates a missing file; Read gives an Fd of -1 for
// it. The lock goes with the descriptor: closing it releases the lock. All
// of the log's locking is here.
zu::Expected<Fd, zu::Error> open_locked(const fs::path& live, Access access) {
  const bool append = access == Access::Append;
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    // Never through a link: one planted at the live path would have rows
    // appended to (or a check read) whatever file it points at.
    const std::string what = "open audit log " + live.string();
    auto opened = append ? open_regular(live, what, O_RDWR | O_APPEND | O_CREAT, kLogFileMode)
                         : open_regular(live, what, O_RDONLY, 0, true);
    if (!opened) return zu::unexpected(std::move(opened.error()));
    Fd fd = std::move(*opened);
    if (fd.get() < 0) return fd;
    const auto kind = append ? zu::LockKind::Exclusive : zu::LockKind::Shared;
    if (auto locked = zu::lock_descriptor(fd.get(), kind, live, kLockWait); !locked) {
      return zu::unexpected(zu::Error("lock audit log " + live.string() + ": " + locked.error().message()));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return zu::unexpected(io_error("stat audit log " + live.string(), errno));
    if (::stat(live.c_str(), &named) == 0 && same_inode(named, held)) return fd;
  }
  return zu::unexpected(zu::Error("audit log " + live.string() + " was replaced " + std::to_string(kMaxReopen) +
                                  " times while waiting for its lock"));
}

// Fills the chain fields and writes the row's line in one write; after an
// unterminated row, a line feed first, so the row is not glued to it. A
// failed write or sync is cut off again, so the file ends where it did.
zu::Expected<std::uint64_t, zu::Error> write_line(int fd, Row row, const std::optional<Row>& last, bool feed_first,
                                                  Durability durability) {
  if (last && last->seq == ~std::uint64_t{0}) {
    return zu::unexpected(zu::Error("audit chain is at seq " + std::to_string(last->seq) + " and cannot grow"));
  }
  row.seq = last ? last->seq + 1 : 1;
  row.prev = last ? last->hash : zero_hash();
  row.hash.clear();
  row.hash = row.digest();
  std::string line = feed_first ? "\n" : "";
  line += to_json(row);
  line += '\n';
  if (line.size() > kMaxRowLine) {
    return zu::unexpected(zu::Error("audit row of " + std::to_string(line.size()) + " bytes is over the " +
                                    std::to_string(kMaxRowLine) + "-byte line limit"));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return zu::unexpected(io_error("stat audit log", errno));
  std::string step = "write audit row";
  std::string cause;
  if (auto written = zu::write_all(fd, line); !written) {
    cause = written.error().message();
  } else if (durability == Durability::Synced) {
    if (const int err = sync_data(fd)) {
      step = "sync audit row";
      cause = zu::os_error_text(err);
    }
  }
  if (!cause.empty()) {
    if (::ftruncate(fd, st.st_size) != 0) {
      return zu::unexpected(io_error(step + " (" + cause + "), then cut the part written back off", errno));
    }
    return zu::unexpected(zu::Error(step + ": " + cause));
  }
  return row.seq;
}

struct Tail {
  std::optional<Row> last;       // the last line as a row
  bool has_line = false;         // there is a last line (more than line feeds)
  bool unterminated = false;     // the file ends inside that line
  std::optional<off_t> line_at;  // where that line starts; none when it is too long to find
};

// The last line of the first `size` bytes of the file.
zu::Expected<Tail, zu::Error> read_tail(int fd, const fs::path& live, off_t size) {
  const auto whole = static_cast<std::size_t>(size);
  Tail out;
  zu::Bytes tail;
  std::string_view line;
  for (std::size_t window = kFirstWindow;; window *= 4) {
    const std::size_t n = std::min(window, whole);
    tail.resize(n);
    if (int err = read_at(fd, tail, static_cast<off_t>(whole - n))) {
      return zu::unexpected(io_error("read audit log " + live.string(), err));
    }
    std::string_view seen = zu::as_text(tail);
    if (window == kFirstWindow) out.unterminated = !seen.empty() && !seen.ends_with('\n');
    while (seen.ends_with('\n')) seen.remove_suffix(1);
    if (const auto feed = seen.rfind('\n'); feed != std::string_view::npos) {
      line = seen.substr(feed + 1);
      out.line_at = static_cast<off_t>(whole - n + feed + 1);
      break;
    }
    if (n == whole) {
      line = seen;
      out.line_at = 0;
      break;
    }
    if (window >= kMaxTailWindow) {
      out.has_line = true;
      return out;
    }
  }
  out.has_line = !line.empty();
  if (!out.has_line || !zu::is_valid_utf8(line)) return out;
  if (auto row = row_from_json(line)) out.last = std::move(*row);
  return out;
}

// The tail to go on from. A torn row (the file ends inside a line that is
// not a row, after a row or nothing) is cut off; any other last line that is
// not a row is an error, since a new chain after it would hide the rows
// before it from the check.
zu::Expected<Tail, zu::Error> usable_tail(int fd, const fs::path& live, off_t size) {
  auto tail = read_tail(fd, live, size);
  if (!tail || !tail->has_line || tail->last) return tail;
  if (tail->unterminated && tail->line_at) {
    auto before = read_tail(fd, live, *tail->line_at);
    if (!before) return before;
    if (!before->has_line || before->last) {
      if (::ftruncate(fd, *tail->line_at) != 0) {
        return zu::unexpected(io_error("cut the torn last line off audit log " + live.string(), errno));
      }
      return before;
    }
  }
  const std::string where = tail->line_at ? "from byte " + std::to_string(*tail->line_at)
                                          : "longer than " + std::to_string(kMaxTailWindow) + " bytes";
  return zu::unexpected(zu::Error("audit log " + live.string() + ": its last line (" + where +
                                  ") is not a row, so no row can follow it; look at that line, then remove it or "
                                  "move the file aside to start a new chain"));
}

// Temporary live files are ".<live name>.next-<pid>-<n>".
std::string temp_prefix(const fs::path& live) { return "." + live.filename().string() + ".next-"; }

fs::path next_live_temp(const fs::path& live) {
  static std::atomic<std::uint64_t> counter{0};
  return live.parent_path() /
         (temp_prefix(live) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
}

// Temporary files left by seals that were cut short. Only the holder of the
// live file's lock seals, so under that lock no other seal has one open.
void remove_orphan_temps(const fs::path& live) {
  const std::string prefix = temp_prefix(live);
  const fs::path dir = live.parent_path();
  std::error_code ec;
  std::vector<fs::path> orphans;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) orphans.push_back(it->path());
  }
  for (const auto& orphan : orphans) ::unlink(orphan.c_str());
}

// Seals the locked, full live file under the last row's seq and starts the
// next live file with `row`. The segment is a second name of the full file
// and the new file is renamed over the live path, so the path never goes
// missing. A segment name that is already this file is a seal cut short
// after the link, and is finished. Any failure before the rename undoes the
// segment name and leaves the log as it was.
zu::Expected<std::uint64_t, zu::Error> seal_and_write(int fd, const struct stat& held, const fs::path& live, Row row,
                                                      const Tail& tail, Durability durability) {
  const Row& last = *tail.last;
  const fs::path segment = sealed_path(live, last.seq);
  // A segment is a whole file: end its last row, and have it on the disk
  // before a file that continues its chain.
  if (tail.unterminated) {
    if (auto ended = zu::write_all(fd, "\n"); !ended) {
      return zu::unexpected(zu::Error("end the last row of " + live.string() + ": " + ended.error().message()));
    }
  }
  if (int err = sync_data(fd)) return zu::unexpected(io_error("sync audit log " + live.string(), err));
  if (::link(live.c_str(), segment.c_str()) != 0) {
    if (errno != EEXIST) {
      return zu::unexpected(io_error("seal audit log " + live.string() + " as " + segment.string(), errno));
    }
    struct stat there {};
    const bool ours = ::stat(segment.c_str(), &there) == 0 && same_inode(there, held);
    // A chain that restarted reuses numbers; its old segment is never replaced.
    if (!ours) return write_line(fd, std::move(row), last, false, durability);
  }
  // The sealed rows' new name is on the disk before the live name moves:
  // a power cut could otherwise keep the move alone and lose those rows.
  if (int err = sync_dir(live)) {
    ::unlink(segment.c_str());
    return zu::unexpected(io_error("sync the folder of audit log " + live.string(), err));
  }
  remove_orphan_temps(live);
  const fs::path temp = next_live_temp(live);
  const auto undo = [&](zu::Error error) {
    ::unlink(temp.c_str());
    ::unlink(segment.c_str());
    return zu::unexpected(std::move(error));
  };
  Fd next(::open(temp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode));
  if (next.get() < 0) return undo(io_error("create audit log " + temp.string(), errno));
  auto seq = write_line(next.get(), std::move(row), last, false, Durability::Synced);
  if (!seq) return undo(std::move(seq.error()));
  if (::rename(temp.c_str(), live.c_str()) != 0) {
    return undo(io_error("rename " + temp.string() + " to " + live.string(), errno));
  }
  // Sealed now; a folder that cannot be synced only fails a Synced append.
  if (int err = sync_dir(live); err && durability == Durability::Synced) {
    return zu::unexpected(io_error("sync the folder of audit log " + live.string(), err));
  }
  return seq;
}

// A seal cut short after the link leaves the live file also named as one
// of `segments`: a reader takes its rows once, as that segment.
bool also_a_segment(const struct stat& live, const std::vector<fs::path>& segments) {
  if (live.st_nlink < 2) return false;
  return std::any_of(segments.begin(), segments.end(), [&live](const fs::path& segment) {
    struct stat there {};
    return ::stat(segment.c_str(), &there) == 0 && same_inode(there, live);
  });
}

// The live file is also the segment its last row names: a seal was cut
// short after the link.
bool half_sealed(const fs::path& live, const struct stat& held, const Tail& tail) {
  if (held.st_nlink < 2 || !tail.last) return false;
  struct stat there {};
  return ::stat(sealed_path(live, tail.last->seq).c_str(), &there) == 0 && same_inode(there, held);
}

}  // namespace

fs::path path() {
  if (const char* file = std::getenv("ZU_AUDIT_FILE")) return fs::path(file);
  return zu_dir() / "audit" / "calls.jsonl";
}

std::uint64_t max_bytes() {
  const auto value = zu::env_var("ZU_AUDIT_MAX_BYTES");
  if (!value) return kDefaultMaxBytes;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultMaxBytes;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultMaxBytes;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (~std::uint64_t{0} - digit) / 10) return kDefaultMaxBytes;
    n = n * 10 + digit;
  }
  return n;
}

zu::Expected<std::uint64_t, zu::Error> append(Row row, Durability durability) {
  return append_at(path(), std::move(row), durability);
}

zu::Expected<std::uint64_t, zu::Error> append_at(const fs::path& live, Row row, Durability durability) {
  const std::uint64_t limit = max_bytes();
  if (live.has_parent_path()) {
    if (auto made = zu::create_dirs(live.parent_path(), kLogDirMode); !made) {
      return zu::unexpected(zu::Error("create " + live.parent_path().string() + ": " + made.error().message()));
    }
  }
  auto fd = open_locked(live, Access::Append);
  if (!fd) return zu::unexpected(std::move(fd.error()));
  struct stat held {};
  if (::fstat(fd->get(), &held) != 0) return zu::unexpected(io_error("stat audit log " + live.string(), errno));
  // A live file found open to others (restored from a copy, made by hand)
  // is closed to them before a row goes in.
  if (auto narrowed = zu::narrow_open_file(fd->get(), held.st_mode, kLogFileMode); !narrowed) {
    const int err = narrowed.error().os_code();
    return zu::unexpected(io_error("restrict audit log " + live.string() + " to its owner", err));
  }
  auto tail = usable_tail(fd->get(), live, held.st_size);
  if (!tail) return zu::unexpected(std::move(tail.error()));
  if (::fstat(fd->get(), &held) != 0) return zu::unexpected(io_error("stat audit log " + live.string(), errno));

  const bool full = static_cast<std::uint64_t>(held.st_size) >= limit;
  if (tail->last && (full || half_sealed(live, held, *tail))) {
    return seal_and_write(fd->get(), held, live, std::move(row), *tail, durability);
  }
  auto seq = write_line(fd->get(), std::move(row), tail->last, tail->unterminated, durability);
  // A new file's name must be on the disk too for its first row to be.
  if (seq && durability == Durability::Synced && held.st_size == 0) {
    if (int err = sync_dir(live)) return zu::unexpected(io_error("sync the folder of audit log " + live.string(), err));
  }
  return seq;
}

zu::Expected<std::uint64_t, zu::Error> write_row(int fd, Row row, const std::optional<Row>& last,
                                                 Durability durability) {
  return write_line(fd, std::move(row), last, false, durability);
}

std::string stem_of(const fs::path& live) {
  const fs::path name = live.filename();
  if (name.empty() || name == "." || name == "..") return "calls";
  std::string stem = name.stem().string();
  if (stem.empty() || !zu::is_valid_utf8(stem)) return "calls";
  return stem;
}

fs::path sealed_path(const fs::path& live, std::uint64_t n) {
  std::string number = std::to_string(n);
  if (number.size() < 12) number.insert(0, 12 - number.size(), '0');
  return live.parent_path() / (stem_of(live) + "." + number + ".jsonl");
}

std::vector<fs::path> segments(const fs::path& live) {
  const std::string prefix = stem_of(live) + ".";
  const fs::path dir = live.parent_path();
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!zu::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.size() != 12 + 6 || !rest.ends_with(".jsonl")) continue;
    if (!std::all_of(rest.begin(), rest.begin() + 12, [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.push_back(dir / name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

zu::Expected<std::string, zu::Error> read_chain(const fs::path& live, std::size_t max_bytes) {
  std::string out;
  const auto too_long = [&] {
    return zu::unexpected(zu::Error("audit chain of " + live.string() + " exceeds " + std::to_string(max_bytes) +
                                    " bytes; verify_chain checks it without reading it whole"));
  };
  const auto add = [&](const fs::path& file, bool may_be_missing) -> zu::Expected<void, zu::Error> {
    auto bytes = zu::read_file(file, max_bytes - out.size());
    if (!bytes) {
      if (may_be_missing && bytes.error().os_code() == ENOENT) return {};
      if (bytes.error().os_code() == EFBIG) return too_long();
      return zu::unexpected(zu::Error("read " + file.string() + ": " + bytes.error().message()));
    }
    const std::string_view text = zu::as_text(*bytes);
    if (!zu::is_valid_utf8(text)) {
      return zu::unexpected(zu::Error("read " + file.string() + ": stream did not contain valid UTF-8"));
    }
    out += text;
    return {};
  };
  const std::vector<fs::path> sealed = segments(live);
  for (const auto& segment : sealed) {
    if (auto added = add(segment, false); !added) return zu::unexpected(std::move(added.error()));
  }
  struct stat named {};
  if (::stat(live.c_str(), &named) == 0 && also_a_segment(named, sealed)) return out;
  if (auto added = add(live, true); !added) return zu::unexpected(std::move(added.error()));
  return out;
}

namespace {

// verify_chain reads this much of a file at a time.
constexpr std::size_t kReadPiece = 1024 * 1024;

// Feeds the file to the check; false once the check has stopped.
zu::Expected<bool, zu::Error> feed_file(int fd, const fs::path& file, ChainCheck& check, std::vector<char>& piece) {
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return zu::unexpected(io_error("read " + file.string(), errno));
    }
    if (n == 0) return true;
    if (!check.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return false;
  }
}

}  // namespace

zu::Expected<Verdict, zu::Error> verify_chain(const fs::path& live, const std::optional<Head>& head) {
  ChainCheck check(head, kMaxRowLine);
  std::vector<char> piece(kReadPiece);
  std::vector<fs::path> done;  // segments checked, ascending
  // The segments not checked yet. Segments never change, so they are read
  // without a lock; never through a link, as the live file.
  const auto check_new_segments = [&]() -> zu::Expected<bool, zu::Error> {
    for (const auto& segment : segments(live)) {
      if (std::binary_search(done.begin(), done.end(), segment)) continue;
      auto fd = open_regular(segment, "read " + segment.string(), O_RDONLY);
      if (!fd) return zu::unexpected(std::move(fd.error()));
      auto going = feed_file(fd->get(), segment, check, piece);
      if (!going || !*going) return going;
      done.insert(std::upper_bound(done.begin(), done.end(), segment), segment);
    }
    return true;
  };
  auto going = check_new_segments();
  if (!going) return zu::unexpected(std::move(going.error()));
  if (!*going) return check.finish();
  // Held, the live file cannot be sealed: the segments made since the
  // listing above come first, then the live file, whole rows only.
  auto fd = open_locked(live, Access::Read);
  if (!fd) return zu::unexpected(std::move(fd.error()));
  going = check_new_segments();
  if (!going) return zu::unexpected(std::move(going.error()));
  struct stat held {};
  if (fd->get() >= 0 && ::fstat(fd->get(), &held) != 0) {
    return zu::unexpected(io_error("stat audit log " + live.string(), errno));
  }
  if (*going && fd->get() >= 0 && !also_a_segment(held, done)) {
    going = feed_file(fd->get(), live, check, piece);
    if (!going) return zu::unexpected(std::move(going.error()));
  }
  return check.finish();
}

}  // namespace zu_gate::audit
