#pragma once
// Runs a coroutine on an executor of the caller's and waits for its result
// on the calling thread.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <future>
#include <memory>

namespace wire_ws_testing {

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(task));
}
}  // namespace detail

// The result once it is there; the coroutine runs on `executor`.
template <class T, class Executor>
std::future<T> start(const Executor& executor, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto failed = [promise](std::exception_ptr e) {
    if (e) promise->set_exception(e);
  };
  boost::asio::co_spawn(executor, detail::deliver(std::move(task), promise), std::move(failed));
  return future;
}

template <class T, class Executor>
T run_on(const Executor& executor, boost::asio::awaitable<T> task) {
  return start(executor, std::move(task)).get();
}

}  // namespace wire_ws_testing
