#pragma once
// The supervisor's event log: every step it takes becomes one line, kept in a
// backlog of the last 500 lines and handed to every live subscriber.
//
// Event line, four fields separated by single spaces, nothing escaped:
//   <unix ms> <kind> <name> <detail>
//   1718000000123 start files /home/u/.cache/zu-cargo-target/release/files --port 0
// Line feeds in the detail become spaces, and a detail longer than
// kMaxEventDetail is cut; an empty name or detail leaves its separating
// space in place. Kinds: build, clone, start, exited, failed, update,
// reproduce, and dropped (name "events": a subscriber fell too far behind
// and was cut off).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zu_wire::name {

inline constexpr std::size_t kEventBacklog = 500;
// What one line keeps of its detail; the rest is left out with a note of
// its size. A start command or a failure text from a manifest of megabytes
// would otherwise cut off every subscriber at once and make the backlog
// hold gigabytes.
inline constexpr std::size_t kMaxEventDetail = 64 * 1024;
// What one line keeps of its name (a cell's API name, from its manifest),
// for the same reason; a longer one ends in "...".
inline constexpr std::size_t kMaxEventName = 4 * 1024;
// What one subscriber may have waiting; one that lets more pile up is
// dropped, so a subscriber that stops reading cannot grow without bound.
inline constexpr std::size_t kSubscriberLines = 4096;
inline constexpr std::size_t kSubscriberBytes = 8 * 1024 * 1024;

// One line as emit writes it, at `unix_ms`.
std::string event_line(std::uint64_t unix_ms, std::string_view kind, std::string_view name, std::string_view detail);

namespace detail {
// The bounded queue between the log and one subscriber.
struct EventChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  std::size_t bytes = 0;  // of `lines`
  bool receiver_gone = false;
  bool cut_off = false;  // fell behind by more than the bounds; empty from then on

  enum class Sent : std::uint8_t { Queued, Gone, CutOff };
  // Queues `line` unless the receiver is gone, or cuts the channel off when
  // the line would take it over kSubscriberLines or kSubscriberBytes.
  Sent send(const std::string& line);
};
}  // namespace detail

// The receiving end of a subscription: every line emitted after `watch`, in
// order. Dropping it unsubscribes (noticed at the next emit). A subscriber
// that lets more than kSubscriberLines lines or kSubscriberBytes bytes pile
// up is cut off: its queue is emptied, it gets nothing more, and the log
// notes it with a "dropped" event.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventChannel> channel) : channel_(std::move(channel)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver() { close(); }

  // The next line, waiting as long as it takes; nothing once cut off.
  std::optional<std::string> recv();
  // The next line, or nothing after `timeout` or once cut off.
  std::optional<std::string> recv_for(std::chrono::milliseconds timeout);
  // The next line if one is queued.
  std::optional<std::string> try_recv();
  bool cut_off() const;

 private:
  void close();
  std::shared_ptr<detail::EventChannel> channel_;
};

// The backlog and the subscribers behind one lock. The lock is held only to
// update the backlog and queue a copy per subscriber, which never blocks.
class EventLog {
 public:
  EventLog() = default;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void emit(std::string_view kind, std::string_view name, std::string_view detail);
  // The backlog, oldest first, and a subscription to every later line. Both
  // are taken under one lock, so each line is seen exactly once.
  std::pair<std::vector<std::string>, EventReceiver> watch();

  std::size_t subscriber_count() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> backlog_;
  std::vector<std::shared_ptr<detail::EventChannel>> subscribers_;
};

// The process-wide log; starts empty with the process and is never saved.
// Never destroyed: job and exit-watcher threads are never joined and may
// still emit while the process exits.
extern EventLog& EVENTS;

// EVENTS.emit / EVENTS.watch.
void emit(std::string_view kind, std::string_view name, std::string_view detail);
std::pair<std::vector<std::string>, EventReceiver> watch();

}  // namespace zu_wire::name
