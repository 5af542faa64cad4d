#pragma once
// The accepted roots: keys whose capability chains this node trusts as roots,
// each with an optional label and a validity window. Kept in iam/roots.json
// and mirrored, on every save, into the plain-text `roots` file of the data
// directory that the local node loads.
//
//   {
//     "roots": {
//       "<64 hex>": {"key": "<64 hex>", "label": "ops", "not_before": 0, "not_after": 0}
//     }
//   }
//
// Keys of the plain-text file that roots.json lacks are taken over on load
// (open-ended, unlabelled): the node trusts every key its file lists, so the
// set shown here is never smaller than the node's.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_json/form.hpp"

namespace zu {
class FileLock;
}  // namespace zu

namespace zu_iam::account {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxRoots = 1024;

struct RootEntry {
  Key key{};
  std::optional<std::string> label;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;  // 0 = no end

  // Both bounds inclusive.
  bool valid_at(std::uint64_t now) const { return not_before <= now && (not_after == 0 || now <= not_after); }

  // The entries as one pretty JSON array ("[]" when there are none).
  static std::string to_json_pretty(const std::vector<RootEntry>& entries);

  friend bool operator==(const RootEntry&, const RootEntry&) = default;
};

// A node id as text: trimmed, either case, exactly 32 bytes; refused with the
// principal parser's messages.
struct PrincipalCodec {
  template <class Src>
  static bool read(Src& src, Key& out);
  template <class Sink>
  static void write(Sink& w, const Key& v);
};

constexpr auto json_form(zu_json::Tag<RootEntry>) {
  using E = RootEntry;
  return zu_json::record<E>("RootEntry", zu_json::field("key", &E::key).with_codec(PrincipalCodec{}),
                            zu_json::field("label", &E::label).with_default().omit_if_absent(),
                            zu_json::field("not_before", &E::not_before).with_default(),
                            zu_json::field("not_after", &E::not_after).with_default());
}

class Roots {
 public:
  using Map = std::map<std::string, RootEntry>;  // lower-case hex key -> entry

  // roots.json of the iam directory, merged with the keys of the node's
  // plain-text file; a missing file is an empty set. A member not named by
  // its entry's own key (either case), or a key listed twice, is an error.
  // A plain file that is there but cannot be read adds nothing and is kept
  // as plain_file_error(): such a set is not saved.
  static zu::Expected<Roots, grant::GrantError> load(const std::filesystem::path& iam_dir);
  // The same, holding the set's lock (roots.json.lock) as long as the
  // result (or a copy) lives: a command that changes the set opens it so,
  // or another command's change made meanwhile is lost.
  static zu::Expected<Roots, grant::GrantError> load_for_update(const std::filesystem::path& iam_dir);

  // Writes roots.json, then the node's plain-text file with the roots valid
  // now. Errors carry the store's text; a failed rewrite of the plain file
  // is an error too, after roots.json has been saved. Refused, with nothing
  // written, while the plain file could not be read: the rewrite would drop
  // the keys only it lists.
  zu::Expected<void, zu::Error> save() const;

  // Every change saves at once. A label must be one line
  // (zu::is_one_line). After a failed rewrite of the plain file,
  // running the change again repairs it: the key the plain file still
  // lists is taken over on load and changed again. A change that takes a
  // key out of the plain file rewrites that file first: loading takes back
  // every key it lists, so one left there after roots.json was saved (a
  // failed rewrite, a crash in between) would be trusted by the node, and
  // after a removal come back here with no window and no label.
  zu::Expected<void, zu::Error> add(const Key& key, std::optional<std::string> label, std::uint64_t not_before,
                                    std::uint64_t not_after);
  zu::Expected<bool, zu::Error> remove(const Key& key);
  zu::Expected<bool, zu::Error> retire(const Key& key, std::uint64_t at);

  std::vector<RootEntry> list() const;
  const RootEntry* accepts(const Key& key, std::uint64_t now) const;
  // The entries' own keys of the roots valid at `now`, in map order.
  std::vector<Key> keys_valid_at(std::uint64_t now) const;

  // The folder above the iam directory holding roots.json, when it is one.
  static std::optional<std::filesystem::path> node_data_dir(const std::filesystem::path& roots_json);

  const Map& entries() const { return roots_; }
  Map& entries() { return roots_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // Why the node's plain file, there on load, could not be read (it names
  // the file); the set may then lack keys that file lists.
  const std::optional<zu::Error>& plain_file_error() const { return plain_file_error_; }

  friend bool operator==(const Roots& a, const Roots& b) { return a.roots_ == b.roots_; }
  friend constexpr auto json_form(zu_json::Tag<Roots>) {
    return zu_json::record<Roots>("Roots", zu_json::field("roots", &Roots::roots_));
  }

 private:
  Map roots_;
  std::optional<std::filesystem::path> path_;  // not written; a Roots without one is never saved
  std::optional<zu::Error> plain_file_error_;
  // The exclusive lock, held as long as a set loaded for update (and its copies) lives.
  std::shared_ptr<zu::FileLock> lock_;

  // Rewrites the plain file from the changed set before roots.json is
  // saved; `hex` names the key the change takes out of it.
  zu::Expected<void, zu::Error> take_out_of_node_file(const std::string& hex) const;
};

inline constexpr const char* kRootsFileName = "roots.json";
inline constexpr const char* kRootsLockFileName = "roots.json.lock";

}  // namespace zu_iam::account

#include "zu_iam/grant/checker.hpp"

namespace zu_iam::account {

template <class Src>
bool PrincipalCodec::read(Src& src, Key& out) {
  std::string_view text;
  if (!src.read_string_view(text)) return false;
  auto key = grant::parse_principal(text);
  if (!key) return src.fail(key.error());
  out = *key;
  return true;
}

template <class Sink>
void PrincipalCodec::write(Sink& w, const Key& v) {
  w.string(grant::hex32(v));
}

}  // namespace zu_iam::account
