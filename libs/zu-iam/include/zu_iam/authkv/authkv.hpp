#pragma once
// One hosted KV namespace: its service task, the answer to each request, the
// capability check of writes, the journal file and the access log.
//
// The namespace's map is the state of a replicated log of which this node
// is the writer. Reads (get, list) need no capability; put and del from any
// node but this one need a chain granting "kv:write" on this node, or one
// whose resource is the tag "kv-ns:<ns>" (that namespace alone), with no
// revoked link.
//
// The journal is two files. "<iam>/kvhost/<ns>.json" holds the whole map
// and the log's version it stands at, compact {"m":{...},"v":n}, rewritten
// through "<ns>.json.tmp" and renamed over it; "<ns>.json.log" holds the
// changes since, one compact KvOp and a newline each, each the next version
// (so a restart goes on from the versions the log's readers already hold).
// A change is appended and flushed to disk before it is
// applied, so an acknowledged change survives a crash and a refused one
// leaves neither map nor journal changed; a change whose line would not
// read back, or a value a list answer could not carry, is refused. Once the change log, counted with the records
// deletes removed, outgrows the map file (and kCompactionFloorBytes) the
// map file is rewritten and the log emptied, so a put costs the same
// whatever the namespace's size; a del that removes a record rewrites it at
// once, so the record is in neither file; a clean stop of the host folds the
// log in.
// Opening reads the map file, then replays the log; a torn last record
// (a crash mid-write) is reported and cut off. Both files are readable by
// the user alone.
//
// Bounds: a request of more than kMaxRequestBytes, or a get, put or del
// of a key longer than kMaxKeyBytes, is refused; a list answer ends, with
// "more", before its records pass kMaxListAnswerBytes; a put that
// would take the namespace past kMaxKeys keys or its journal past
// kMaxJournalBytes, or a del that would take the change log past
// kMaxChangeLogBytes (a map file that cannot be rewritten), is refused
// before anything changes, so the journal always stays loadable by the
// next start.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu/file_io.hpp"
#include "zu_cap/authorize.hpp"
#include "zu_coord/replicated/replicated.hpp"
#include "zu_iam/authkv/kv_records.hpp"
#include "zu_iam/authkv/verified_links.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_node_client/node_api.hpp"
#include "zu_node_client/serve.hpp"

namespace zu_iam::authkv {

using KvOp = zu_coord::replicated::KvOp;
using KvMap = zu_coord::replicated::StateMap;
using Items = std::vector<std::pair<std::string, zu_json::Value>>;

inline constexpr std::string_view kWriteAbility = "kv:write";
inline constexpr std::string_view kReadAbility = "kv:read";
// The refusal of every capability chain while the node's revoked links are
// not known: a chain whose link was revoked must not pass for a good one.
inline constexpr std::string_view kRevocationsUnknown =
    "the node's revoked capabilities could not be fetched yet, so no capability chain can be checked; "
    "retry shortly";
// The tag a namespace stands for in a check: a chain whose resource is
// "kv-ns:<ns>" covers that namespace alone.
inline constexpr std::string_view kNamespaceTagPrefix = "kv-ns:";
inline constexpr std::uint64_t kDefaultListLimit = 1'000;
// Entries one list answer holds at most, whatever limit is asked for.
inline constexpr std::uint64_t kMaxListLimit = 10'000;
// Bytes of records one list answer holds at most: the answer travels as
// hexadecimal text inside the node's answer to the asker, which must fit
// the node's and the asker's body bounds.
inline constexpr std::size_t kMaxListAnswerBytes = 8u * 1024 * 1024;
inline constexpr std::size_t kMaxEvents = 4'096;
inline constexpr std::size_t kMaxCounters = 8'192;
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
// Keys name records ("s.<name>", "d.<device>"); a longer one is a mistake.
inline constexpr std::size_t kMaxKeyBytes = 4096;
inline constexpr std::size_t kMaxKeys = 100'000;
// The JSON store limit: a larger journal could not be read back.
inline constexpr std::size_t kMaxJournalBytes = 64u * 1024 * 1024;
// The change log is folded into the map file once it passes both this and
// the map file's size; it never holds more than kMaxChangeLogBytes.
inline constexpr std::size_t kCompactionFloorBytes = 1024 * 1024;
inline constexpr std::size_t kMaxChangeLogBytes = kMaxJournalBytes;

// "meta", or a key of at least two bytes that begins "s.", "d." or "g.".
bool is_sensitive_key(std::string_view key);

enum class Action { Read, Write, Delete };

struct Event {
  std::string caller;  // the sender as it arrived
  std::string key;
  std::string ns;
  std::uint64_t at = 0;  // Unix seconds
  bool allowed = false;
  Action action = Action::Read;

  friend bool operator==(const Event&, const Event&) = default;
};

struct Counter {
  std::uint64_t allowed = 0;
  std::uint64_t denied = 0;
  std::uint64_t last_at = 0;

  friend bool operator==(const Counter&, const Counter&) = default;
};

// Who touched which sensitive key, in memory only: the newest kMaxEvents
// events and a counter per (caller, key) for at most kMaxCounters pairs.
// Refusals are recorded for any key, so the pairs are bounded: past the
// bound the pair least recently counted makes way for the new one.
class AccessLog {
 public:
  explicit AccessLog(std::string ns) : ns_(std::move(ns)) {}

  Event record(std::string_view caller, Action action, std::string_view key, bool allowed);
  // The newest `n` events, oldest first.
  std::vector<Event> recent(std::size_t n) const;
  std::vector<std::tuple<std::string, std::string, Counter>> counters() const;

 private:
  std::string ns_;
  mutable std::mutex mutex_;
  std::deque<Event> events_;
  struct Counted;
  using Counters = std::map<std::pair<std::string, std::string>, Counted>;
  struct Counted {
    Counter counter;
    std::list<Counters::iterator>::iterator use;  // its place in uses_
  };
  Counters counters_;
  std::list<Counters::iterator> uses_;  // the pairs, least recently counted first
};

// The state of one namespace's service.
struct AuthKv {
  AuthKv(std::string ns, std::string node_id, grant::NodeId node_key, grant::GrantChecker checker,
         std::shared_ptr<zu_coord::Replicated> log);

  std::string ns;
  std::string node_id;     // this node's id as the node reports it
  grant::NodeId node_key;  // the same as bytes: where KV abilities must be granted
  grant::GrantChecker checker;
  std::shared_ptr<zu_coord::Replicated> log;
  zu_cap::RevocationTest revocations;  // reports nothing as revoked unless replaced
  // False while `revocations` cannot be trusted (the revoked links not yet
  // fetched): every chain is refused then.
  std::function<bool()> revocations_known = [] { return true; };
  // Links whose signatures were checked; the host shares one among its namespaces.
  std::shared_ptr<VerifiedLinks> verified_links = std::make_shared<VerifiedLinks>();
  AccessLog access_log;
  std::optional<std::filesystem::path> journal;  // set by restore_journal
  std::optional<zu::AppendFile> change_log;      // the journal's change log, open once a change was written
  std::size_t journal_bytes = 0;  // map file plus change log; never less than the map's compact text
  std::size_t log_bytes = 0;      // the change log's size
  std::size_t deleted_bytes = 0;  // records deleted from the map since the map file was written
};

// "x.json" -> "x.json.log": the changes since the map file was written.
std::filesystem::path change_log_path(const std::filesystem::path& journal);

// Fills the log from the journal at `path` and its change log (both missing, not links to nothing,
// is an empty namespace) and remembers the path. An unreadable map file, or
// a change log damaged before its last record, or ending in a whole record
// this build does not read, refuses the open rather than serving an empty or
// older vault over it; a torn last record is cut off.
zu::Expected<void, zu::Error> restore_journal(AuthKv& state, const std::filesystem::path& path);

// The change log's line for `op` (compact text and a newline), or why it
// cannot be stored: the line is read back first, and one the journal's
// reader would refuse is refused here.
zu::Expected<std::string, std::string> journal_line(const KvOp& op);

// Appends a journal_line to the change log, on disk before it returns; the
// change log stays open between changes. The error text names the file and
// the cause.
zu::Expected<void, std::string> journal_change(AuthKv& state, std::string_view line);

// True when the change log, with the records deletes took out of the map,
// has outgrown the map file.
bool compaction_due(const AuthKv& state);

// Rewrites the map file from the whole map (read back before it is
// written), then empties the change log. A failure is reported as an event
// and returned with its step and cause; the change log keeps every change.
zu::Expected<void, std::string> append_journal(AuthKv& state);

// Up to `limit` entries whose keys begin with `prefix`, in key order, cut
// (after the first) before their records pass kMaxListAnswerBytes; `more`
// when entries past the cut match.
struct Listed {
  Items items;
  bool more = false;
};
Listed list_prefix(const zu_coord::Replicated& log, std::string_view prefix, std::uint64_t limit);

// Passes this node's own requests; otherwise the sender must be a node id
// holding a chain, with no revoked link, that grants `ability` on this node
// or on the namespace's tag "kv-ns:<ns>", and the revoked links must be
// known. The refusal text.
zu::Expected<void, std::string> check_kv_cap(const AuthKv& state, std::string_view sender, std::string_view caps,
                                             std::string_view ability);
zu::Expected<void, std::string> check_write(const AuthKv& state, std::string_view sender, std::string_view caps);

// Lets the namespace's log answer catch-up requests only from this node or
// from a node presenting a chain that grants "kv:read" here (as
// check_kv_cap): the log holds every value ever written.
void guard_catch_up(const std::shared_ptr<AuthKv>& state);

// Answers one request; always an answer (compact JSON of a one-member
// object), the failures included.
boost::asio::awaitable<zu::Bytes> handle_request(AuthKv& state, std::string_view from, zu::ByteView payload);

// The namespace's service task: advertises "zu-kv-<ns>" once, then serves
// "zu-kv/<ns>/1" until `stop` fires.
boost::asio::awaitable<void> serve(zu_node_client::NodeApi api, std::shared_ptr<AuthKv> state,
                                   zu_node_client::serve::StopSignal stop);

}  // namespace zu_iam::authkv
