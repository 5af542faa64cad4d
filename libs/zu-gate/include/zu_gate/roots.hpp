#pragma once
// Accepted trust roots and the revocation list: the two inputs a chain check
// (zu_cap::authorize) takes from the machine it runs on. The roots readers
// report no error: missing, unreadable or malformed input gives fewer roots,
// and a bad line never stops the rest. The revocation list is stricter: a
// file it cannot use never un-revokes anything (see Revocations::refresh).
//
// Files beside the peers file (zu_wire::name::peers_file):
//
//   roots     one entry per line, "#" starts a comment:
//               <64 hex digits> [service,service,...]   # further words ignored
//             An entry with a scope is a root for the named services only.
//   own-key   one service name per line, "#" starts a comment. A service
//             named here (and always "cell.install" and "keys") trusts only
//             roots scoped to it: neither the mesh peers nor unscoped lines.
//
// Revocation file (JSON; other keys ignored):
//   {"records":[{"issuer":[32 integers 0..255],"nonce":<u64>}, ...]}

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_cap/authorize.hpp"
#include "zu_cap/capability.hpp"

namespace zu_gate {

using RootKey = std::array<std::uint8_t, 32>;

// Larger roots, own-key and revocation files are treated as unreadable.
inline constexpr std::size_t kMaxRootsFile = 1024 * 1024;
inline constexpr std::size_t kMaxRevocationFile = 16 * 1024 * 1024;

// Exactly 64 hexadecimal digits (either case) as the 32 bytes they spell.
std::optional<RootKey> key_from_text(std::string_view text);

// The roots `service` accepts, in order and with duplicates: the mesh peers'
// node ids that are keys (unless own-key-only), then the `roots` lines whose
// first word is a key, scoped lines only for a service they name.
std::vector<RootKey> roots_from(std::optional<std::string_view> service);
// roots_from without a service: peers and unscoped lines.
std::vector<RootKey> mesh_roots();
std::vector<RootKey> mesh_roots_for(std::string_view service);

// True for "cell.install", "keys" and every service the own-key file names;
// for every service when the file is there (a link to nothing too) but does
// not read as text.
bool own_key_only(std::string_view service);

// The plainer reading without services: peers read strictly (an IP address
// first), then every `roots` line whose text before "#", trimmed, is one key
// as a whole. Lines with a scope are therefore skipped.
std::vector<RootKey> plain_roots();

// Revoked links (issuer, nonce), reloaded from a JSON file when it has
// changed. Not safe for concurrent refresh: one owner refreshes; test()
// snapshots may be used from any thread.
class Revocations {
 public:
  using Entry = std::pair<zu_cap::NodeId, std::uint64_t>;
  using Set = std::set<Entry>;

  enum class Refresh { Unchanged, Reloaded };

  // Starts empty with nothing seen; nothing is read until refresh().
  explicit Revocations(std::filesystem::path path);

  // Rereads the file when it differs from the one last loaded: another
  // inode or device, size, modification or change time (nanoseconds). A
  // file changed too recently for its times to tell a later rewrite apart
  // is read again at the next call.
  //
  // The set is replaced only by a file that was read and parsed whole. A
  // file that cannot be read or parsed, or that has gone after a load,
  // keeps the last good set and gives an error saying so, at every call
  // until it is mended: an empty set would un-revoke every grant. To clear
  // the list, write {"records":[]}. A file that has never been there is
  // no error: nothing was ever revoked. A link to a missing file is there.
  zu::Expected<Refresh, zu::Error> refresh();

  bool contains(const zu_cap::NodeId& issuer, std::uint64_t nonce) const;
  std::size_t size() const { return set_->size(); }
  const std::filesystem::path& path() const { return path_; }

  // Membership in the set as it stands now, for zu_cap::authorize; later
  // refreshes do not change what the returned test answers.
  zu_cap::RevocationTest test() const;

  // What tells one version of the file from another.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
  };

 private:
  zu::Error keeping(std::string problem) const;

  std::filesystem::path path_;
  std::shared_ptr<const Set> set_;
  std::optional<Stamp> seen_;  // of the file the set came from, once its times can be trusted
  bool loaded_ = false;        // a file has been loaded at least once
};

// The records of a revocation file's text, duplicates collapsed, or the
// reader's message when it is not such a file.
zu::Expected<Revocations::Set, std::string> parse_revocations(std::string_view text);

}  // namespace zu_gate
