#pragma once
// What the asynchronous client's calls and streams wait on. A Waiter
// resumes one waiting coroutine on its own executor; a call's outcome is a
// SlotOutcome (see async_calls.hpp). An Inbox takes a stream's frames in
// order; its state lives on the connection's strand, where the reader hands
// frames over and its deadline timer fires, so an item and its timer never
// race; waiters may await from any executor and are resumed on their own.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "deadline.hpp"
#include "zu/bytes.hpp"
#include "zu_wire/async_client.hpp"
#include "zu_wire/frame.hpp"

namespace zu_wire::net::detail {

using Clock = std::chrono::steady_clock;
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

using ::zu_wire::detail::deadline_after;

// One frame as the reader hands it over.
struct Reply {
  std::uint8_t kind = 0;
  zu::Bytes payload;
};

// A move-only completion handler, resumed through its own executor.
template <class Arg>
class Waiter {
 public:
  Waiter() = default;
  template <class Handler>
  explicit Waiter(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Posts the handler with `arg` to its executor.
  void complete(Arg arg) {
    auto impl = std::move(impl_);
    impl->post(std::move(arg));
  }

  // Runs the handler here and now: only on its own executor.
  void invoke(Arg arg) {
    auto impl = std::move(impl_);
    impl->invoke(std::move(arg));
  }

  // The handler's executor.
  boost::asio::any_io_executor executor() const { return impl_->executor(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Arg arg) = 0;
    virtual void invoke(Arg arg) = 0;
    virtual boost::asio::any_io_executor executor() const = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post(Arg arg) override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, [h = std::move(handler), a = std::move(arg)]() mutable { h(std::move(a)); });
    }
    void invoke(Arg arg) override { handler(std::move(arg)); }
    boost::asio::any_io_executor executor() const override { return boost::asio::get_associated_executor(handler); }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

struct SlotOutcome {
  enum class State : std::uint8_t { Answer, Closed, Timeout };
  State state = State::Closed;
  Reply reply;
};

struct InboxOutcome {
  enum class State : std::uint8_t { Item, End, Refused, Closed, Timeout, Cut };
  State state = State::Closed;
  zu::Bytes payload;  // the item, or the refusal's payload
};

// One open stream's frames in arrival order, at most kMaxStreamItems items
// of kMaxStreamBytes in all. Once the end, a refusal, the cut or the end of
// the connection has been handed out, every later wait gets the same.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  explicit Inbox(const Strand& strand) : strand_(strand), timer_(strand) {}

  // On the strand: a frame of kind K_ITEM, K_END or K_ERR. False when the
  // item would take the stream past its bounds: it is dropped, and so is
  // every later frame; once the items kept are handed out, waits get Cut.
  // The caller then takes the stream off the connection and cancels it
  // (claim_end).
  bool push(Reply reply) {
    if (cut_) return false;
    if (reply.kind == K_ITEM) {
      if (items_ >= kMaxStreamItems || reply.payload.size() > kMaxStreamBytes - item_bytes_) {
        cut_ = true;
        if (waiter_) hand_out();
        return false;
      }
      ++items_;
      item_bytes_ += reply.payload.size();
    } else {
      ended_on_wire_ = true;
    }
    frames_.push_back(std::move(reply));
    if (waiter_) hand_out();
    return true;
  }
  // On the strand: the connection ended.
  void close() {
    connection_ended_ = true;
    if (waiter_) hand_out();
  }
  // From anywhere: the stream is over for this client (its items can no
  // longer be read); later waits get a refusal with this payload.
  void fail(zu::Bytes refusal) {
    boost::asio::post(strand_, [self = shared_from_this(), r = std::move(refusal)]() mutable {
      self->frames_.clear();
      self->items_ = 0;
      self->item_bytes_ = 0;
      self->terminal_ = InboxOutcome{InboxOutcome::State::Refused, std::move(r)};
    });
  }

  // From anywhere: the client gave the stream up; a wait still going on
  // ends Closed once the items already here are handed out.
  void drop() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  // From anywhere: true for the one caller that is to send the stream's end
  // frame (a cancel); false for every other, and once the server ended or
  // refused the stream.
  bool claim_end() { return !ended_on_wire_.exchange(true); }

  // Waits for the next frame until `deadline` (none at max). One wait at a
  // time: a second one ends the first with Timeout.
  boost::asio::awaitable<InboxOutcome> next(Clock::time_point deadline) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(InboxOutcome)>(
        [self = shared_from_this(), deadline](auto handler) {
          Waiter<InboxOutcome> waiter(std::move(handler));
          boost::asio::dispatch(self->strand_, [self, deadline, w = std::move(waiter)]() mutable {
            self->start(deadline, std::move(w));
          });
        },
        boost::asio::use_awaitable);
  }

 private:
  void start(Clock::time_point deadline, Waiter<InboxOutcome> waiter) {
    if (waiter_) finish({InboxOutcome::State::Timeout, {}});
    waiter_ = std::move(waiter);
    if (terminal_ || !frames_.empty() || cut_ || connection_ended_) return hand_out();
    if (deadline == Clock::time_point::max()) return;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), w = waits_](const boost::system::error_code& ec) {
      // Only the wait this timer was set for may time out.
      if (!ec && self->waiter_ && self->waits_ == w) self->finish({InboxOutcome::State::Timeout, {}});
    });
  }
  void hand_out() {
    if (terminal_) return finish(*terminal_);
    if (!frames_.empty()) {
      Reply reply = std::move(frames_.front());
      frames_.pop_front();
      switch (reply.kind) {
        case K_ITEM:
          --items_;
          item_bytes_ -= reply.payload.size();
          return finish({InboxOutcome::State::Item, std::move(reply.payload)});
        case K_END:
          terminal_ = InboxOutcome{InboxOutcome::State::End, {}};
          break;
        default:
          terminal_ = InboxOutcome{InboxOutcome::State::Refused, std::move(reply.payload)};
          break;
      }
      return finish(*terminal_);
    }
    if (cut_) {
      terminal_ = InboxOutcome{InboxOutcome::State::Cut, {}};
      return finish(*terminal_);
    }
    if (connection_ended_) {
      terminal_ = InboxOutcome{InboxOutcome::State::Closed, {}};
      finish(*terminal_);
    }
  }
  void finish(InboxOutcome outcome) {
    ++waits_;
    timer_.cancel();
    waiter_.complete(std::move(outcome));
  }

  Strand strand_;
  boost::asio::steady_timer timer_;
  std::deque<Reply> frames_;
  std::size_t items_ = 0;       // K_ITEM frames in frames_
  std::size_t item_bytes_ = 0;  // their payloads' bytes
  std::optional<InboxOutcome> terminal_;
  bool cut_ = false;  // an item past the bounds came: nothing more is taken
  bool connection_ended_ = false;
  std::atomic<bool> ended_on_wire_{false};  // ended by the server, or its cancel claimed
  std::uint64_t waits_ = 0;  // counts finished waits, so a stale timer is told apart
  Waiter<InboxOutcome> waiter_;
};

}  // namespace zu_wire::net::detail
