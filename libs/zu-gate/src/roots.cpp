#include "zu_gate/roots.hpp"

#include <sys/stat.h>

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
// unreadable or not UTF-8.
std::string side_file(std::string_view name) {
  auto bytes = zu::read_file(zu_wire::name::peers_file().parent_path() / name, kMaxRootsFile);
  if (!bytes) return {};
  std::string text(zu::as_text(*bytes));
  if (!zu::is_valid_utf8(text)) return {};
  return text;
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

std::optional<timespec> modified_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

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
  const std::string text = side_file("own-key");
  for (std::string_view line : zu::split_lines(text)) {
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

std::optional<Revocations::Set> parse_revocations(std::string_view text) {
  auto file = zu_json::from_text<RevocationFile>(text);
  if (!file) return std::nullopt;
  Revocations::Set set;
  for (const auto& record : file->records) set.emplace(record.issuer, record.nonce);
  return set;
}

Revocations::Revocations(std::filesystem::path path) : path_(std::move(path)), set_(std::make_shared<const Set>()) {}

void Revocations::refresh() {
  const auto now = modified_at(path_);
  if (!now) {
    if (!seen_) return;
    seen_.reset();  // gone since the last reload: the read below fails and empties the set
  } else {
    if (seen_ && same_time(*seen_, *now)) return;
    seen_ = now;
  }
  std::optional<Set> loaded;
  if (auto bytes = zu::read_file(path_, kMaxRevocationFile)) loaded = parse_revocations(zu::as_text(*bytes));
  set_ = std::make_shared<const Set>(loaded ? std::move(*loaded) : Set{});
}

bool Revocations::contains(const zu_cap::NodeId& issuer, std::uint64_t nonce) const {
  return set_->count({issuer, nonce}) != 0;
}

zu_cap::RevocationTest Revocations::test() const {
  return [set = set_](const zu_cap::NodeId& issuer, std::uint64_t nonce) { return set->count({issuer, nonce}) != 0; };
}

}  // namespace zu_gate
