#include "bramble_native/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "bramble_native/ipc.hpp"

namespace bramble_native {

namespace {
// Every call the window lets wait may be waiting on the network at once:
// with fewer threads, one page's calls to a silent cell would hold all of
// them and every other page's calls would queue behind until those ended.
constexpr std::size_t kBlockingThreads = kMostCallsInFlight;

std::size_t task_threads() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }
}  // namespace

struct Runtime::Pools {
  boost::asio::thread_pool tasks{task_threads()};
  boost::asio::thread_pool blocking{kBlockingThreads};
  // Posted and not yet finished, queued or running.
  std::atomic<std::size_t> unfinished{0};

  template <class Job>
  void post(boost::asio::thread_pool& pool, Job job) {
    unfinished.fetch_add(1);
    boost::asio::post(pool, [this, job = std::move(job)] {
      try {
        job();
      } catch (...) {
        // A task answers the page itself; one that throws has nothing left to say.
      }
      unfinished.fetch_sub(1);
    });
  }
};

Runtime::Runtime() = default;

Runtime::~Runtime() {
  if (!pools_) return;
  // Work still queued is dropped; work already running finishes (every
  // blocking step has its own deadline), then the threads are joined.
  pools_->tasks.stop();
  pools_->blocking.stop();
  pools_->blocking.join();
  pools_->tasks.join();
}

Runtime::Pools* Runtime::pools() {
  std::call_once(started_, [this] { pools_ = std::make_unique<Pools>(); });
  return pools_.get();
}

bool Runtime::stop_or_abandon() {
  // Never started: nothing to stop, and nothing may start any more.
  std::call_once(started_, [] {});
  if (!pools_) return true;
  pools_->tasks.stop();
  pools_->blocking.stop();
  // A stopped pool runs no queued handler, so once nothing runs nothing ever will.
  if (pools_->unfinished.load() != 0) return false;
  pools_->blocking.join();
  pools_->tasks.join();
  return true;
}

void Runtime::spawn(std::function<void()> task) {
  if (Pools* started = pools()) started->post(started->tasks, std::move(task));
}

void Runtime::post_blocking(std::function<void()> job) {
  if (Pools* started = pools()) started->post(started->blocking, std::move(job));
}

}  // namespace bramble_native
