#pragma once
// The program's asynchronous runtime: one io_context driven by the main
// thread (the asynchronous main and the synchronous handlers run there) and a
// pool of worker threads for blocking work, started on first use so short
// commands never pay for it.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zu_iam::main {

class Runtime {
 public:
  // Throws when the system refuses the event loop's resources.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

  // One thread per core.
  boost::asio::thread_pool& workers();

  // Runs `task` to completion on the calling thread, together with whatever
  // else it starts on io(). Rethrows an exception that escapes the task.
  // Background tasks the task left running (a service's router, its
  // re-advertising) go no further once it is done: the loop stops with it.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      io_.stop();
    });
    io_.run();
    io_.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

 private:
  boost::asio::io_context io_{1};
  std::once_flag workers_started_;
  std::unique_ptr<boost::asio::thread_pool> workers_;
};

}  // namespace zu_iam::main
