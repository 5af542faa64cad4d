#pragma once
// Runs a coroutine to completion on a test's own io_context, giving up after
// a generous limit so that a fault shows as a failure, not a hung test.
// Header-only; the test links Boost's headers.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zu_testing {

// Awaits `task` and puts its value into `out`: co_spawn wants a
// default-constructible result, so the value goes aside.
template <class T>
boost::asio::awaitable<void> keep(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task,
            std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, keep(std::move(task), result), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("the task did not finish in time");
  return std::move(*result);
}

inline void run_async(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto done = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)run_async(io, done(std::move(task)), limit);
}

}  // namespace zu_testing
