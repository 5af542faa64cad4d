#include "bramble_native/runtime.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace bramble_native {

namespace {
constexpr std::size_t kBlockingThreads = 16;

std::size_t task_threads() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }
}  // namespace

struct Runtime::Pools {
  boost::asio::thread_pool tasks{task_threads()};
  boost::asio::thread_pool blocking{kBlockingThreads};
};

Runtime::Runtime() : pools_(std::make_unique<Pools>()) {}

Runtime::~Runtime() {
  // Work still queued is dropped; work already running finishes (every
  // blocking step has its own deadline), then the threads are joined.
  pools_->tasks.stop();
  pools_->blocking.stop();
  pools_->blocking.join();
  pools_->tasks.join();
}

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(pools_->tasks, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A task answers the page itself; one that throws has nothing left to say.
    }
  });
}

void Runtime::post_blocking(std::function<void()> job) {
  boost::asio::post(pools_->blocking, [job = std::move(job)] {
    try {
      job();
    } catch (...) {
    }
  });
}

}  // namespace bramble_native
