/*
 * Keeps a key-value map in step between one writer and its readers. The writer numbers each
 * operation, applies it to its own map, appends it to a bounded log and sends it out on the log's
 * topic, directly or through a background thread. A reader applies entries strictly in version
 * order; one that arrives past a gap is parked while run() asks the writer for what is missing. If
 * the log has dropped those entries, the answer points to a snapshot, which the reader loads
 * before it applies the log's tail. The mutexes for replica, log and checkpoint are taken one
 * after another, never nested.
 */
#include "zu_coord/replicated/replicated.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu_coord/async_queue.hpp"
#include "zu_json/json.hpp"
#include "zu_node_client/events.hpp"

namespace zu_coord {
namespace asio = boost::asio;
using replicated::CatchUp;
using replicated::CatchUpReply;
using replicated::Checkpoint;
using replicated::Entry;
using replicated::KvOp;
using replicated::StateMap;

namespace {

constexpr std::string_view kTarget = "zu_coord::replicated";
// The publisher thread's niceness.
constexpr int kPublisherNiceness = 10;
// How long a publishing task waits for more entries before it ends: a
// proposal that finds it still there only queues its entry, without waking
// a thread.
constexpr std::chrono::milliseconds kPublisherLinger{1};

// The format must hold two {} marks, as neither search result is checked. With x{}y{}z, 1 and 2,
// the marks are found at 1 and 4, and the pieces x, 1, y, 2 and z are joined to x1y2z. The
// inserted values are not searched for marks themselves.
std::string fill(std::string_view format, std::string_view a, std::string_view b) {
  std::string out;
  const auto first = format.find("{}");
  const auto second = format.find("{}", first + 2);
  out.append(format.substr(0, first));
  out.append(a);
  out.append(format.substr(first + 2, second - first - 2));
  out.append(b);
  out.append(format.substr(second + 2));
  return out;
}

// The payload of a log message: hexadecimal text of even length.
std::optional<zu::Bytes> payload_of(const AppMessage& message) {
  auto bytes = zu::hex_decode(message.payload_hex);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

zu::Bytes bytes_of(std::string_view text) { return zu::Bytes(text.begin(), text.end()); }

// Applies the operation the bytes hold; an undecodable one changes nothing.
void apply_op(StateMap& state, const zu::Bytes& op) {
  // The callers count the version as applied even when the bytes do not decode, so one unreadable
  // operation does not hold up the entries after it.
  if (auto decoded = KvOp::from_json(op)) decoded->apply(state);
}

std::string error_chain(const zu::Error& error) {
  // A message a with the causes b and c becomes a: b: c.
  std::string text = error.message();
  for (const auto& cause : error.causes()) text += ": " + cause;
  return text;
}

// The change is applied and logged: reporting it as failed would be
// untrue. Readers fetch the entry by catch-up once a later one shows the gap.
void report_unpublished(std::string_view topic, std::uint64_t version, const zu::Error& error) {
  zu_node_client::events::emit(zu_node_client::events::Event{
      zu_node_client::events::Level::Warn,
      kTarget,
      "replicated: publishing an entry failed; readers fetch it by catch-up",
      {{"topic", std::string(topic)}, {"version", std::to_string(version)}, {"error", error_chain(error)}}});
}

// The counterpart of Refusal: MeshSnapshots::load reads this shape to pass the writer's reason on
// to its caller.
zu::Bytes error_answer(std::string_view message) {
  std::string out;
  zu_json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  return bytes_of(out);
}

// A reader's request for part of a snapshot, and the writer's answers.
struct SnapshotRequest {
  std::string cid;
  std::uint64_t offset = 0;
  std::optional<std::string> caps;
};
constexpr auto json_form(zu_json::Tag<SnapshotRequest>) {
  return zu_json::record<SnapshotRequest>("SnapshotRequest", zu_json::field("cid", &SnapshotRequest::cid),
                                          zu_json::field("offset", &SnapshotRequest::offset),
                                          zu_json::field("caps", &SnapshotRequest::caps));
}
struct SnapshotChunk {
  // Size of the whole snapshot in bytes, not of this chunk: the reader compares it with what it
  // has gathered to know when to stop.
  std::uint64_t size = 0;
  std::string hex;
};
constexpr auto json_form(zu_json::Tag<SnapshotChunk>) {
  return zu_json::record<SnapshotChunk>("SnapshotChunk", zu_json::field("size", &SnapshotChunk::size),
                                        zu_json::field("hex", &SnapshotChunk::hex));
}
struct Refusal {
  std::string error;
};
constexpr auto json_form(zu_json::Tag<Refusal>) {
  return zu_json::record<Refusal>("Refusal", zu_json::field("error", &Refusal::error));
}

// Appends `entry` to `entries` (holding `bytes` operation bytes) and drops
// the oldest past `limits`; the newest always stays.
struct Trimmed {
  std::size_t count = 0;
  std::uint64_t last_version = 0;  // of the newest entry dropped
};
// `bytes` must equal the sum of the op sizes in `entries`, before and after. With max_entries 2
// and versions 5 and 6 held, pushing 7 drops 5 and returns count 1 and last_version 5. A single
// entry larger than max_bytes is kept, because the loop stops at one entry.
Trimmed push_bounded(std::deque<LogEntry>& entries, std::size_t& bytes, LogEntry entry, const LogLimits& limits) {
  bytes += entry.op.size();
  entries.push_back(std::move(entry));
  Trimmed trimmed;
  while (entries.size() > 1 && (entries.size() > limits.max_entries || bytes > limits.max_bytes)) {
    bytes -= entries.front().op.size();
    trimmed.last_version = entries.front().version;
    entries.pop_front();
    ++trimmed.count;
  }
  return trimmed;
}

// The hexadecimal SHA-256 of the serialized state. The writer names a snapshot with it and the
// reader recomputes it over the fetched text, so both have to hash exactly the same bytes.
std::string content_id(std::string_view text) { return zu::hex_encode(zu::sha256(zu::as_bytes(text))); }

// The built-in loader: fetches a snapshot the writer made, chunk by chunk,
// and takes it only when its bytes match the content id.
class MeshSnapshots : public SnapshotLoader {
 public:
  MeshSnapshots(std::shared_ptr<Coord> router, std::string writer_id, std::string topic,
                std::optional<std::string> caps)
      : router_(std::move(router)),
        writer_id_(std::move(writer_id)),
        topic_(std::move(topic)),
        caps_(std::move(caps)) {}

  // Asks for one chunk at a time, with the number of bytes gathered so far as the next offset,
  // until the text reaches the size the writer states. A failed request ends the load; nothing is
  // kept for a later attempt.
  asio::awaitable<zu::Expected<StateMap, zu::Error>> load(std::string cid) override {
    const std::string what = "snapshot " + cid + " from " + topic_;
    std::string text;
    for (;;) {
      std::string request;
      zu_json::Writer w(request);
      w.begin_object();
      w.key("cid");
      w.string(cid);
      w.key("offset");
      w.u64(text.size());
      if (caps_) {
        w.key("caps");
        w.string(*caps_);
      }
      w.end_object();
      auto answer = co_await router_->api().request(writer_id_, topic_, bytes_of(request), kCatchUpTimeoutMs);
      if (!answer) co_return zu::unexpected(std::move(answer).error().context("fetch " + what));
      auto chunk = zu_json::from_bytes<SnapshotChunk>(*answer);
      if (!chunk) {
        // Tried only when the answer does not read as a chunk, so that the writer's own reason is
        // reported instead of a parse error.
        if (auto refused = zu_json::from_bytes<Refusal>(*answer)) {
          co_return zu::unexpected(zu::Error(refused->error).context("fetch " + what));
        }
        co_return zu::unexpected(chunk.error().to_error().context("fetch " + what + ": the answer does not read"));
      }
      auto data = zu::hex_decode(chunk->hex);
      if (!data) co_return zu::unexpected(zu::Error("a chunk is not hexadecimal").context("fetch " + what));
      // Bounds the memory a writer can make the reader use and makes sure the loop ends. With 6
      // bytes gathered and a stated size of 10, a chunk of 4 completes the text, one of 5 is too
      // much, and an empty one is an error, as the same offset would be asked for again for ever.
      if (chunk->size > kMaxSnapshotBytes || text.size() + data->size() > chunk->size ||
          (data->empty() && text.size() < chunk->size)) {
        co_return zu::unexpected(
            zu::Error("the writer's chunks do not add up to " + std::to_string(chunk->size) + " bytes (the limit is " +
                      std::to_string(kMaxSnapshotBytes) + ")")
                .context("fetch " + what));
      }
      text.append(zu::as_text(*data));
      if (text.size() == chunk->size) break;
    }
    // The size alone does not prove the content: chunks could come from different snapshots. The
    // text is parsed only after this check.
    if (content_id(text) != cid) {
      co_return zu::unexpected(zu::Error("its bytes do not match the content id").context("fetch " + what));
    }
    auto state = zu_json::from_text<StateMap>(text);
    if (!state) co_return zu::unexpected(state.error().to_error().context("read " + what));
    co_return std::move(*state);
  }

 private:
  std::shared_ptr<Coord> router_;
  std::string writer_id_;
  std::string topic_;
  std::optional<std::string> caps_;
};

}  // namespace

// The versions for the catch-up task to ask from. It asks from the lowest
// one queued, so a version no lower than one already queued is left out:
// every entry past a gap asks for the gap again, and such entries keep
// coming while the writer's answer is awaited.
struct Replicated::CatchUpQueue {
  explicit CatchUpQueue(asio::any_io_executor executor) : queue(std::move(executor)) {}

  void ask(std::uint64_t from) {
    std::lock_guard lock(mutex);
    // With 5 queued, asking for 7 adds nothing, while asking for 3 is queued and becomes the new
    // lowest.
    if (lowest && *lowest <= from) return;
    lowest = from;
    queue.push(from);
  }
  // The catch-up task's: `from` (just popped) and every version still
  // queued, taken together; the lowest of them.
  std::uint64_t take_all(std::uint64_t from) {
    // The same lock as in ask(), so no version can slip in between emptying the queue and clearing
    // `lowest`. If 5 was popped and 3 is still queued, the result is 3; the next ask() is then
    // queued whatever its version.
    std::lock_guard lock(mutex);
    while (auto more = queue.try_pop()) from = std::min(from, *more);
    lowest.reset();
    return from;
  }

  AsyncQueue<std::uint64_t> queue;
  std::mutex mutex;
  std::optional<std::uint64_t> lowest;  // the lowest version queued and not yet taken
};

// Entries waiting for the publisher's thread, shared between the log that fills the queue and the
// task that empties it. The mutex guards all the other fields; `bytes` is the sum of the queued op
// sizes.
struct Replicated::Unpublished {
  std::mutex mutex;
  std::deque<LogEntry> entries;
  std::size_t bytes = 0;
  std::size_t dropped = 0;  // since the last report
  bool draining = false;    // a task on the publisher is sending them
};

struct Publisher::Impl {
  // One thread, so publishing tasks never run in parallel. The pool's destructor joins it, which
  // is why a task on this thread must not hold the last reference to its Publisher.
  asio::thread_pool thread{1};
};

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the thread and drops the tasks left on it.
Publisher::~Publisher() = default;

std::shared_ptr<Publisher> Publisher::start() {
  auto impl = std::make_unique<Impl>();
  // Background work: on a CPU it shares, the thread that serves requests
  // goes first. Lowering one's own priority needs no privilege; should it
  // fail, the thread runs at the usual priority. (Linux: both settings are
  // the calling thread's.)
  asio::post(impl->thread, [] {
    const sched_param normal{};
    (void)::sched_setscheduler(0, SCHED_BATCH, &normal);  // never preempts on waking
    (void)::setpriority(PRIO_PROCESS, 0, kPublisherNiceness);
  });
  return std::shared_ptr<Publisher>(new Publisher(std::move(impl)));
}

asio::any_io_executor Publisher::executor() const { return impl_->thread.get_executor(); }

namespace {

// The mark that a task sends a log's queued entries, held by the task from
// its creation on. A task dropped with its publisher's thread, started or
// not, clears it: otherwise no proposal would start one again.
class DrainingMark {
 public:
  explicit DrainingMark(std::shared_ptr<Replicated::Unpublished> queue) : queue_(std::move(queue)) {}
  // Leaves the source without a queue, so that only the mark moved to clears `draining` when it is
  // destroyed.
  DrainingMark(DrainingMark&& other) noexcept : queue_(std::move(other.queue_)), ended_(other.ended_) {}
  DrainingMark(const DrainingMark&) = delete;
  DrainingMark& operator=(const DrainingMark&) = delete;
  DrainingMark& operator=(DrainingMark&&) = delete;
  ~DrainingMark() {
    if (!queue_ || ended_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->draining = false;
  }

  Replicated::Unpublished& queue() const { return *queue_; }
  // With the queue's lock held: nothing is left to send.
  void end() {
    queue_->draining = false;  // the next proposal starts a task again
    // Keeps the destructor from clearing the flag a second time. Once the lock is released, a
    // proposal may already have set it for a new task, and clearing it then would let a further
    // task start beside that one.
    ended_ = true;
  }

 private:
  std::shared_ptr<Replicated::Unpublished> queue_;
  bool ended_ = false;
};

// Publishes the queued entries in order; once none is left it waits
// kPublisherLinger for more, then ends. Holds nothing of the log or the
// publisher (see Replicated::unpublished_).
asio::awaitable<void> publish_queued(DrainingMark mark, zu_node_client::NodeApi api, std::string topic) {
  Replicated::Unpublished& queue = mark.queue();
  asio::steady_timer linger(co_await asio::this_coro::executor);
  bool lingered = false;
  for (;;) {
    std::optional<LogEntry> next;
    std::size_t dropped = 0;
    {
      // The lock covers only taking the entry out; it is released before the co_await below, so
      // proposals can go on queueing while an entry is being sent.
      std::lock_guard lock(queue.mutex);
      if (!queue.entries.empty()) {
        next = std::move(queue.entries.front());
        queue.entries.pop_front();
        queue.bytes -= next->op.size();
        // Taken together with the next entry, so each dropped entry is counted in one report only.
        dropped = std::exchange(queue.dropped, 0);
      } else if (lingered) {
        // Finding the queue empty and clearing `draining` happen under one lock. Otherwise a
        // proposal could queue its entry in between, see a task still marked as running, and leave
        // the entry unsent.
        mark.end();
        break;
      }
    }
    if (!next) {
      linger.expires_after(kPublisherLinger);
      boost::system::error_code ignored;
      co_await linger.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      // Does not end the task yet: the queue is looked at once more, and the task ends only if it
      // is still empty. Sending an entry resets the flag, so each pause gets its full wait.
      lingered = true;
      continue;
    }
    lingered = false;
    if (dropped > 0) {
      zu_node_client::events::emit(
          zu_node_client::events::Event{zu_node_client::events::Level::Warn,
                                        kTarget,
                                        "replicated: publishing fell behind; readers fetch the entries dropped by "
                                        "catch-up",
                                        {{"topic", topic}, {"dropped", std::to_string(dropped)}}});
    }
    auto published = co_await api.publish(topic, bytes_of(Entry::to_json(next->version, next->op)));
    if (!published) report_unpublished(topic, next->version, published.error());
  }
}

}  // namespace

void Replicated::publish_from(std::shared_ptr<Publisher> publisher) {
  std::lock_guard lock(publisher_mutex_);
  publisher_ = std::move(publisher);
  // The queue is made once and kept when the publisher is changed or removed, so whenever a
  // publisher is set there is also a queue.
  if (publisher_ && !unpublished_) unpublished_ = std::make_shared<Unpublished>();
}

// Hands the entry back when there is no publisher, and the caller then has to publish it itself.
// An empty result means the entry was queued; the oldest queued ones may have been dropped to make
// room for it.
std::optional<LogEntry> Replicated::queue_for_publisher(LogEntry entry) {
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<Unpublished> queue;
  {
    std::lock_guard lock(publisher_mutex_);
    publisher = publisher_;
    queue = unpublished_;
  }
  if (!publisher) return entry;
  bool start = false;
  {
    std::lock_guard lock(queue->mutex);
    queue->dropped += push_bounded(queue->entries, queue->bytes, std::move(entry), kUnpublishedLimits).count;
    // Only the proposal that turns the flag from false to true starts a task, so at most one task
    // sends this queue and the entries leave in the order they were queued.
    start = !std::exchange(queue->draining, true);
  }
  if (start) {
    // The mark is built before the task is spawned, so the flag is cleared even if the task never
    // gets to run.
    asio::co_spawn(publisher->executor(), publish_queued(DrainingMark(queue), router_->api(), topic_),
                   asio::detached);
  }
  return std::nullopt;
}

std::string log_topic(std::string_view writer_id, std::string_view service) {
  return fill(kLogTopicFormat, writer_id, service);
}

std::string catch_up_topic(std::string_view writer_id, std::string_view service) {
  return fill(kCatchUpTopicFormat, writer_id, service);
}

std::string snapshot_topic(std::string_view writer_id, std::string_view service) {
  return fill(kSnapshotTopicFormat, writer_id, service);
}

// The topics are built from writer_id and service, so they must be initialized before those two
// are moved from. Members are initialized in the order the class declares them, not in the order
// of this list.
Replicated::Replicated(std::shared_ptr<Coord> router, std::string service, std::string writer_id, Role role)
    : topic_(log_topic(writer_id, service)),
      catch_up_topic_(zu_coord::catch_up_topic(writer_id, service)),
      snapshot_topic_(zu_coord::snapshot_topic(writer_id, service)),
      service_(std::move(service)),
      writer_id_(std::move(writer_id)),
      router_(std::move(router)),
      role_(role) {}

std::shared_ptr<Replicated> Replicated::open_writer(std::shared_ptr<Coord> router, std::string service,
                                                    std::string self_id) {
  std::shared_ptr<Replicated> log(new Replicated(router, std::move(service), std::move(self_id), Role::Writer));
  // The log holds the router, so handlers holding the log in turn would keep both alive for good.
  // With a weak pointer, a request that comes after the log is gone gets no answer.
  std::weak_ptr<Replicated> weak = log;
  router->on_request(log->catch_up_topic_, [weak](const AppMessage& message) -> std::optional<zu::Bytes> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->on_catch_up(message);
  });
  router->on_request(log->snapshot_topic_, [weak](const AppMessage& message) -> std::optional<zu::Bytes> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->on_snapshot(message);
  });
  return log;
}

asio::awaitable<zu::Expected<std::shared_ptr<Replicated>, zu::Error>> Replicated::open(
    std::shared_ptr<Coord> router, std::string service, std::string self_id, std::optional<std::string> writer_id,
    std::shared_ptr<SnapshotLoader> loader, std::optional<std::string> caps) {
  if (!writer_id) co_return open_writer(std::move(router), std::move(service), std::move(self_id));

  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Replicated> log(new Replicated(router, std::move(service), std::move(*writer_id), Role::Reader));
  log->queue_ = std::make_shared<CatchUpQueue>(executor);
  log->loader_ = loader ? std::move(loader)
                        : std::make_shared<MeshSnapshots>(router, log->writer_id_, log->snapshot_topic_, caps);
  log->caps_ = std::move(caps);
  std::weak_ptr<Replicated> weak = log;
  // The handler is registered before subscribing, so that entries arriving right after the
  // subscription are not lost. Older ones come by catch-up from version 1, asked for below;
  // entries that arrive by both ways are applied once, as apply() ignores versions already
  // reached.
  router->on_event(log->topic_, [weak](const AppMessage& message) {
    if (auto self = weak.lock()) self->on_entry(message);
  });
  auto subscribed = co_await router->subscribe(log->topic_);
  if (!subscribed) co_return zu::unexpected(std::move(subscribed).error());
  // The task owns a reference to the log, as run() uses its members across suspensions.
  asio::co_spawn(
      executor, [log]() -> asio::awaitable<void> { co_await log->run(); }, asio::detached);
  log->queue_->ask(1);
  co_return log;
}

// Returns the version the operation was given. The change is complete locally before anything is
// sent, so a failed publish is only reported as an event. `written`, if given, is logged and sent
// unchanged in place of op's own encoding; it must decode to the same operation, or readers would
// end up with a different map.
asio::awaitable<zu::Expected<std::uint64_t, zu::Error>> Replicated::propose(const KvOp& op,
                                                                          std::optional<zu::Bytes> written) {
  if (role_ != Role::Writer) co_return zu::unexpected(zu::Error(std::string(kProposeOnReader)));
  LogEntry entry{written ? std::move(*written) : bytes_of(op.to_json()), 0};
  {
    // Numbering and applying share one lock, so a state read together with `applied` holds exactly
    // the operations up to that version.
    std::lock_guard lock(replica_mutex_);
    entry.version = ++replica_.applied;
    op.apply(replica_.state);
  }
  const std::uint64_t version = entry.version;
  append_to_log(std::vector<LogEntry>(1, entry));  // the one copy: the log's
  publish_applied();
  auto unqueued = queue_for_publisher(std::move(entry));
  if (!unqueued) co_return version;
  auto published = co_await router_->api().publish(topic_, bytes_of(Entry::to_json(version, unqueued->op)));
  if (!published) report_unpublished(topic_, version, published.error());
  co_return version;
}

// Replays the operations as the next versions and puts them in the log, but does not publish them:
// readers get them by catch-up. Returns the last version applied, which stays as it was for an
// empty list.
zu::Expected<std::uint64_t, zu::Error> Replicated::restore(const std::vector<KvOp>& ops) {
  if (role_ != Role::Writer) return zu::unexpected(zu::Error(std::string(kRestoreOnReader)));
  std::vector<LogEntry> kept;
  kept.reserve(ops.size());
  std::uint64_t applied = 0;
  {
    std::lock_guard lock(replica_mutex_);
    for (const auto& op : ops) {
      zu::Bytes bytes;
      op.serialize(bytes);
      const std::uint64_t version = ++replica_.applied;
      op.apply(replica_.state);
      kept.push_back(LogEntry{std::move(bytes), version});
    }
    applied = replica_.applied;
  }
  if (!kept.empty()) append_to_log(std::move(kept));
  publish_applied();
  return applied;
}

// Starts a fresh writer from a saved map at a given version instead of replaying operations.
// Refused once any version has been applied, as the numbering readers rely on would otherwise
// jump. After a restore at version 40 the next proposal gets 41.
zu::Expected<void, zu::Error> Replicated::restore_from(StateMap map, std::uint64_t version) {
  if (role_ != Role::Writer) return zu::unexpected(zu::Error(std::string(kRestoreOnReader)));
  if (version > kMaxRestoredVersion) {
    return zu::unexpected(zu::Error("version " + std::to_string(version) + " is past " +
                                    std::to_string(kMaxRestoredVersion) + ", further than any log counts"));
  }
  {
    std::lock_guard lock(replica_mutex_);
    if (replica_.applied != 0) {
      return zu::unexpected(zu::Error("restore_from() on a writer that has applied version " +
                                      std::to_string(replica_.applied)));
    }
    replica_.state = std::move(map);
    replica_.applied = version;
  }
  {
    // The versions up to `version` are not held: catch-up from them is
    // answered with a checkpoint.
    std::lock_guard lock(log_mutex_);
    dropped_through_ = version;
  }
  publish_applied();
  return {};
}

std::optional<zu_json::Value> Replicated::get(std::string_view key) const {
  std::lock_guard lock(replica_mutex_);
  auto it = replica_.state.find(key);
  if (it == replica_.state.end()) return std::nullopt;
  return it->second;
}

StateMap Replicated::state() const {
  std::lock_guard lock(replica_mutex_);
  return replica_.state;
}

std::pair<StateMap, std::uint64_t> Replicated::versioned_state() const {
  std::lock_guard lock(replica_mutex_);
  return {replica_.state, replica_.applied};
}

void Replicated::append_to_log(std::vector<LogEntry> entries) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(log_mutex_);
    for (auto& entry : entries) {
      const Trimmed trimmed = push_bounded(log_, log_bytes_, std::move(entry), limits_);
      // Everything up to this version is gone from the log. It is left alone when nothing was
      // dropped, so that a value set by restore_from() survives.
      if (trimmed.count > 0) dropped_through_ = trimmed.last_version;
    }
    dropped = dropped_through_;
  }
  // A snapshot this writer made no longer joins up with the log: free it,
  // and make a new one when a reader needs it.
  std::lock_guard lock(checkpoint_mutex_);
  // Only a snapshot made by make_checkpoint() is freed. A checkpoint given through
  // set_checkpoint() has no snapshot text here and stays in place.
  if (snapshot_ && checkpoint_ && checkpoint_->base < dropped) {
    snapshot_.reset();
    checkpoint_.reset();
  }
}

void Replicated::make_checkpoint() {
  std::string text;
  std::uint64_t base = 0;
  {
    // Version and text are taken under one lock, so the text is the state at exactly `base`. The
    // writer changes its replica before its log, so `base` is never below the log's last dropped
    // version. Hashing is done after the lock is released.
    std::lock_guard lock(replica_mutex_);
    base = replica_.applied;
    text = zu_json::to_compact(replica_.state);
  }
  Checkpoint checkpoint{base, content_id(text)};
  zu_node_client::events::emit(zu_node_client::events::Event{
      zu_node_client::events::Level::Info,
      kTarget,
      "replicated: made a checkpoint for a reader behind the kept log",
      {{"topic", topic_}, {"base", std::to_string(base)}, {"bytes", std::to_string(text.size())}}});
  std::lock_guard lock(checkpoint_mutex_);
  checkpoint_ = std::move(checkpoint);
  snapshot_ = std::make_shared<const std::string>(std::move(text));
}

std::size_t Replicated::log_bytes() const {
  std::lock_guard lock(log_mutex_);
  return log_bytes_;
}

// A writer has no catch-up queue and reports 0.
std::size_t Replicated::catch_up_asked() const { return queue_ ? queue_->queue.size() : 0; }

std::size_t Replicated::pending_bytes() const {
  std::lock_guard lock(replica_mutex_);
  return replica_.pending_bytes;
}

void Replicated::set_log_limits(LogLimits limits) {
  std::lock_guard lock(log_mutex_);
  // Does not trim the log at once; the new limits take effect with the next entry appended.
  limits_ = limits;
}

std::vector<std::uint64_t> Replicated::log_versions() const {
  std::lock_guard lock(log_mutex_);
  std::vector<std::uint64_t> versions;
  versions.reserve(log_.size());
  for (const auto& entry : log_) versions.push_back(entry.version);
  return versions;
}

void Replicated::set_checkpoint(std::optional<Checkpoint> checkpoint) {
  std::lock_guard lock(checkpoint_mutex_);
  checkpoint_ = std::move(checkpoint);
  // The held text belongs to the previous checkpoint. Without it on_snapshot() refuses requests,
  // so readers need a loader that finds the given content id elsewhere.
  snapshot_.reset();
}

void Replicated::set_read_check(ReadCheck check) {
  std::lock_guard lock(read_check_mutex_);
  read_check_ = std::move(check);
}

void Replicated::set_snapshot_loader(std::shared_ptr<SnapshotLoader> loader) {
  std::lock_guard lock(loader_mutex_);
  loader_ = std::move(loader);
}

// With no check set, only the writer's own id may read. The check runs with read_check_mutex_
// held, so set_read_check() waits for it to return.
bool Replicated::allowed_to_read(std::string_view from, std::string_view caps) const {
  std::lock_guard lock(read_check_mutex_);
  return read_check_ ? read_check_(from, caps) : from == writer_id_;
}

// Answers with the kept entries from the requested version on and, where it helps, a checkpoint to
// load first. A request that does not decode gets no answer, while a reader that is not allowed
// gets an error.
std::optional<zu::Bytes> Replicated::on_catch_up(const AppMessage& message) {
  auto payload = payload_of(message);
  if (!payload) return std::nullopt;
  auto request = CatchUp::from_json(*payload);
  if (!request) return std::nullopt;
  if (!allowed_to_read(message.from, request->caps.value_or(""))) return error_answer(kCatchUpRefused);

  // Asked for entries the log no longer holds: the reader needs a snapshot
  // that covers every dropped one.
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(log_mutex_);
    dropped = dropped_through_;
  }
  // With versions up to 5 dropped, a request from 5 needs a checkpoint, but one from 6 can be
  // served from the log alone. An existing checkpoint is reused if its base is 5 or more, so
  // several late readers share one snapshot.
  if (dropped > 0 && request->from <= dropped) {
    bool covered = false;
    {
      std::lock_guard lock(checkpoint_mutex_);
      covered = checkpoint_ && checkpoint_->base >= dropped;
    }
    if (!covered) make_checkpoint();
  }

  std::optional<Checkpoint> checkpoint;
  {
    std::lock_guard lock(checkpoint_mutex_);
    checkpoint = checkpoint_;
  }
  // Written by hand so the log's bytes are copied once, straight into the text.
  std::string text = "{\"tail\":[";
  {
    std::lock_guard lock(log_mutex_);
    bool first = true;
    for (const auto& entry : log_) {
      if (entry.version < request->from) continue;
      if (!first) text += ',';
      first = false;
      text += Entry::to_json(entry.version, entry.op);
    }
  }
  text += "],\"redirect\":";
  // A checkpoint below the requested version would tell the reader nothing new. One at base 10 is
  // sent for a request from 3, along with every kept entry from 3 on; after loading it the reader
  // skips those up to 10.
  if (checkpoint && checkpoint->base >= request->from) {
    text += checkpoint->to_json();
  } else {
    text += "null";
  }
  text += '}';
  return bytes_of(text);
}

std::optional<zu::Bytes> Replicated::on_snapshot(const AppMessage& message) const {
  auto payload = payload_of(message);
  if (!payload) return std::nullopt;
  auto request = zu_json::from_bytes<SnapshotRequest>(*payload);
  if (!request) return std::nullopt;
  if (!allowed_to_read(message.from, request->caps.value_or(""))) return error_answer(kCatchUpRefused);
  std::shared_ptr<const std::string> snapshot;
  {
    std::lock_guard lock(checkpoint_mutex_);
    // Sharing the text keeps it alive for this answer even if append_to_log() or set_checkpoint()
    // lets go of it meanwhile. The id must match, as chunks of two snapshots cannot be joined.
    if (checkpoint_ && checkpoint_->cid == request->cid) snapshot = snapshot_;
  }
  if (!snapshot) {
    return error_answer("snapshot " + request->cid +
                        " is not held by the writer (it moved on): catch up again for a newer checkpoint");
  }
  // substr() throws for an offset past the end, so it is refused here. An offset equal to the size
  // is allowed and gives an empty chunk; near the end the chunk is simply shorter.
  if (request->offset > snapshot->size()) {
    return error_answer("offset " + std::to_string(request->offset) + " is past the snapshot's " +
                        std::to_string(snapshot->size()) + " bytes");
  }
  const std::string_view chunk =
      std::string_view(*snapshot).substr(static_cast<std::size_t>(request->offset), kSnapshotChunkBytes);
  std::string out;
  // Two hexadecimal digits for each byte, plus room for the keys and the size.
  out.reserve(chunk.size() * 2 + 48);
  zu_json::Writer w(out);
  w.begin_object();
  w.key("size");
  w.u64(snapshot->size());
  w.key("hex");
  w.string(zu::hex_encode(zu::as_bytes(chunk)));
  w.end_object();
  return bytes_of(out);
}

void Replicated::on_entry(const AppMessage& message) {
  // Only the writer's own messages count; what others send on the topic is ignored.
  if (message.from != writer_id_) return;
  auto payload = payload_of(message);
  if (!payload) return;
  auto entry = Entry::from_json(*payload);
  if (!entry) return;
  apply(entry->version, entry->op);
}

// Takes entries from the topic and from catch-up alike, in whatever order they come. With 4
// applied, version 7 is parked and 5 is asked for; 5 is then applied at once, and when 6 arrives
// it is applied and draining takes 7 along. Versions already reached are ignored.
void Replicated::apply(std::uint64_t version, const zu::Bytes& op) {
  std::optional<std::uint64_t> missing;
  bool advanced = false;
  {
    std::lock_guard lock(replica_mutex_);
    if (version <= replica_.applied) return;
    if (version == replica_.applied + 1) {
      apply_op(replica_.state, op);
      replica_.applied = version;
      drain_pending();
      advanced = true;
    } else {
      auto& pending = replica_.pending;
      const auto parked = pending.find(version);
      // A version parked again replaces the earlier bytes, so their size is taken off first: 100
      // bytes held, 10 replaced by 30, gives 120. A replacement needs no new slot and is allowed
      // even when the entry count is at its limit.
      const std::size_t replaced = parked == pending.end() ? 0 : parked->second.size();
      const bool room = parked != pending.end() || pending.size() < kMaxPendingEntries;
      if (room && replica_.pending_bytes - replaced + op.size() <= kMaxPendingBytes) {
        replica_.pending_bytes = replica_.pending_bytes - replaced + op.size();
        pending.insert_or_assign(version, op);
      }
      // Asked for even if the entry found no room: catch-up from the gap brings the later entries
      // again as well.
      missing = replica_.applied + 1;
    }
  }
  if (advanced) publish_applied();
  if (missing && queue_) queue_->ask(*missing);
}

// Applies parked entries for as long as the next version is there. The caller holds replica_mutex_
// and publishes the new version afterwards. The size is taken off before the erase, which destroys
// the bytes.
void Replicated::drain_pending() {
  auto& pending = replica_.pending;
  for (auto it = pending.find(replica_.applied + 1); it != pending.end(); it = pending.find(replica_.applied + 1)) {
    apply_op(replica_.state, it->second);
    replica_.applied = it->first;
    replica_.pending_bytes -= it->second.size();
    pending.erase(it);
  }
}

// Reads and stores under the lock, so the signal never goes back: without it, a thread that had
// read 5 could store it after another had stored 6. Callers must have released replica_mutex_
// first.
void Replicated::publish_applied() {
  std::lock_guard lock(replica_mutex_);
  applied_signal_.store(replica_.applied);
}

void Replicated::install_snapshot(StateMap snapshot, std::uint64_t base) {
  {
    std::lock_guard lock(replica_mutex_);
    // Entries may have arrived while the snapshot was loading; installing an older state over them
    // would undo them.
    if (replica_.applied >= base) return;
    replica_.state = std::move(snapshot);
    replica_.applied = base;
    auto& pending = replica_.pending;
    // With base 10 and 8, 10, 11 and 13 parked, this points at 11: 8 and 10 are already in the
    // snapshot and are dropped, then draining applies 11 and leaves 13 waiting for 12.
    const auto covered = pending.upper_bound(base);
    for (auto it = pending.begin(); it != covered; ++it) replica_.pending_bytes -= it->second.size();
    pending.erase(pending.begin(), covered);
    drain_pending();
  }
  publish_applied();
}

// The reader's catch-up loop, which does not end by itself: wait for a gap, ask the writer,
// install a snapshot if one is needed, then apply the tail. One request is under way at a time.
asio::awaitable<void> Replicated::run() {
  auto executor = co_await asio::this_coro::executor;
  auto& queue = queue_->queue;
  std::optional<std::uint64_t> from;
  auto backoff = kCatchUpFirstBackoff;
  for (;;) {
    if (!from) from = co_await queue.pop();
    // On a retry `from` still holds the version last asked for; anything queued in the meantime is
    // merged into it, so one request covers every gap.
    from = queue_->take_all(*from);

    const std::string request = CatchUp::to_json(*from, caps_);
    auto answer = co_await router_->api().request(writer_id_, catch_up_topic_, bytes_of(request), kCatchUpTimeoutMs);
    std::optional<CatchUpReply> reply;
    if (answer) {
      if (auto decoded = CatchUpReply::from_json(*answer)) reply = std::move(*decoded);
    }
    // A missing and an unreadable answer are treated alike. `from` is kept, so the same gap is
    // asked for again after a wait that doubles up to kCatchUpMaxBackoff.
    if (!reply) {
      asio::steady_timer timer(executor, backoff);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min(backoff * 2, kCatchUpMaxBackoff);
      continue;
    }

    // A redirect nobody can load asks again from version 1, after the
    // back-off: the writer keeps answering with the same redirect, and
    // asking again at once would spin. A failed load waits the same way.
    bool unloadable = false;
    // Read before the snapshot and the tail are applied, so that progress through either counts
    // below.
    const std::uint64_t applied_before = applied_version();
    if (reply->redirect) {
      const Checkpoint& checkpoint = *reply->redirect;
      std::uint64_t applied = 0;
      {
        std::lock_guard lock(replica_mutex_);
        applied = replica_.applied;
      }
      // Entries from the topic may have carried the replica past the checkpoint while the answer
      // was on its way; then there is nothing to load.
      if (applied < checkpoint.base) {
        std::shared_ptr<SnapshotLoader> loader;
        {
          std::lock_guard lock(loader_mutex_);
          // Copied so that the lock is not held while loading suspends, and the loader stays alive
          // even if it is replaced meanwhile.
          loader = loader_;
        }
        if (!loader) {
          queue_->ask(1);
          unloadable = true;
        } else {
          auto snapshot = co_await loader->load(checkpoint.cid);
          if (snapshot) {
            install_snapshot(std::move(*snapshot), checkpoint.base);
          } else {
            // Asking again at once would fetch the same failing snapshot.
            unloadable = true;
            zu_node_client::events::emit(zu_node_client::events::Event{
                zu_node_client::events::Level::Warn,
                kTarget,
                "snapshot load failed: " + error_chain(snapshot.error()),
                {{"cid", checkpoint.cid}, {"base", std::to_string(checkpoint.base)}}});
          }
        }
      }
    }
    // Comes after the snapshot, so that the entries following its base connect. If they still do
    // not, apply() parks them and queues the gap again.
    for (const auto& entry : reply->tail) apply(entry.version, entry.op);
    from.reset();
    // An answer that moved nothing while a gap is still asked for would be
    // asked for again at once and answered the same way: a spin as well.
    const bool stuck = applied_version() == applied_before && !queue.empty();
    if (!unloadable && !stuck) {
      backoff = kCatchUpFirstBackoff;
      continue;
    }
    asio::steady_timer timer(executor, backoff);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    backoff = std::min(backoff * 2, kCatchUpMaxBackoff);
  }
}

}  // namespace zu_coord
