/*
 * Keeps a file of named entries, each a node id with an optional capability token and lists of
 * orgs and workspaces. Loading finds the file from the folder, parses it through read_toml and
 * closes it to other users; add and remove change the map in memory and then write the whole of it
 * back through to_toml. An updater holds a separate lock file from before the read until the
 * wallet is dropped, so two updaters cannot overwrite each other's changes. Failures start as
 * WalletError and leave the Wallet methods as GrantError.
 */
#include "zu_iam/wallet/wallet.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "zu/file_io.hpp"
#include "zu/file_lock.hpp"
#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_iam/wallet/atomic_write.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::wallet {
namespace fs = std::filesystem;

// node_id is the one field that must be present. The omissions mirror write_toml, which also
// leaves out an absent cap and empty lists.
constexpr auto json_form(zu_json::Tag<WalletEntry>) {
  using E = WalletEntry;
  return zu_json::record<E>("WalletEntry", zu_json::field("node_id", &E::node_id),
                            zu_json::field("cap", &E::cap).with_default().omit_if_absent(),
                            zu_json::field("orgs", &E::orgs).with_default().omit_if_empty(),
                            zu_json::field("workspaces", &E::workspaces).with_default().omit_if_empty());
}

std::string WalletEntry::to_json_pretty(const Entries& entries) { return zu_json::to_pretty(entries); }

std::string WalletError::display() const {
  return (kind == Kind::Io ? "wallet io: " : "wallet parse: ") + message;
}

// The exclusive lock of one wallet file, held as long as the wallet loaded
// for update (and its copies) lives.
class Wallet::Lock {
 public:
  explicit Lock(zu::FileLock held) : held_(std::move(held)) {}

 private:
  zu::FileLock held_;
};

namespace {

// Lets callers pass either the data folder or the iam folder inside it: "x/iam" and "x/iam/" both
// give "x", while "x/data" comes back unchanged. A bare "iam" is kept too, since it has no parent
// to return.
fs::path wallet_folder(const fs::path& folder) {
  fs::path trimmed = folder;
  if (!trimmed.has_filename() && trimmed.has_parent_path()) trimmed = trimmed.parent_path();  // "x/iam/"
  if (trimmed.filename() == "iam" && trimmed.has_parent_path()) return trimmed.parent_path();
  return folder;
}

// The parent folder is made first, with the mode for secret folders, because on first use there is
// nowhere yet to put the lock file.
zu::Expected<zu::FileLock, WalletError> lock_file(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto made = zu::create_dirs(path.parent_path(), zu::kSecretDirMode); !made) {
      return zu::unexpected(WalletError{WalletError::Kind::Io, "mkdir " + path.parent_path().string() + ": " +
                                                                   made.error().message()});
    }
  }
  auto lock = store::lock_for_update(path);
  if (!lock) {
    return zu::unexpected(
        WalletError{WalletError::Kind::Io, "locking " + path.string() + ": " + lock.error().message()});
  }
  return std::move(*lock);
}

}  // namespace

fs::path wallet_path(const fs::path& folder) { return folder / kFileName; }

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), zu::is_hex_digit);
}

// A missing file reads as an empty wallet, so first use needs no setup step. Every other failure
// is an error, because a later save from a wrongly empty map would replace entries that do exist.
zu::Expected<Entries, WalletError> parse_toml(const fs::path& path) {
  auto bytes = zu::read_file(path, kMaxFileBytes);
  if (!bytes) {
    if (zu::no_file_at(bytes.error().os_code(), path)) return Entries{};
    // ENOENT that gets past no_file_at means something is at the path but its target is missing.
    // Treating that as an empty wallet would hide a broken link from the user.
    if (bytes.error().os_code() == ENOENT) {
      return zu::unexpected(
          WalletError{WalletError::Kind::Io, path.string() + ": " + std::string(zu::kDanglingLinkText)});
    }
    // Too large counts as Parse, unlike the other read failures, so its message starts with
    // "wallet parse: " and names the limit.
    if (bytes.error().os_code() == EFBIG) {
      return zu::unexpected(WalletError{WalletError::Kind::Parse, path.string() + ": the file is over the " +
                                                                      std::to_string(kMaxFileBytes) + "-byte limit"});
    }
    return zu::unexpected(WalletError{WalletError::Kind::Io, path.string() + ": " + bytes.error().message()});
  }
  const std::string_view text = zu::as_text(*bytes);
  if (!zu::is_valid_utf8(text)) {
    return zu::unexpected(WalletError{WalletError::Kind::Io, path.string() + ": stream did not contain valid UTF-8"});
  }
  auto entries = read_toml(text);
  if (!entries) return zu::unexpected(WalletError{WalletError::Kind::Parse, path.string() + ": " + entries.error()});
  return std::move(*entries);
}

// The full text is built before the file is touched, so entries that cannot be written (bad UTF-8,
// or too large in total) leave the old file as it was.
zu::Expected<void, WalletError> to_toml(const Entries& entries, const fs::path& path) {
  auto text = write_toml(entries);
  if (!text) return zu::unexpected(WalletError{WalletError::Kind::Parse, "serialize: " + text.error()});
  if (auto written = write_atomic(path, zu::as_bytes(*text)); !written) {
    // Only the folder's flush failed when the new text is in place: the
    // change is made, and a crash could still undo it.
    const auto now_there = zu::read_file(path, text->size() + 1);
    // Reading at most one byte beyond the text is enough to decide: a longer file either fails to
    // read or compares unequal.
    if (now_there && zu::as_text(*now_there) == *text) {
      return zu::unexpected(WalletError{WalletError::Kind::Io,
                                        path.string() +
                                            " holds the change, but its folder could not be flushed to disk, so a "
                                            "crash could undo it: " +
                                            written.error().message()});
    }
    return zu::unexpected(WalletError{WalletError::Kind::Io, written.error().message()});
  }
  return {};
}

// Takes no lock and leaves lock_ empty; a caller that means to change the wallet goes through
// load_for_update.
zu::Expected<Wallet, GrantError> Wallet::load(const fs::path& folder) {
  const fs::path path = wallet_path(wallet_folder(folder));
  auto entries = parse_toml(path);
  if (!entries) return zu::unexpected(entries.error().to_grant_error());
  // One found open to others (restored from a copy, written by another tool)
  // holds grant tokens: it is closed to them now, not only at the next
  // change. On a read-only mount nobody can.
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is not a regular file here and skips this
  // step, as does a missing file, which was already read as empty.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto closed = zu::close_to_others(path); !closed && closed.error().os_code() != EROFS) {
      return zu::unexpected(WalletError{WalletError::Kind::Io, path.string() +
                                                                   " is open to other users and could not be closed "
                                                                   "to them: " +
                                                                   closed.error().message()}
                                .to_grant_error());
    }
  }
  Wallet wallet;
  wallet.path_ = path;
  wallet.entries_ = std::move(*entries);
  return wallet;
}

// The lock must come before the read. Read first, and another updater could save in between, whose
// change this one's save would then overwrite.
zu::Expected<Wallet, GrantError> Wallet::load_for_update(const fs::path& folder) {
  const fs::path dir = wallet_folder(folder);
  auto held = lock_file(dir / kLockFileName);
  if (!held) return zu::unexpected(held.error().to_grant_error());
  auto lock = std::make_shared<Lock>(std::move(*held));
  auto wallet = load(dir);
  // On failure the local pointer is the lock's only owner, so returning here releases it.
  if (!wallet) return wallet;
  wallet->lock_ = std::move(lock);
  return wallet;
}

zu::Expected<void, GrantError> Wallet::save() const {
  // A wallet without a path lives in memory only; saving it succeeds and writes nothing, so add
  // and remove work on it as well.
  if (!path_) return {};
  if (auto saved = to_toml(entries_, *path_); !saved) return zu::unexpected(saved.error().to_grant_error());
  return {};
}

// The pointer leads into the map: it is null for an unknown alias and goes stale once that entry
// is removed or the wallet is destroyed.
const WalletEntry* Wallet::get(std::string_view alias) const {
  auto it = entries_.find(alias);
  return it == entries_.end() ? nullptr : &it->second;
}

// An unknown alias and an entry without a cap both give nullopt; get tells them apart.
std::optional<std::string> Wallet::cap_of(std::string_view alias) const {
  const WalletEntry* entry = get(alias);
  if (entry == nullptr) return std::nullopt;
  return entry->cap;
}

// All checks run before the map changes, and the token's length is bounded before it is decoded.
zu::Expected<void, GrantError> Wallet::add(const grant::GrantChecker& checker, std::string_view alias,
                                           std::string_view node_id, std::string_view token,
                                           std::vector<std::string> orgs, std::vector<std::string> workspaces) {
  // Trimming serves only the test: an alias of spaces is refused, but " a " passes and is stored
  // with its spaces.
  if (zu::trim_unicode(alias).empty()) return zu::unexpected(GrantError::bad_policy("wallet alias must not be empty"));
  if (alias.size() > kMaxAliasBytes) {
    return zu::unexpected(GrantError::bad_policy("wallet alias exceeds " + std::to_string(kMaxAliasBytes) + " bytes"));
  }
  if (!is_hex64(node_id)) return zu::unexpected(GrantError::bad_policy("node_id must be 64 hex chars"));
  if (token.size() > kMaxTokenBytes) {
    return zu::unexpected(
        GrantError::bad_policy("token exceeds the " + std::to_string(kMaxTokenBytes) + "-byte wallet limit"));
  }
  if (entries_.contains(alias)) {
    return zu::unexpected(GrantError::bad_policy("wallet already has '" + std::string(alias) +
                                                 "' (remove it first to replace)"));
  }
  // One entry is about to be added, so a wallet already at the limit refuses while one just below
  // it can still be filled.
  if (entries_.size() >= kMaxEntries) {
    return zu::unexpected(GrantError::bad_policy("wallet is full (" + std::to_string(kMaxEntries) + " entries)"));
  }
  // The decoded result is dropped: this only proves that the token reads. The entry stores the
  // token text as it was given.
  if (auto decoded = grant::normalize_token(checker, token); !decoded) {
    return zu::unexpected(std::move(decoded).error());
  }
  entries_.emplace(std::string(alias),
                   WalletEntry{std::string(node_id), std::string(token), std::move(orgs), std::move(workspaces)});
  return save();
}

// False means the alias was not there and nothing was written; true comes only after the file is
// saved.
zu::Expected<bool, GrantError> Wallet::remove(std::string_view alias) {
  auto it = entries_.find(alias);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  if (auto saved = save(); !saved) return zu::unexpected(std::move(saved).error());
  return true;
}

}  // namespace zu_iam::wallet
