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
//   log topic       zu-coord/log/{writer node id}/{service}
//   catch-up topic  zu-coord/catchup/{writer node id}/{service}
//
// Messages reach the log through the topic router; the router's table holds
// the log's handlers by weak reference, so the owner of the log decides how
// long it lives (a reader's catch-up task keeps its log alive as long as the
// task runs, that is for the life of its executor).
//
// Four locks, never two at once: the replica (map, applied version, parked
// entries), the log, the checkpoint and the snapshot loader.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_coord/coord.hpp"
#include "zu_coord/replicated/messages.hpp"

namespace zu_coord {

inline constexpr std::string_view kLogTopicFormat = "zu-coord/log/{}/{}";
inline constexpr std::string_view kCatchUpTopicFormat = "zu-coord/catchup/{}/{}";
inline constexpr std::uint64_t kCatchUpTimeoutMs = 20'000;
inline constexpr std::chrono::milliseconds kCatchUpFirstBackoff{400};
inline constexpr std::chrono::milliseconds kCatchUpMaxBackoff{300'000};
// Entries a reader parks ahead of a gap; past this, newer ones are dropped
// and fetched again by catch-up once the gap closes.
inline constexpr std::size_t kMaxPendingEntries = 65'536;

inline constexpr std::string_view kProposeOnReader = "propose() on a read replica — only the writer may mutate";
inline constexpr std::string_view kRestoreOnReader = "restore() on a read replica — only the writer owns its log";

std::string log_topic(std::string_view writer_id, std::string_view service);
std::string catch_up_topic(std::string_view writer_id, std::string_view service);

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
  // version 1; `loader`, when given, is in place before the first answer,
  // and `caps` goes with every catch-up request. Run on one thread or a
  // strand.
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
  boost::asio::awaitable<zu::Expected<std::uint64_t, zu::Error>> propose(const replicated::KvOp& op);

  // Applies and logs `ops` in order without publishing; the applied version
  // after them. Meant for filling a writer before it serves.
  zu::Expected<std::uint64_t, zu::Error> restore(const std::vector<replicated::KvOp>& ops);

  // Runs `fn` on the map under the replica lock; `fn` keeps no reference.
  template <class F>
  auto read(F&& fn) const {
    std::lock_guard lock(replica_mutex_);
    return std::forward<F>(fn)(static_cast<const replicated::StateMap&>(replica_.state));
  }
  std::optional<zu_json::Value> get(std::string_view key) const;
  replicated::StateMap state() const;

  // The applied-version signal's value: the last version applied.
  std::uint64_t applied_version() const { return applied_signal_.load(); }

  Role role() const { return role_; }
  const std::string& topic() const { return topic_; }
  const std::string& catch_up_topic() const { return catch_up_topic_; }
  const std::string& writer_id() const { return writer_id_; }
  // Versions of the writer's log entries, in order (tests and diagnostics).
  std::vector<std::uint64_t> log_versions() const;

  // Neither is set by anything in the program itself: a writer may name a
  // snapshot its readers load instead of old entries, and a reader may be
  // given the loader that reads such snapshots.
  void set_checkpoint(std::optional<replicated::Checkpoint> checkpoint);
  void set_snapshot_loader(std::shared_ptr<SnapshotLoader> loader);

  // Who may catch up from this writer. Until set, only the writer's own
  // node: a log may hold what other nodes must not read.
  void set_read_check(ReadCheck check);

  // The pieces below are public for tests; the log drives them itself.

  // The writer's answer to a CatchUp message; none for a payload that is
  // not hexadecimal or not a CatchUp; {"error": kCatchUpRefused} for a
  // reader the read check refuses.
  std::optional<zu::Bytes> on_catch_up(const AppMessage& message) const;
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

 private:
  Replicated(std::shared_ptr<Coord> router, std::string service, std::string writer_id, Role role);

  // With replica_mutex_ held.
  void drain_pending();
  void publish_applied();
  boost::asio::awaitable<void> run();

  std::string topic_;
  std::string catch_up_topic_;
  std::string service_;
  std::string writer_id_;
  std::atomic<std::uint64_t> applied_signal_{0};
  std::shared_ptr<Coord> router_;
  Role role_;

  mutable std::mutex replica_mutex_;
  Replica replica_;
  mutable std::mutex log_mutex_;
  std::vector<LogEntry> log_;
  mutable std::mutex checkpoint_mutex_;
  std::optional<replicated::Checkpoint> checkpoint_;
  mutable std::mutex loader_mutex_;
  std::shared_ptr<SnapshotLoader> loader_;
  mutable std::mutex read_check_mutex_;
  ReadCheck read_check_;
  std::optional<std::string> caps_;  // readers: sent with each catch-up

  std::shared_ptr<CatchUpQueue> queue_;  // readers only
};

}  // namespace zu_coord
