#pragma once
// A key-value map replicated over the mesh with a single writer.
//
// The writer applies each operation to its own map, keeps it in an in-memory
// log under the next version (1, 2, 3, ... without gaps) and publishes it as
// an Entry on the log topic. A reader applies entries strictly in version
// order, parks early ones, and asks the writer for what it misses with a
// CatchUp on the catch-up topic; the answer holds the tail of the writer's
// log and, when the writer holds one, a checkpoint that the reader's
// snapshot loader turns into a whole map.
//
// The writer's log is bounded (LogLimits): past its limits the oldest entries
// are dropped. A reader that asks for a dropped version gets a checkpoint of
// the writer's whole map, made then and kept while no entry after it has
// been dropped; readers load it in chunks from the snapshot topic unless
// they were given a loader of their own.
//
//   log topic       zu-coord/log/{writer node id}/{service}
//   catch-up topic  zu-coord/catchup/{writer node id}/{service}
//   snapshot topic  zu-coord/snapshot/{writer node id}/{service}
//
// A writer given a publisher publishes from that publisher's thread, in
// the order of its proposals, and its proposals do not wait for the node;
// without one a proposal waits for its publication.
//
// Messages reach the log through the topic router; the router's table holds
// the log's handlers by weak reference, so the owner of the log decides how
// long it lives (a reader's catch-up task keeps its log alive as long as the
// task runs, that is for the life of its executor).
//
// Locks, never two at once: the replica (map, applied version, parked
// entries), the log (with its limits), the checkpoint with its snapshot,
// the snapshot loader, the read check, the publisher and the entries
// waiting for it, and a reader's catch-up versions (only its queue's own
// lock is taken inside that one).

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_coord/coord.hpp"
#include "zu_coord/replicated/messages.hpp"

namespace zu_coord {

inline constexpr std::string_view kLogTopicFormat = "zu-coord/log/{}/{}";
inline constexpr std::string_view kCatchUpTopicFormat = "zu-coord/catchup/{}/{}";
inline constexpr std::string_view kSnapshotTopicFormat = "zu-coord/snapshot/{}/{}";
// Bytes of a snapshot in one answer of the snapshot topic, and the largest
// snapshot a reader takes.
inline constexpr std::size_t kSnapshotChunkBytes = 256 * 1024;
inline constexpr std::size_t kMaxSnapshotBytes = 512u * 1024 * 1024;
inline constexpr std::uint64_t kCatchUpTimeoutMs = 20'000;
inline constexpr std::chrono::milliseconds kCatchUpFirstBackoff{400};
inline constexpr std::chrono::milliseconds kCatchUpMaxBackoff{300'000};
// Entries, and their operation bytes, a reader parks ahead of a gap; past
// either, newer ones are dropped and fetched again by catch-up once the gap
// closes.
inline constexpr std::size_t kMaxPendingEntries = 65'536;
inline constexpr std::size_t kMaxPendingBytes = 64u * 1024 * 1024;

// The highest version a writer is restored at (restore_from): far past any
// count of changes, far below where the next versions would wrap.
inline constexpr std::uint64_t kMaxRestoredVersion = std::uint64_t{1} << 62;
inline constexpr std::string_view kProposeOnReader = "propose() on a read replica — only the writer may mutate";
inline constexpr std::string_view kRestoreOnReader = "restore() on a read replica — only the writer owns its log";

std::string log_topic(std::string_view writer_id, std::string_view service);
std::string catch_up_topic(std::string_view writer_id, std::string_view service);
std::string snapshot_topic(std::string_view writer_id, std::string_view service);

// How much of its history the writer keeps in memory: past either limit the
// oldest entries are dropped (the newest one always stays).
struct LogLimits {
  std::size_t max_entries = 4096;
  std::size_t max_bytes = 4u * 1024 * 1024;  // operation bytes
};

// One entry of the writer's log.
struct LogEntry {
  zu::Bytes op;  // the operation's compact JSON text
  std::uint64_t version = 0;
};

// The map, the last applied version and the entries parked ahead of a gap.
struct Replica {
  replicated::StateMap state;
  std::uint64_t applied = 0;
  std::map<std::uint64_t, zu::Bytes> pending;
  std::size_t pending_bytes = 0;  // operation bytes in `pending`
};

// Entries a writer holds for publishing at most; past either bound the
// oldest are dropped (readers fetch them by catch-up, as after a failed
// publication).
inline constexpr LogLimits kUnpublishedLimits{};

// A thread of its own from which writers publish their entries, each log's
// in the order proposed, so that a proposal waits for no node call. Shared by
// the logs it is given to (Replicated::publish_from); the thread stops when
// the last holder goes, dropping what it has not sent yet.
class Publisher {
 public:
  static std::shared_ptr<Publisher> start();
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  explicit Publisher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Turns a checkpoint's content id into the whole map it names.
class SnapshotLoader {
 public:
  virtual ~SnapshotLoader() = default;
  virtual boost::asio::awaitable<zu::Expected<replicated::StateMap, zu::Error>> load(std::string cid) = 0;
};

// Whether the node `from`, presenting `caps` (possibly empty), may read the
// writer's log through catch-up.
using ReadCheck = std::function<bool(std::string_view from, std::string_view caps)>;

inline constexpr std::string_view kCatchUpRefused = "catch-up refused: this reader may not read the log";

class Replicated : public std::enable_shared_from_this<Replicated> {
 public:
  enum class Role { Writer, Reader };

  // Without `writer_id` this node is the writer and `self_id` names the
  // topics; it registers its catch-up handler and cannot fail. With one,
  // this node reads that writer's log: it registers its entry handler,
  // subscribes the log topic (a failure is the open's error), starts its
  // catch-up task on the current executor and asks for everything from
  // version 1; `loader` (by default one that fetches the writer's own
  // snapshots from its snapshot topic) is in place before the first answer,
  // and `caps` goes with every catch-up and snapshot request. Run on one
  // thread or a strand.
  static boost::asio::awaitable<zu::Expected<std::shared_ptr<Replicated>, zu::Error>> open(
      std::shared_ptr<Coord> router, std::string service, std::string self_id, std::optional<std::string> writer_id,
      std::shared_ptr<SnapshotLoader> loader = nullptr, std::optional<std::string> caps = std::nullopt);

  // The writer's form of open(); never fails.
  static std::shared_ptr<Replicated> open_writer(std::shared_ptr<Coord> router, std::string service,
                                                 std::string self_id);

  // Applies `op` under the next version, logs it and publishes it; the
  // version. Fails only on a reader, before anything changes. A failed
  // publication is an event, not a failure: the change is applied and
  // logged, and readers fetch it by catch-up once a later entry shows the gap.
  // With a publisher (publish_from) the entry is queued for it and the
  // proposal returns at once; otherwise it waits for the publication.
  // `bytes`, when given, is op.to_json() already written.
  boost::asio::awaitable<zu::Expected<std::uint64_t, zu::Error>> propose(const replicated::KvOp& op,
                                                                          std::optional<zu::Bytes> bytes = {});

  // A writer's entries are published from `publisher` from the next
  // proposal on.
  void publish_from(std::shared_ptr<Publisher> publisher);

  // Applies and logs `ops` in order without publishing; the applied version
  // after them. Meant for filling a writer before it serves.
  zu::Expected<std::uint64_t, zu::Error> restore(const std::vector<replicated::KvOp>& ops);
  // Starts a writer that has applied nothing yet from `map` as it stood at
  // `version` in an earlier life, so that its next versions follow the ones
  // readers already hold; a reader behind `version` is sent a checkpoint.
  // A version past kMaxRestoredVersion is refused: no log counts that far,
  // and the versions after it would wrap.
  zu::Expected<void, zu::Error> restore_from(replicated::StateMap map, std::uint64_t version);

  // Runs `fn` on the map under the replica lock; `fn` keeps no reference.
  template <class F>
  auto read(F&& fn) const {
    std::lock_guard lock(replica_mutex_);
    return std::forward<F>(fn)(static_cast<const replicated::StateMap&>(replica_.state));
  }
  std::optional<zu_json::Value> get(std::string_view key) const;
  replicated::StateMap state() const;
  // The map and the version it stands at, taken together.
  std::pair<replicated::StateMap, std::uint64_t> versioned_state() const;

  // The applied-version signal's value: the last version applied.
  std::uint64_t applied_version() const { return applied_signal_.load(); }

  Role role() const { return role_; }
  const std::string& topic() const { return topic_; }
  const std::string& catch_up_topic() const { return catch_up_topic_; }
  const std::string& writer_id() const { return writer_id_; }
  const std::string& snapshot_topic() const { return snapshot_topic_; }
  // Versions of the writer's log entries, in order (tests and diagnostics).
  std::vector<std::uint64_t> log_versions() const;
  // Operation bytes the writer's log holds.
  std::size_t log_bytes() const;
  // Operation bytes a reader holds parked ahead of a gap.
  std::size_t pending_bytes() const;
  // Versions a reader has queued for its catch-up task and not yet asked
  // the writer for (tests and diagnostics).
  std::size_t catch_up_asked() const;

  // Applies from the next append on.
  void set_log_limits(LogLimits limits);

  // A checkpoint named from outside, whose snapshot the readers' own
  // loaders find; the writer serves no snapshot for it. And a reader's
  // loader in place of the built-in one (none: a redirect asks again from
  // version 1).
  void set_checkpoint(std::optional<replicated::Checkpoint> checkpoint);
  void set_snapshot_loader(std::shared_ptr<SnapshotLoader> loader);

  // Who may catch up from this writer. Until set, only the writer's own
  // node: a log may hold what other nodes must not read.
  void set_read_check(ReadCheck check);

  // The pieces below are public for tests; the log drives them itself.

  // The writer's answer to a CatchUp message; none for a payload that is
  // not hexadecimal or not a CatchUp; {"error": kCatchUpRefused} for a
  // reader the read check refuses. A request from before the kept log is
  // answered with a checkpoint of the whole map (made now if none covers it).
  std::optional<zu::Bytes> on_catch_up(const AppMessage& message);
  // The writer's answer to a snapshot request {"cid":..,"offset":..,"caps":..}:
  // {"size":<total bytes>,"hex":<up to kSnapshotChunkBytes from offset>}, or
  // {"error":...}; none for a payload that does not read.
  std::optional<zu::Bytes> on_snapshot(const AppMessage& message) const;
  // A reader's handling of one entry message from the writer.
  void on_entry(const AppMessage& message);
  // One entry in version order: old ones dropped, the next one applied
  // (an operation that does not decode is skipped but uses its version),
  // later ones parked with a catch-up request for the gap.
  void apply(std::uint64_t version, const zu::Bytes& op);
  // Replaces the map by a snapshot covering versions up to `base`, unless
  // the replica is already there.
  void install_snapshot(replicated::StateMap snapshot, std::uint64_t base);

  struct CatchUpQueue;  // opaque: the reader's queue of missing versions
  struct Unpublished;   // opaque: a writer's entries waiting for its publisher

 private:
  Replicated(std::shared_ptr<Coord> router, std::string service, std::string writer_id, Role role);

  // With replica_mutex_ held.
  void drain_pending();
  void publish_applied();
  // Appends to the log and drops what the limits no longer allow.
  void append_to_log(std::vector<LogEntry> entries);
  // Hands the entry to the publisher; without one, gives it back.
  std::optional<LogEntry> queue_for_publisher(LogEntry entry);
  // A checkpoint of the current map, kept with its snapshot text.
  void make_checkpoint();
  bool allowed_to_read(std::string_view from, std::string_view caps) const;
  boost::asio::awaitable<void> run();

  std::string topic_;
  std::string catch_up_topic_;
  std::string snapshot_topic_;
  std::string service_;
  std::string writer_id_;
  std::atomic<std::uint64_t> applied_signal_{0};
  std::shared_ptr<Coord> router_;
  Role role_;

  mutable std::mutex replica_mutex_;
  Replica replica_;
  mutable std::mutex log_mutex_;
  std::deque<LogEntry> log_;
  std::size_t log_bytes_ = 0;
  std::uint64_t dropped_through_ = 0;  // the last version dropped from the log
  LogLimits limits_;
  mutable std::mutex checkpoint_mutex_;
  std::optional<replicated::Checkpoint> checkpoint_;
  // The text of checkpoint_'s map when this writer made it; shared with
  // snapshot answers in flight.
  std::shared_ptr<const std::string> snapshot_;
  mutable std::mutex loader_mutex_;
  std::shared_ptr<SnapshotLoader> loader_;
  mutable std::mutex read_check_mutex_;
  ReadCheck read_check_;
  std::optional<std::string> caps_;  // readers: sent with each catch-up

  std::shared_ptr<CatchUpQueue> queue_;  // readers only
  mutable std::mutex publisher_mutex_;
  std::shared_ptr<Publisher> publisher_;
  // Shared with the publisher's task, which holds nothing of this log: the
  // last owner of the log (and of the publisher) never goes on that thread.
  std::shared_ptr<Unpublished> unpublished_;
};

}  // namespace zu_coord
