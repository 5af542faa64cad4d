#pragma once
// Signals sent to one thread at a high rate, as a program with timers or an
// embedder's handlers gets them: while a SignalStorm lives, the thread that
// made it gets SIGUSR2 every `gap`, caught by a handler installed without
// SA_RESTART, so its blocking calls end early with EINTR again and again.
// The storm ends by itself after `limit`, so a call that never ends under
// it still lets the test go on. Made and ended on the same thread.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zu_testing {

class SignalStorm {
 public:
  explicit SignalStorm(std::chrono::microseconds gap = std::chrono::milliseconds(1),
                       std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~SignalStorm();
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // True once the storm has stopped for its limit rather than its end.
  bool ran_out() const { return ran_out_.load(); }
  // Signals caught so far.
  static int caught();

 private:
  struct sigaction old_action_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ran_out_{false};
  std::thread sender_;
};

}  // namespace zu_testing
