#include "zu_testing/signal_storm.hpp"

#include <pthread.h>
#include <time.h>

namespace zu_testing {
namespace {

std::atomic<int> g_caught{0};

void on_signal(int) { g_caught.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

SignalStorm::SignalStorm(std::chrono::microseconds gap, std::chrono::milliseconds limit) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  ::sigaction(SIGUSR2, &action, &old_action_);
  const pthread_t target = ::pthread_self();
  sender_ = std::thread([this, target, gap, limit] {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stop_.load()) {
      if (std::chrono::steady_clock::now() >= end) {
        ran_out_.store(true);
        return;
      }
      ::pthread_kill(target, SIGUSR2);
      std::this_thread::sleep_for(gap);
    }
  });
}

SignalStorm::~SignalStorm() {
  stop_.store(true);
  sender_.join();
  // A signal still pending would meet the action put back (by default the
  // end of the process): it is taken here first.
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &usr2, &before);
  const timespec no_wait{};
  while (::sigtimedwait(&usr2, nullptr, &no_wait) == SIGUSR2) {
  }
  ::sigaction(SIGUSR2, &old_action_, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

int SignalStorm::caught() { return g_caught.load(); }

}  // namespace zu_testing
