#include "zu_iam/main/runtime.hpp"

#include <thread>

namespace zu_iam::main {

Runtime::Runtime() = default;

// The pool's own destructor stops it and joins its threads.
Runtime::~Runtime() = default;

boost::asio::thread_pool& Runtime::workers() {
  std::call_once(workers_started_, [this] {
    unsigned n = std::thread::hardware_concurrency();
    workers_ = std::make_unique<boost::asio::thread_pool>(n == 0 ? 1 : n);
  });
  return *workers_;
}

}  // namespace zu_iam::main
