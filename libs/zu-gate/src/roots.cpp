#include "zu_gate/roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"
#include "zu_wire/name.hpp"

namespace zu_gate {
namespace {

// Services that trust only roots scoped to them, whatever own-key says.
constexpr std::string_view kAlwaysOwnKey[] = {"cell.install", "keys"};

std::string_view before_comment(std::string_view line) { return line.substr(0, line.find('#')); }

// A small text file beside the peers file; empty when missing, too large,
// unreadable or not UTF-8. A byte-order mark some editors write is dropped:
// it would join the first line's key and hide that root.
std::string side_file(std::string_view name) {
  auto bytes = zu::read_file(zu_wire::name::peers_file().parent_path() / name, kMaxRootsFile);
  if (!bytes) return {};
  const std::string_view text = zu::as_text(*bytes);
  if (!zu::is_valid_utf8(text)) return {};
  return std::string(zu::without_byte_order_mark(text));
}

bool scope_names(std::string_view scope, std::string_view service) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = scope.find(',', start);
    const std::string_view name =
        zu::trim_unicode(scope.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (name == service) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

struct RevocationRecord {
  zu_cap::NodeId issuer{};
  std::uint64_t nonce = 0;
};

constexpr auto json_form(zu_json::Tag<RevocationRecord>) {
  return zu_json::record<RevocationRecord>("Record", zu_json::field("issuer", &RevocationRecord::issuer),
                                           zu_json::field("nonce", &RevocationRecord::nonce));
}

struct RevocationFile {
  std::vector<RevocationRecord> records;
};

constexpr auto json_form(zu_json::Tag<RevocationFile>) {
  return zu_json::record<RevocationFile>("RevocationFile", zu_json::field("records", &RevocationFile::records));
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_file(const Revocations::Stamp& a, const Revocations::Stamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
         same_time(a.changed, b.changed);
}

// The file's stamp; `regular`, when given, says whether it is a regular file.
std::optional<Revocations::Stamp> stamp_of(int fd, bool* regular = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (regular != nullptr) *regular = S_ISREG(st.st_mode);
  return Revocations::Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// File times come from a clock that moves in ticks: a rewrite within the
// tick of the last change keeps every time. Once the coarse clock has passed
// the change time, any later write gets a later one.
bool times_can_tell_a_rewrite(const Revocations::Stamp& stamp) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  const timespec& changed = stamp.changed;
  return changed.tv_sec < now.tv_sec || (changed.tv_sec == now.tv_sec && changed.tv_nsec < now.tv_nsec);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file, or the errno of the failed read (EFBIG when over `max`).
zu::Expected<std::string, int> read_all(int fd, std::size_t max) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zu::unexpected(errno);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max) return zu::unexpected(EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<RootKey> key_from_text(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  RootKey key{};
  if (!zu::hex_decode_into(text, key)) return std::nullopt;
  return key;
}

bool own_key_only(std::string_view service) {
  for (std::string_view always : kAlwaysOwnKey) {
    if (service == always) return true;
  }
  // The file narrows trust: one that is there but does not read as text
  // narrows every service, or a damaged file would widen what each trusts.
  const std::filesystem::path path = zu_wire::name::peers_file().parent_path() / "own-key";
  auto bytes = zu::read_file(path, kMaxRootsFile);
  if (!bytes) return !zu::no_file_at(bytes.error().os_code(), path);
  const std::string text(zu::as_text(*bytes));
  if (!zu::is_valid_utf8(text)) return true;
  // A byte-order mark some editors write would otherwise join the first
  // name and leave that service trusting the mesh.
  for (std::string_view line : zu::split_lines(zu::without_byte_order_mark(text))) {
    if (zu::trim_unicode(before_comment(line)) == service) return true;
  }
  return false;
}

std::vector<RootKey> roots_from(std::optional<std::string_view> service) {
  const bool own_only = service && own_key_only(*service);
  const std::string text = side_file("roots");
  std::vector<RootKey> out;
  if (!own_only) {
    for (const auto& peer : zu_wire::name::mesh_peer_ids(zu_wire::name::PeerReading::Full)) {
      if (!peer.node) continue;
      if (auto key = key_from_text(*peer.node)) out.push_back(*key);
    }
  }
  for (std::string_view line : zu::split_lines(text)) {
    const auto entry = zu::split_unicode_words(before_comment(line));
    if (entry.empty()) continue;
    const auto key = key_from_text(entry[0]);
    if (!key) continue;
    const bool take = entry.size() > 1 ? service && scope_names(entry[1], *service) : !own_only;
    if (take) out.push_back(*key);
  }
  return out;
}

std::vector<RootKey> mesh_roots() { return roots_from(std::nullopt); }

std::vector<RootKey> mesh_roots_for(std::string_view service) { return roots_from(service); }

std::vector<RootKey> plain_roots() {
  std::vector<RootKey> out;
  for (const auto& peer : zu_wire::name::mesh_peer_ids(zu_wire::name::PeerReading::Strict)) {
    if (!peer.node) continue;
    if (auto key = key_from_text(*peer.node)) out.push_back(*key);
  }
  const std::string text = side_file("roots");
  for (std::string_view line : zu::split_lines(text)) {
    if (auto key = key_from_text(zu::trim_unicode(before_comment(line)))) out.push_back(*key);
  }
  return out;
}

zu::Expected<Revocations::Set, std::string> parse_revocations(std::string_view text) {
  auto file = zu_json::from_text<RevocationFile>(text);
  if (!file) return zu::unexpected(file.error().to_string());
  Revocations::Set set;
  for (const auto& record : file->records) set.emplace(record.issuer, record.nonce);
  return set;
}

Revocations::Revocations(std::filesystem::path path) : path_(std::move(path)), set_(std::make_shared<const Set>()) {}

zu::Error Revocations::keeping(std::string problem) const {
  return zu::Error("revocation file " + path_.string() + ": " + problem + "; the " + std::to_string(set_->size()) +
                   " revocations read before stay in force until it is mended");
}

zu::Expected<Revocations::Refresh, zu::Error> Revocations::refresh() {
  // Without waiting: a FIFO under the name would block a plain open until a
  // writer came.
  const Fd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    // A link to nothing is a list that cannot be read, not one never written.
    const bool missing = zu::no_file_at(err, path_);
    if (missing && !loaded_) return Refresh::Unchanged;
    seen_.reset();  // whatever appears next is read
    if (missing) return zu::unexpected(keeping("missing (write {\"records\":[]} to clear the list)"));
    return zu::unexpected(keeping("cannot be opened: " + zu::os_error_text(err)));
  }
  bool regular = false;
  const auto before = stamp_of(fd.get(), &regular);
  if (!before) return zu::unexpected(keeping("cannot be read: " + zu::os_error_text(errno)));
  if (!regular) return zu::unexpected(keeping("cannot be read: not a regular file"));
  if (seen_ && same_file(*seen_, *before)) return Refresh::Unchanged;

  auto text = read_all(fd.get(), kMaxRevocationFile);
  if (!text) {
    if (text.error() == EFBIG) {
      return zu::unexpected(keeping("larger than " + std::to_string(kMaxRevocationFile) + " bytes"));
    }
    return zu::unexpected(keeping("cannot be read: " + zu::os_error_text(text.error())));
  }
  auto set = parse_revocations(*text);
  if (!set) return zu::unexpected(keeping("not a revocation list: " + set.error()));
  set_ = std::make_shared<const Set>(std::move(*set));
  loaded_ = true;

  // Marked seen only when nothing changed while it was read and a later
  // rewrite will show in the times; otherwise the next call reads it again.
  const auto after = stamp_of(fd.get());
  const bool settled = after && same_file(*before, *after) && times_can_tell_a_rewrite(*after);
  seen_ = settled ? before : std::nullopt;
  return Refresh::Reloaded;
}

bool Revocations::contains(const zu_cap::NodeId& issuer, std::uint64_t nonce) const {
  return set_->count({issuer, nonce}) != 0;
}

zu_cap::RevocationTest Revocations::test() const {
  return [set = set_](const zu_cap::NodeId& issuer, std::uint64_t nonce) { return set->count({issuer, nonce}) != 0; };
}

}  // namespace zu_gate
