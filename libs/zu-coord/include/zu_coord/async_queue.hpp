#pragma once
// A queue with one receiving coroutine and any number of senders on any
// thread. The receiver waits on a timer of its own executor, which must be
// single-threaded or a strand; a sender wakes it by posting the timer's
// cancellation there, so a wake-up is never lost between the receiver's
// check and its wait (at worst one wait ends early and is simply resumed).

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zu_coord {

template <class T>
class AsyncQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AsyncQueue(boost::asio::any_io_executor receiver)
      : shared_(std::make_shared<Shared>(std::move(receiver))) {}

  // Copies share the queue.
  AsyncQueue(const AsyncQueue&) = default;
  AsyncQueue& operator=(const AsyncQueue&) = default;

  void push(T value) const {
    bool waiting = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->items.push_back(std::move(value));
      waiting = shared_->waiting;
    }
    if (waiting) poke();
  }

  // Ends a pending (or the next) wait without an item.
  void wake() const {
    bool waiting = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->woken = true;
      waiting = shared_->waiting;
    }
    if (waiting) poke();
  }

  std::optional<T> try_pop() const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->items.empty()) return std::nullopt;
    T value = std::move(shared_->items.front());
    shared_->items.pop_front();
    return value;
  }

  bool empty() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->items.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->items.size();
  }

  // Waits until an item is queued, wake() is called or `deadline` passes;
  // true when an item is there. Receiver only.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) const {
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->items.empty()) {
          shared_->waiting = false;
          co_return true;
        }
        if (shared_->woken || Clock::now() >= deadline) {
          shared_->woken = false;
          shared_->waiting = false;
          co_return false;
        }
        shared_->waiting = true;
      }
      shared_->timer.expires_at(deadline);
      boost::system::error_code ec;
      co_await shared_->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  // The next item; waits as long as it takes. Receiver only.
  boost::asio::awaitable<T> pop() const {
    for (;;) {
      if (auto value = try_pop()) co_return std::move(*value);
      (void)co_await wait_until(Clock::time_point::max());
    }
  }

 private:
  struct Shared {
    explicit Shared(boost::asio::any_io_executor e) : executor(e), timer(std::move(e)) {}
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer timer;  // touched on `executor` only
    std::mutex mutex;
    std::deque<T> items;
    bool waiting = false;
    bool woken = false;
  };

  void poke() const {
    boost::asio::post(shared_->executor, [shared = shared_] { shared->timer.cancel(); });
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace zu_coord
