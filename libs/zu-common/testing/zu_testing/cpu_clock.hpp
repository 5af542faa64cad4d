#pragma once
// A clock of the calling thread's own CPU time, for tests that bound what
// some work costs: tests run side by side on shared cores, and the wall
// clock would count the other tests' turns too.

#include <chrono>
#include <ctime>

namespace zu_testing {

struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;

  static time_point now() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }
};

}  // namespace zu_testing
