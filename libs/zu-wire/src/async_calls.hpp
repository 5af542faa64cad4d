#pragma once
// What the asynchronous client's calls share with its two tasks:
//
//   Outbox     frames on their way to the writer: headers and small payloads
//              back to back in one byte buffer, large payloads moved in
//              whole; the writer takes everything at once, so a burst of
//              calls costs one gathered write and no allocation per frame.
//   CallTable  the calls waiting for their answers, in id order, each with
//              its deadline, and one timer per connection (not one per call)
//              that ends the calls whose deadline has passed and closes the
//              connection when a write has made no progress for the limit.
//
// Every call of a client has the same limit and takes its id and its
// deadline under the table's lock, so deadlines never decrease along the
// ids: the timer only ever looks at the oldest waiting call. It is armed
// when work appears and the table was idle, and re-armed when it fires;
// a call that is answered leaves it alone. Answers, time-outs and the end
// of the connection each settle a call once, under the lock; what comes
// later finds nobody and is dropped.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "async_waits.hpp"
#include "zu/bytes.hpp"
#include "zu_wire/frame.hpp"

namespace zu_wire::net::detail {

// Frames waiting together. Headers and small payloads lie back to back in
// `bytes`; a large payload is moved in whole, never copied; `pieces` keeps
// the order.
struct Batch {
  // A range of `bytes`, or (owned < owned list size) one owned payload.
  struct Piece {
    std::size_t at = 0;
    std::size_t len = 0;
    std::size_t owned = kInBytes;
  };
  static constexpr std::size_t kInBytes = static_cast<std::size_t>(-1);
  // Payloads from this size on are moved in instead of copied.
  static constexpr std::size_t kMoveFrom = 4096;

  std::vector<std::uint8_t> bytes;
  std::vector<zu::Bytes> owned;
  std::vector<Piece> pieces;

  bool empty() const { return pieces.empty(); }

  // `payload` is left empty when it was moved in.
  void append(const Header& head, zu::Bytes& payload) {
    const auto h = head.encode();
    add_bytes(h.data(), h.size());
    if (payload.size() < kMoveFrom) {
      add_bytes(payload.data(), payload.size());
      return;
    }
    pieces.push_back(Piece{0, payload.size(), owned.size()});
    owned.push_back(std::move(payload));
    payload.clear();
  }

  // The batch as buffers, in order; valid until the batch changes.
  void buffers(std::vector<boost::asio::const_buffer>& out) const {
    out.clear();
    for (const Piece& p : pieces) {
      out.emplace_back(p.owned == kInBytes ? bytes.data() + p.at : owned[p.owned].data(), p.len);
    }
  }

  void clear() {
    bytes.clear();
    owned.clear();
    pieces.clear();
  }

 private:
  void add_bytes(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    if (pieces.empty() || pieces.back().owned != kInBytes) pieces.push_back(Piece{bytes.size(), 0, kInBytes});
    bytes.insert(bytes.end(), data, data + n);
    pieces.back().len += n;
  }
};

class Outbox {
 public:
  // Appends one frame; false (and nothing kept) once the outbox is closed.
  // A large `payload` is moved in and left empty.
  bool put(const Header& head, zu::Bytes& payload) {
    Waiter<bool> writer;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      waiting_.append(head, payload);
      if (!held_) writer = std::move(writer_);
    }
    if (writer) writer.complete(true);
    return true;
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // No frame is taken after this; the writer finishes what it holds.
  void close() {
    Waiter<bool> writer;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      writer = std::move(writer_);
    }
    if (writer) writer.complete(false);
  }

  // On the strand: while held, frames wait without waking the writer; the
  // release wakes it once, here (it runs on the strand), for all of them.
  // True when it woke the writer: frames have just been handed to it.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  bool release() {
    Waiter<bool> writer;
    {
      std::lock_guard lock(mu_);
      held_ = false;
      if (!waiting_.empty()) writer = std::move(writer_);
    }
    if (!writer) return false;
    // Already on the writer's strand: no trip through the executor to find that out.
    writer.invoke(true);
    return true;
  }

  // Waits for frames and swaps all of them into `into` (left empty by the
  // caller); false once the outbox is closed and nothing waits. One taker.
  boost::asio::awaitable<bool> take(Batch& into) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!waiting_.empty()) {
          std::swap(into, waiting_);
          co_return true;
        }
        if (closed_) co_return false;
      }
      co_await wait();
    }
  }

 private:
  boost::asio::awaitable<bool> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        [this](auto handler) {
          Waiter<bool> writer(std::move(handler));
          {
            std::lock_guard lock(mu_);
            if (waiting_.empty() && !closed_) {
              writer_ = std::move(writer);
              return;
            }
          }
          writer.complete(true);
        },
        boost::asio::use_awaitable);
  }

  std::mutex mu_;
  Batch waiting_;
  bool closed_ = false;
  bool held_ = false;
  Waiter<bool> writer_;
};

// A call's answer on its way back to the caller.
struct Answer {
  std::uint64_t id = 0;
  Reply reply;
  Waiter<SlotOutcome> waiter;  // set once the call is settled
};

class CallTable : public std::enable_shared_from_this<CallTable> {
 public:
  // `on_stall` runs on the strand when a write has made no progress for `write_limit`.
  CallTable(const Strand& strand, std::chrono::nanoseconds write_limit, std::function<void()> on_stall)
      : strand_(strand), clock_(strand), write_limit_(write_limit), on_stall_(std::move(on_stall)) {}

  // Registers `waiter` under the next id of `ids` with a deadline `limit`
  // from now, then runs `queue(id)` (still under the lock, so nothing can
  // settle the call before its request is queued; it must not wait).
  // Gives the waiter back when the reader has ended or `queue` says the
  // writer is gone: the caller then ends it with Closed. Once the lock is
  // released the call may settle and its caller drop the client: the
  // caller keeps the table alive until this returns.
  template <class Queue>
  Waiter<SlotOutcome> add(Waiter<SlotOutcome> waiter, std::atomic<std::uint64_t>& ids, std::chrono::nanoseconds limit,
                          Queue&& queue) {
    bool arm = false;
    {
      std::lock_guard lock(mu_);
      if (ended_) return waiter;
      const std::uint64_t id = ids.fetch_add(1);
      const Clock::time_point deadline = deadline_after(limit);
      if (calls_.empty()) first_ = id;
      // Ids taken by streams in between leave settled gaps.
      while (first_ + calls_.size() < id) calls_.emplace_back();
      calls_.push_back(Entry{deadline, std::move(waiter)});
      if (!queue(id)) {
        Waiter<SlotOutcome> back = std::move(calls_.back().waiter);
        calls_.pop_back();
        return back;
      }
      if (!armed_ && deadline != Clock::time_point::max()) arm = armed_ = true;
    }
    if (arm) boost::asio::post(strand_, [self = shared_from_this()] { self->rearm(); });
    return {};
  }

  // Settles the calls of `answers` under one lock: each gets its call's
  // waiter, or none when nobody waits (any more).
  void take(std::span<Answer> answers) {
    std::lock_guard lock(mu_);
    for (Answer& answer : answers) {
      if (answer.id < first_ || answer.id - first_ >= calls_.size()) continue;
      answer.waiter = std::move(calls_[answer.id - first_].waiter);
    }
    drop_settled();
  }

  // On the strand: the reader has ended; every waiting call ends Closed and
  // no call is taken any more.
  void end() {
    std::deque<Entry> calls;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      armed_ = true;  // never again
      calls.swap(calls_);
    }
    clock_.cancel();
    for (auto& entry : calls) {
      if (entry.waiter) entry.waiter.complete({SlotOutcome::State::Closed, {}});
    }
  }

  // On the strand: a write is waiting for the peer (from now), or it moved.
  void write_waits() {
    write_since_ = Clock::now();
    bool arm = false;
    {
      std::lock_guard lock(mu_);
      if (!armed_) arm = armed_ = true;
    }
    if (arm) rearm();
  }
  void write_moved() { write_since_ = Clock::time_point::max(); }

  // On the strand: every handle of the client is gone, so a write still
  // waiting for the peer is not waited for any longer.
  void let_go() {
    if (write_since_ == Clock::time_point::max()) return;
    write_since_ = Clock::time_point::max();
    on_stall_();
  }

 private:
  struct Entry {
    Clock::time_point deadline{};
    Waiter<SlotOutcome> waiter;  // empty once settled
  };

  // Under the lock.
  void drop_settled() {
    while (!calls_.empty() && !calls_.front().waiter) {
      calls_.pop_front();
      ++first_;
    }
  }

  // Under the lock: when the timer should fire next; max for never.
  Clock::time_point next_wake() const {
    Clock::time_point at = calls_.empty() ? Clock::time_point::max() : calls_.front().deadline;
    if (write_since_ != Clock::time_point::max()) at = std::min(at, stall_at());
    return at;
  }

  // On the strand: when a waiting write counts as stalled (max: never).
  Clock::time_point stall_at() const {
    const auto limit = std::chrono::duration_cast<Clock::duration>(write_limit_);
    if (limit > Clock::time_point::max() - write_since_) return Clock::time_point::max();
    return write_since_ + limit;
  }

  // On the strand, with armed_ set: sets the timer, or clears armed_ when
  // there is nothing to watch.
  void rearm() {
    Clock::time_point at;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      at = next_wake();
      if (at == Clock::time_point::max()) {
        armed_ = false;
        return;
      }
    }
    clock_.expires_at(at);
    clock_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->fired();
    });
  }

  // On the strand: ends the calls whose deadline passed, then looks for a
  // stalled write.
  void fired() {
    const auto now = Clock::now();
    std::vector<Waiter<SlotOutcome>> late;
    {
      std::lock_guard lock(mu_);
      while (!calls_.empty() && (!calls_.front().waiter || calls_.front().deadline <= now)) {
        if (calls_.front().waiter) late.push_back(std::move(calls_.front().waiter));
        calls_.pop_front();
        ++first_;
      }
    }
    for (auto& waiter : late) waiter.complete({SlotOutcome::State::Timeout, {}});
    if (write_since_ != Clock::time_point::max() && stall_at() <= now) {
      write_since_ = Clock::time_point::max();
      on_stall_();
    }
    rearm();
  }

  Strand strand_;
  boost::asio::steady_timer clock_;  // on the strand
  std::chrono::nanoseconds write_limit_;
  std::function<void()> on_stall_;
  Clock::time_point write_since_ = Clock::time_point::max();  // on the strand

  std::mutex mu_;
  std::deque<Entry> calls_;  // calls_[i] is call first_ + i
  std::uint64_t first_ = 0;
  bool ended_ = false;
  bool armed_ = false;  // the timer is set, or about to be
};

// The answers of one burst of frames, handed back together: one lock to
// settle their calls, and one hand-over per executor instead of one per
// call. Each caller resumes on its own executor: right here when this
// thread already runs it (then the requests those callers make leave in
// one write as soon as they have all run, with no trip through the event
// loop), else by a post. On the strand.
class HandBack {
 public:
  HandBack(std::shared_ptr<CallTable> calls, std::shared_ptr<Outbox> outbox)
      : calls_(std::move(calls)), outbox_(std::move(outbox)) {}

  // Keeps the answer to call `id` for the next flush.
  void add(std::uint64_t id, Reply reply) { answers_.push_back({id, std::move(reply), {}}); }

  // Settles the kept answers' calls and hands them to their callers, in
  // order within each executor; an answer nobody waits for is dropped. True
  // when the callers' next requests went to the writer on the way.
  bool flush() {
    if (answers_.empty()) return false;
    calls_->take(answers_);
    std::vector<Group> groups;
    for (Answer& answer : answers_) {
      if (!answer.waiter) continue;
      auto executor = answer.waiter.executor();
      auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.executor == executor; });
      if (group == groups.end()) group = groups.insert(groups.end(), Group{std::move(executor), {}});
      group->run.items.push_back({std::move(answer.waiter), {SlotOutcome::State::Answer, std::move(answer.reply)}});
    }
    answers_.clear();
    struct Held {
      Outbox& outbox;
      bool released = false;
      explicit Held(Outbox& o) : outbox(o) { outbox.hold(); }
      ~Held() {
        if (!released) outbox.release();
      }
    } held(*outbox_);
    // What a caller run here throws comes out of its executor's run(), as
    // from a post: the executor keeps it for then.
    for (Group& group : groups) boost::asio::dispatch(group.executor, std::move(group.run));
    held.released = true;
    return outbox_->release();
  }

 private:
  struct Item {
    Waiter<SlotOutcome> waiter;
    SlotOutcome outcome;
  };
  // Runs on the callers' executor.
  struct Run {
    std::vector<Item> items;
    void operator()() {
      std::size_t next = 0;
      // Should resuming a caller throw, the callers after it are still
      // resumed, each by a post of its own, as if handed back one by one.
      struct Rest {
        Run& run;
        std::size_t& next;
        ~Rest() {
          for (; next < run.items.size(); ++next) run.items[next].waiter.complete(std::move(run.items[next].outcome));
        }
      } rest{*this, next};
      while (next < items.size()) {
        Item& item = items[next++];
        item.waiter.invoke(std::move(item.outcome));
      }
    }
  };
  struct Group {
    boost::asio::any_io_executor executor;
    Run run;
  };

  std::shared_ptr<CallTable> calls_;
  std::shared_ptr<Outbox> outbox_;
  std::vector<Answer> answers_;
};

}  // namespace zu_wire::net::detail
