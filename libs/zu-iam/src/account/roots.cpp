/*
 * Keeps the keys this machine accepts as account roots, each with an optional label and a validity
 * window, and copies those valid now into the node's plain roots file. Loading merges both files
 * into one map under the hex form of each key; the changing methods alter that map and write the
 * files from it. A change should start from load_for_update, whose lock stays with the loaded set.
 * The order of the two writes depends on the change: a new key reaches roots.json first, while a
 * key that stops being valid leaves the node's file first.
 */
#include "zu_iam/account/roots.hpp"


#include "zu/clock.hpp"
#include "zu/file_io.hpp"
#include "zu/file_lock.hpp"
#include "zu/text.hpp"
#include "zu_iam/account/roots_file.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::account {
namespace fs = std::filesystem;

namespace {

// Says how far a failed write got, because the callers word their message by whether the new
// content is already in place.
struct NodeFileFailure {
  zu::Error error;
  fs::path plain;
  bool replaced = false;  // it lists the new roots; only its folder's flush failed
};

// The node's file uses an exclusive end.
bool in_node_file(const RootEntry& entry, std::uint64_t now) {
  // With not_before 100 and not_after 200 a root is listed at 100 and at 199, but not at 200. A
  // not_after of 0 means no end.
  return entry.not_before <= now && (entry.not_after == 0 || now < entry.not_after);
}

// Rewrites the node's plain file in `data_dir` with the roots valid now.
zu::Expected<void, NodeFileFailure> write_node_file(const fs::path& data_dir, const Roots::Map& roots) {
  const std::uint64_t now = zu::unix_s();
  std::vector<roots_file::Root> lines;
  for (const auto& [hex, entry] : roots) {
    if (in_node_file(entry, now)) lines.push_back({hex, entry.label});
  }
  auto written = roots_file::write(data_dir, lines);
  if (written) return {};
  const fs::path plain = data_dir / roots_file::kFileName;
  // A failed flush of the folder comes after the rename: the file then
  // holds the new roots, which a crash could still undo.
  const std::string wanted = roots_file::render(lines);
  // Asking for one byte more than wanted keeps a longer file from matching by its beginning alone.
  const auto now_there = zu::read_file(plain, wanted.size() + 1);
  const bool replaced = now_there && zu::as_text(*now_there) == wanted;
  return zu::unexpected(NodeFileFailure{std::move(written).error(), plain, replaced});
}

}  // namespace

std::string RootEntry::to_json_pretty(const std::vector<RootEntry>& entries) { return zu_json::to_pretty(entries); }

// "/d/iam/roots.json" gives "/d". With another folder name, or with a bare "iam/roots.json", there
// is no data directory, and the set then has no plain file to keep in step.
std::optional<fs::path> Roots::node_data_dir(const fs::path& roots_json) {
  fs::path iam = roots_json.parent_path();
  if (iam.filename() != "iam" || !iam.has_parent_path()) return std::nullopt;
  return iam.parent_path();
}

zu::Expected<Roots, grant::GrantError> Roots::load(const fs::path& iam_dir) {
  const fs::path path = iam_dir / kRootsFileName;
  auto loaded = store::load_json<Roots>(path);
  if (!loaded) return zu::unexpected(std::move(loaded).error());
  Roots roots;
  roots.path_ = path;
  // Every use looks a root up by the member's name, the listing shows the
  // entry's key and the node's file gets the name: the two must agree.
  for (auto& [name, entry] : loaded->roots_) {
    const std::string hex = grant::hex32(entry.key);
    auto named = grant::parse_principal(name);
    if (!named || *named != entry.key) {
      return zu::unexpected(grant::GrantError::node("parsing " + path.string() + ": the entry under " +
                                                    zu::debug_quote(name) + " holds the key " + hex +
                                                    "; name each root by its own key"));
    }
    // Names spelled differently may parse to the same key, so a duplicate shows only once the
    // entries are put under the hex form.
    if (!roots.roots_.try_emplace(hex, std::move(entry)).second) {
      return zu::unexpected(
          grant::GrantError::node("parsing " + path.string() + ": the key " + hex + " is listed twice; keep one entry"));
    }
  }
  // Keys found only in the plain file join the set without label or bounds, so the next save does
  // not drop them. Where roots.json already has the key, try_emplace leaves that entry alone, so a
  // retired root keeps its end. Lines that are not a key are skipped.
  if (auto data_dir = node_data_dir(path)) {
    auto keys = roots_file::read_checked(*data_dir);
    if (!keys) {
      // The load still succeeds with the entries of roots.json. The error is kept for save(),
      // which refuses to write while it is set.
      roots.plain_file_error_ = zu::Error("the node's roots file " + (*data_dir / roots_file::kFileName).string() +
                                          " cannot be read (" + keys.error().message() + ")");
    }
    for (const auto& text : keys.value_or(std::vector<std::string>())) {
      auto key = grant::parse_principal(text);
      if (!key) continue;
      roots.roots_.try_emplace(grant::hex32(*key), RootEntry{*key, std::nullopt, 0, 0});
    }
  }
  return roots;
}

// The folder has to exist before a lock file can be made in it, and the lock has to be held before
// the load: another writer could otherwise change the files between this read and the save.
zu::Expected<Roots, grant::GrantError> Roots::load_for_update(const fs::path& iam_dir) {
  if (auto made = zu::create_dirs(iam_dir, zu::kSecretDirMode); !made) {
    return zu::unexpected(grant::GrantError::node("creating " + iam_dir.string() + ": " + made.error().message()));
  }
  const fs::path lock_path = iam_dir / kRootsLockFileName;
  auto held = store::lock_for_update(lock_path);
  if (!held) {
    return zu::unexpected(grant::GrantError::node("locking " + lock_path.string() + ": " + held.error().message()));
  }
  auto lock = std::make_shared<zu::FileLock>(std::move(*held));
  auto roots = load(iam_dir);
  if (!roots) return roots;
  roots->lock_ = std::move(lock);
  return roots;
}

// A set without a path lives in memory only and saves nothing. The check for an unreadable plain
// file comes before the first write, so that refusal leaves both files untouched.
zu::Expected<void, zu::Error> Roots::save() const {
  if (!path_) return {};
  if (plain_file_error_) {
    return zu::unexpected(zu::Error(plain_file_error_->message() +
                                    "; saving would replace it and drop the roots only it lists, so nothing was "
                                    "changed: make it readable or move it aside, then run the command again"));
  }
  if (auto saved = store::save_json(*path_, *this); !saved) return zu::unexpected(zu::Error(saved.error().display()));
  auto data_dir = node_data_dir(*path_);
  if (!data_dir) return {};
  // roots.json is already saved at this point, so the error reports both files; running the
  // command again writes both anew.
  if (auto written = write_node_file(*data_dir, roots_); !written) {
    auto& failed = written.error();
    const std::string state = failed.replaced
                                  ? " lists the new roots, but its folder could not be flushed to disk, so a crash "
                                    "could bring back the previous ones"
                                  : " was not rewritten and still lists the previous roots";
    return zu::unexpected(std::move(failed.error).context(path_->string() + " is saved, " +
                                                          (failed.replaced ? "and" : "but") +
                                                          " the node's roots file " + failed.plain.string() + state +
                                                          "; fix the cause and run the command again"));
  }
  return {};
}

// A known key gets its label and window replaced, and the limit on the number of roots applies
// only to new keys.
zu::Expected<void, zu::Error> Roots::add(const Key& key, std::optional<std::string> label, std::uint64_t not_before,
                                         std::uint64_t not_after) {
  // Equal bounds pass: 100 to 100 is accepted, 100 to 99 is not. An end of 0 means none and is not
  // compared.
  if (not_after != 0 && not_after < not_before) {
    return zu::unexpected(zu::Error("root not_after is before not_before (empty validity window)"));
  }
  if (label && !zu::is_one_line(*label)) {
    return zu::unexpected(zu::Error("root label " + zu::debug_quote(*label) +
                                    " holds a line break or another control character; give a label of one line"));
  }
  const std::string hex = grant::hex32(key);
  const bool known = roots_.contains(hex);
  if (!known && roots_.size() >= kMaxRoots) {
    return zu::unexpected(zu::Error("roots set is full (" + std::to_string(kMaxRoots) + ")"));
  }
  roots_[hex] = RootEntry{key, std::move(label), not_before, not_after};
  // A new key goes into roots.json first, so the node's file never lists
  // one roots.json lacks.
  if (known && !in_node_file(roots_[hex], zu::unix_s())) {
    if (auto taken = take_out_of_node_file(hex); !taken) return zu::unexpected(std::move(taken).error());
  }
  return save();
}

// Writes the plain file from the map, so the caller must already have erased the entry or changed
// its window; `hex` serves only the message. With an unreadable plain file it does nothing and
// leaves the refusal to save().
zu::Expected<void, zu::Error> Roots::take_out_of_node_file(const std::string& hex) const {
  const auto data_dir = path_ && !plain_file_error_ ? node_data_dir(*path_) : std::nullopt;
  if (!data_dir) return {};
  auto written = write_node_file(*data_dir, roots_);
  if (written) return {};
  auto& failed = written.error();
  const std::string state = failed.replaced ? " no longer lists the root " + hex +
                                                  ", but its folder could not be flushed to disk, and " +
                                                  path_->string() + " was not changed"
                                            : " could not be rewritten without the root " + hex +
                                                  ", so neither it nor " + path_->string() + " was changed";
  return zu::unexpected(std::move(failed.error).context("the node's roots file " + failed.plain.string() + state +
                                                        "; fix the cause and run the command again"));
}

// Returns false and writes nothing for an unknown key. If the save fails after the plain file was
// rewritten, roots.json still lists the root, so running the command again finds it and repeats
// both steps.
zu::Expected<bool, zu::Error> Roots::remove(const Key& key) {
  const std::string hex = grant::hex32(key);
  if (roots_.erase(hex) == 0) return false;
  if (auto taken = take_out_of_node_file(hex); !taken) return zu::unexpected(std::move(taken).error());
  if (auto saved = save(); !saved) return zu::unexpected(std::move(saved).error());
  return true;
}

// Keeps the entry but ends its validity at `at`, which must not be 0, since 0 stands for no end.
// With an end still to come the root stays in the plain file for now.
zu::Expected<bool, zu::Error> Roots::retire(const Key& key, std::uint64_t at) {
  const std::string hex = grant::hex32(key);
  auto it = roots_.find(hex);
  if (it == roots_.end()) return false;
  it->second.not_after = at;
  if (!in_node_file(it->second, zu::unix_s())) {
    if (auto taken = take_out_of_node_file(hex); !taken) return zu::unexpected(std::move(taken).error());
  }
  if (auto saved = save(); !saved) return zu::unexpected(std::move(saved).error());
  return true;
}

std::vector<RootEntry> Roots::list() const {
  std::vector<RootEntry> out;
  out.reserve(roots_.size());
  for (const auto& [hex, entry] : roots_) out.push_back(entry);
  return out;
}

// Null stands for an unknown key and for one outside its window alike. The pointer leads into this
// set and must not be used after the entry is removed or the set destroyed.
const RootEntry* Roots::accepts(const Key& key, std::uint64_t now) const {
  for (const auto& [hex, entry] : roots_) {
    if (entry.key == key && entry.valid_at(now)) return &entry;
  }
  return nullptr;
}

// Uses the same window test as accepts(), so for the same `now` both agree on a key.
std::vector<Key> Roots::keys_valid_at(std::uint64_t now) const {
  std::vector<Key> out;
  for (const auto& [hex, entry] : roots_) {
    if (entry.valid_at(now)) out.push_back(entry.key);
  }
  return out;
}

}  // namespace zu_iam::account
