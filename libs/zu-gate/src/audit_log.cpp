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
// Log files hold nothing secret: the user's umask decides.
constexpr mode_t kLogFileMode = 0666;
// An appender holds the lock for one read of the tail and one write; one
// that waits longer than this is facing a stuck process, not a busy log.
constexpr std::chrono::seconds kLockWait{10};

zu::Error io_error(const std::string& what, int err) { return zu::Error(what + ": " + zu::os_error_text(err)); }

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

// The live file opened and exclusively locked, and still the file at the
// path: a file sealed while this appender waited is let go and the path
// opened again.
zu::Expected<zu::FileLock, zu::Error> open_locked(const fs::path& live) {
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    zu::UniqueFd file(::open(live.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode));
    if (!file) return zu::unexpected(io_error("open audit log " + live.string(), errno));
    auto fd = zu::FileLock::lock(std::move(file), live, kLockWait);
    if (!fd) return zu::unexpected(zu::Error("lock audit log " + live.string() + ": " + fd.error().message()));
    struct stat held {};
    struct stat named {};
    if (::fstat(fd->fd(), &held) != 0) return zu::unexpected(io_error("stat audit log " + live.string(), errno));
    if (::stat(live.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
  }
  return zu::unexpected(zu::Error("audit log " + live.string() + " was replaced " + std::to_string(kMaxReopen) +
                                  " times while waiting for its lock"));
}

struct Tail {
  std::optional<Row> last;    // none when the last line is missing, not UTF-8, not a row or too long
  bool unterminated = false;  // the file ends inside a line (a write cut short)
};

// Fills the chain fields and writes the row's line in one write; after an
// unterminated line, a line feed first, so the row is not glued to it.
zu::Expected<std::uint64_t, zu::Error> write_line(int fd, Row row, const std::optional<Row>& last, bool feed_first) {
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
  if (auto written = zu::write_all(fd, line); !written) {
    return zu::unexpected(zu::Error("write audit row: " + written.error().message()));
  }
  return row.seq;
}

// The file's last row and whether it ends without a line feed.
zu::Expected<Tail, zu::Error> read_tail(int fd, const fs::path& live) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return zu::unexpected(io_error("stat audit log " + live.string(), errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  Tail out;
  zu::Bytes tail;
  std::string_view line;
  for (std::size_t window = kFirstWindow;; window *= 4) {
    const std::size_t n = std::min(window, size);
    tail.resize(n);
    if (int err = read_at(fd, tail, static_cast<off_t>(size - n))) {
      return zu::unexpected(io_error("read audit log " + live.string(), err));
    }
    std::string_view seen = zu::as_text(tail);
    if (window == kFirstWindow) out.unterminated = !seen.empty() && !seen.ends_with('\n');
    while (seen.ends_with('\n')) seen.remove_suffix(1);
    if (const auto feed = seen.rfind('\n'); feed != std::string_view::npos) {
      line = seen.substr(feed + 1);
      break;
    }
    if (n == size) {
      line = seen;
      break;
    }
    if (window >= kMaxTailWindow) return out;
  }
  if (line.empty() || !zu::is_valid_utf8(line)) return out;
  if (auto row = row_from_json(line)) out.last = std::move(*row);
  return out;
}

// A name for the next live file while its first row is written.
fs::path next_live_temp(const fs::path& live) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = "." + live.filename().string() + ".next-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  return live.parent_path() / name;
}

// Seals the locked, full live file under the last row's seq and starts the
// next live file with `row`. The segment is a second name of the full file
// and the new file is renamed over the live path, so the path never goes
// missing; any failure undoes the segment name and leaves the log as it was.
zu::Expected<std::uint64_t, zu::Error> seal_and_write(int fd, const fs::path& live, Row row, const Row& last,
                                                      bool feed_first) {
  const fs::path segment = sealed_path(live, last.seq);
  if (::link(live.c_str(), segment.c_str()) != 0) {
    // A chain that restarted reuses numbers; its old segment is never replaced.
    if (errno == EEXIST) return write_line(fd, std::move(row), last, feed_first);
    return zu::unexpected(io_error("seal audit log " + live.string() + " as " + segment.string(), errno));
  }
  const fs::path temp = next_live_temp(live);
  const auto undo = [&](zu::Error error) {
    ::unlink(temp.c_str());
    ::unlink(segment.c_str());
    return zu::unexpected(std::move(error));
  };
  zu::UniqueFd next(::open(temp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode));
  if (!next) return undo(io_error("create audit log " + temp.string(), errno));
  auto seq = write_line(next.get(), std::move(row), last, false);
  if (!seq) return undo(std::move(seq.error()));
  if (::rename(temp.c_str(), live.c_str()) != 0) {
    return undo(io_error("rename " + temp.string() + " to " + live.string(), errno));
  }
  return seq;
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

zu::Expected<std::uint64_t, zu::Error> append(Row row) { return append_at(path(), std::move(row)); }

zu::Expected<std::uint64_t, zu::Error> append_at(const fs::path& live, Row row) {
  const std::uint64_t limit = max_bytes();
  if (live.has_parent_path()) {
    if (auto made = zu::create_dirs(live.parent_path()); !made) {
      return zu::unexpected(zu::Error("create " + live.parent_path().string() + ": " + made.error().message()));
    }
  }
  auto fd = open_locked(live);
  if (!fd) return zu::unexpected(std::move(fd.error()));
  auto tail = read_tail(fd->fd(), live);
  if (!tail) return zu::unexpected(std::move(tail.error()));
  struct stat st {};
  if (::fstat(fd->fd(), &st) != 0) return zu::unexpected(io_error("stat audit log " + live.string(), errno));
  const bool in_place = static_cast<std::uint64_t>(st.st_size) < limit || !tail->last;
  auto seq = in_place ? write_line(fd->fd(), std::move(row), tail->last, tail->unterminated)
                      : seal_and_write(fd->fd(), live, std::move(row), *tail->last, tail->unterminated);
  return seq;  // dropping the lock closes the file, which releases it
}

zu::Expected<std::uint64_t, zu::Error> write_row(int fd, Row row, const std::optional<Row>& last) {
  return write_line(fd, std::move(row), last, false);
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
    return zu::unexpected(
        zu::Error("audit chain of " + live.string() + " exceeds " + std::to_string(max_bytes) + " bytes"));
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
  for (const auto& segment : segments(live)) {
    if (auto added = add(segment, false); !added) return zu::unexpected(std::move(added.error()));
  }
  if (auto added = add(live, true); !added) return zu::unexpected(std::move(added.error()));
  return out;
}

}  // namespace zu_gate::audit
