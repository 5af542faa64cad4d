#pragma once
// One hosted KV namespace: its service task, the answer to each request, the
// capability check of writes, the journal file and the access log.
//
// The namespace's map is the state of a replicated log of which this node
// is the writer. Reads (get, list) need no capability; put and del from any
// node but this one need a chain granting "kv:write" on this node (the
// check names no namespace). Every successful change rewrites the journal
// "<iam>/kvhost/<ns>.json" whole: compact {"m":{...}}, written to
// "<ns>.json.tmp" and renamed over it, readable by the user alone.
//
// Bounds: a request of more than kMaxRequestBytes is refused; a put that
// would take the namespace past kMaxKeys keys or its journal past
// kMaxJournalBytes is refused before anything changes, so the journal
// always stays loadable by the next start.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <cstdint>
#include <deque>
#include <filesystem>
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
#include "zu_cap/authorize.hpp"
#include "zu_coord/replicated/replicated.hpp"
#include "zu_iam/authkv/kv_records.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_node_client/node_api.hpp"
#include "zu_node_client/serve.hpp"

namespace zu_iam::authkv {

using KvOp = zu_coord::replicated::KvOp;
using KvMap = zu_coord::replicated::StateMap;
using Items = std::vector<std::pair<std::string, zu_json::Value>>;

inline constexpr std::string_view kWriteAbility = "kv:write";
inline constexpr std::uint64_t kDefaultListLimit = 1'000;
// Entries one list answer holds at most, whatever limit is asked for.
inline constexpr std::uint64_t kMaxListLimit = 10'000;
inline constexpr std::size_t kMaxEvents = 4'096;
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxKeys = 100'000;
// The JSON store limit: a larger journal could not be read back.
inline constexpr std::size_t kMaxJournalBytes = 64u * 1024 * 1024;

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
// events and a counter per (caller, key).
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
  std::map<std::pair<std::string, std::string>, Counter> counters_;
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
  AccessLog access_log;
  std::optional<std::filesystem::path> journal;  // set by restore_journal
  std::size_t journal_bytes = 0;                 // size of the journal text last read or written
};

// Fills the log from the journal at `path` (a missing file is an empty
// namespace) and remembers the path. An unreadable or unparsable journal
// refuses the open rather than serving an empty vault over it.
zu::Expected<void, zu::Error> restore_journal(AuthKv& state, const std::filesystem::path& path);

// Rewrites the journal from the whole map; failures are reported as an
// event, never to the requester.
void append_journal(AuthKv& state);

// Up to `limit` entries whose keys begin with `prefix`, in key order.
Items list_prefix(const zu_coord::Replicated& log, std::string_view prefix, std::uint64_t limit);

// Passes this node's own requests; otherwise the sender must be a node id
// holding a chain that grants `ability` on this node. The refusal text.
zu::Expected<void, std::string> check_kv_cap(const AuthKv& state, std::string_view sender, std::string_view caps,
                                             std::string_view ability);
zu::Expected<void, std::string> check_write(const AuthKv& state, std::string_view sender, std::string_view caps);

// Answers one request; always an answer (compact JSON of a one-member
// object), the failures included.
boost::asio::awaitable<zu::Bytes> handle_request(AuthKv& state, std::string_view from, zu::ByteView payload);

// The namespace's service task: advertises "zu-kv-<ns>" once, then serves
// "zu-kv/<ns>/1" until `stop` fires.
boost::asio::awaitable<void> serve(zu_node_client::NodeApi api, std::shared_ptr<AuthKv> state,
                                   zu_node_client::serve::StopSignal stop);

}  // namespace zu_iam::authkv
