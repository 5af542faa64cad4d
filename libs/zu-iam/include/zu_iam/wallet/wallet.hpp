#pragma once
// The wallet: the grant tokens this machine holds, each under an alias, in
// the TOML file "wallet.toml" of the data directory (beside "identity/", not
// inside "iam/"):
//
//   [entries.zu-net]
//   node_id = "<64 hex, as typed>"
//   cap = "<grant token, as given>"      # only when the entry holds one
//   orgs = ["a", "b"]                    # only when not empty
//   workspaces = ["w"]                   # only when not empty
//
// Entries are written in byte order of their aliases; aliases that are not
// bare TOML keys are quoted. Reading accepts any TOML document of that
// shape: "entries" may be missing, an entry may also be an array
// [node_id, cap, orgs, workspaces] cut short after node_id, other keys are
// ignored.
//
// The file holds bearer tokens: it is written 0600 in a 0700 folder. Writers
// (add, remove) hold an exclusive lock on "wallet.toml.lock" beside it from
// before they read until after they rename, so concurrent changes from
// several processes are applied one after another instead of the later
// rename silently dropping the earlier change.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/expected.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/grant/grant_error.hpp"

namespace zu_iam::wallet {

using grant::GrantError;

inline constexpr std::string_view kFileName = "wallet.toml";
inline constexpr std::string_view kLockFileName = "wallet.toml.lock";
inline constexpr std::size_t kMaxAliasBytes = 256;
inline constexpr std::size_t kMaxTokenBytes = 262'144;
inline constexpr std::size_t kMaxEntries = 10'000;
// Bounds checked before the TOML reader sees a text: its size, the parts of
// one dotted key or table name, and the nesting of arrays and tables.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;
inline constexpr std::size_t kMaxKeyParts = 32;
inline constexpr std::size_t kMaxNesting = 32;

struct WalletEntry {
  std::string node_id;             // as typed (add accepts 64 hex digits of either case)
  std::optional<std::string> cap;  // the token exactly as given; absent: no grant held
  std::vector<std::string> orgs;
  std::vector<std::string> workspaces;

  // The listing as JSON, pretty: {"<alias>": {"node_id", "cap"?, "orgs"?,
  // "workspaces"?}, ...} in alias order; "{}" when empty.
  static std::string to_json_pretty(const std::map<std::string, WalletEntry, std::less<>>& entries);

  bool operator==(const WalletEntry&) const = default;
};

// Ordered by the bytes of the alias; aliases compare exactly.
using Entries = std::map<std::string, WalletEntry, std::less<>>;

// A failure of the file steps; shown as "wallet io: {}" or "wallet parse: {}".
struct WalletError {
  enum class Kind { Io, Parse };
  Kind kind;
  std::string message;

  std::string display() const;
  GrantError to_grant_error() const { return GrantError::node(display()); }
};

// `folder`/wallet.toml.
std::filesystem::path wallet_path(const std::filesystem::path& folder);

// The entries of a TOML text, or the reader's message: "TOML parse error at
// line L, column C", the line with a caret under the column, then what is
// wrong ("missing field `node_id`", "invalid type: integer `5`, expected a
// string", the TOML syntax error, or a bound above passed).
zu::Expected<Entries, std::string> read_toml(std::string_view text);

// The TOML text of the entries. Fails for text that is not UTF-8, which
// TOML cannot hold, and for a text over kMaxFileBytes, which would not load.
zu::Expected<std::string, std::string> write_toml(const Entries& entries);

// The entries of the file at `path`; no file: none. Errors: Io "{path}:
// {system text}" (also for text that is not UTF-8), Parse "{path}: {reader}".
zu::Expected<Entries, WalletError> parse_toml(const std::filesystem::path& path);

// Encodes the entries and writes them to `path` atomically (0600, folder
// 0700 when created). Errors: Parse "serialize: {}", Io with the write's text.
zu::Expected<void, WalletError> to_toml(const Entries& entries, const std::filesystem::path& path);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_hex64(std::string_view text);

class Wallet {
 public:
  // A wallet with no file: never written.
  Wallet() = default;

  // Reads `folder`/wallet.toml, or the data directory's when `folder` is the
  // iam directory (last component "iam"). A missing file is an empty wallet;
  // nothing is created. A file found open to others is closed to them.
  // Errors are kind Node around the WalletError display.
  static zu::Expected<Wallet, GrantError> load(const std::filesystem::path& folder);

  // load() under the wallet's exclusive lock, held until this wallet is
  // destroyed. For commands that change the wallet. Waits at most 10 s for
  // another process that holds the lock (saying so on standard error).
  static zu::Expected<Wallet, GrantError> load_for_update(const std::filesystem::path& folder);

  // Writes every entry to the path it was loaded from; no path: nothing.
  zu::Expected<void, GrantError> save() const;

  const WalletEntry* get(std::string_view alias) const;
  // Every (alias, entry) in alias order.
  const Entries& aliases() const { return entries_; }
  // The entry's token; none when there is no such alias or it holds none.
  std::optional<std::string> cap_of(std::string_view alias) const;

  // Checks, in this order, each a BadPolicy: the alias blank after trimming,
  // the alias over 256 bytes, the node id not 64 hex digits, the token over
  // 262,144 bytes, the alias present, 10,000 entries present. Then the
  // token must decode within the checker's limits. Stores the alias, node
  // id, token and lists as given and saves. Before the save nothing changes.
  zu::Expected<void, GrantError> add(const grant::GrantChecker& checker, std::string_view alias,
                                     std::string_view node_id, std::string_view token,
                                     std::vector<std::string> orgs, std::vector<std::string> workspaces);

  // Whether the alias was there; saves only when it was.
  zu::Expected<bool, GrantError> remove(std::string_view alias);

  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  class Lock;

  std::optional<std::filesystem::path> path_;
  Entries entries_;
  std::shared_ptr<Lock> lock_;  // held by wallets loaded for update
};

}  // namespace zu_iam::wallet
