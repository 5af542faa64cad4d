#pragma once
// Alternating pairs that give a ratio to a floor, pinning a benchmark's
// threads to one CPU, and the load average to print beside the figures.
//
// Why pairs: the machines these run on are shared, so the load changes
// while a benchmark runs. Each pair runs one block of the floor and one
// block of the measured path back to back, in alternating order, and keeps
// their ratio; the median over the pairs is what a change in load leaves
// alone. Each block's process CPU time is kept beside its wall time.

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace zu_bench {

using Clock = std::chrono::steady_clock;

// The q-quantile (0 <= q <= 1) of `values`; 0 when there are none.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

inline double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

// CPU time of the whole process (every thread), or of the calling thread,
// in seconds.
inline double cpu_s(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
inline double process_cpu_s() { return cpu_s(CLOCK_PROCESS_CPUTIME_ID); }
inline double thread_cpu_s() { return cpu_s(CLOCK_THREAD_CPUTIME_ID); }

// The system's load average over the last minute, -1 when unknown: printed
// beside a run's figures, to tell how busy the machine was.
inline double load_average() {
  double one_minute = 0;
  return ::getloadavg(&one_minute, 1) == 1 ? one_minute : -1;
}

// Pins the calling thread, and so every thread it starts meanwhile, to the
// first CPU it may run on; puts the old set back when dropped. With both
// peers on one core a round trip costs the same whichever core the
// scheduler would have woken, and nothing runs in parallel that the floor
// could not also use.
class PinToOneCpu {
 public:
  PinToOneCpu() {
    if (::pthread_getaffinity_np(::pthread_self(), sizeof old_, &old_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &old_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0) cpu_ = cpu;
      return;
    }
  }
  ~PinToOneCpu() {
    if (cpu_ >= 0) ::pthread_setaffinity_np(::pthread_self(), sizeof old_, &old_);
  }
  PinToOneCpu(const PinToOneCpu&) = delete;
  PinToOneCpu& operator=(const PinToOneCpu&) = delete;

  // The CPU, or -1 when pinning failed.
  int cpu() const { return cpu_; }

 private:
  cpu_set_t old_{};
  int cpu_ = -1;
};

// What a run of pairs gives: each side's median block time (wall, process
// CPU and the CPU of the thread that ran the block), and the median and
// quartiles and extremes over the pairs of the measured wall time over the floor's.
struct PairFigures {
  double floor_s = 0;
  double measured_s = 0;
  double ratio = 0;
  double low = 0;   // first quartile
  double high = 0;  // third quartile
  std::size_t pairs = 0;
  double lowest = 0;
  double highest = 0;
  double floor_cpu_s = 0;
  double measured_cpu_s = 0;
  double floor_thread_cpu_s = 0;
  double measured_thread_cpu_s = 0;
};

// Times of a floor and a measured path in alternating blocks.
class Pairs {
 public:
  // Runs one block of each, the floor first in every other pair; false
  // when either block fails.
  template <class Floor, class Measured>
  bool run(Floor&& floor, Measured&& measured) {
    return run(floor, measured, [] {});
  }

  // The same with `settle` run untimed after every block: for a path that
  // leaves work running on other threads after its block ends, which the
  // next block, whichever it is, would otherwise pay for.
  template <class Floor, class Measured, class Settle>
  bool run(Floor&& floor, Measured&& measured, Settle&& settle) {
    Timed floor_t, measured_t;
    const auto settled = [&settle](auto& block, Timed& out) {
      const bool ok = timed(block, out);
      settle();
      return ok;
    };
    if (floor_first()) {
      if (!settled(floor, floor_t) || !settled(measured, measured_t)) return false;
    } else {
      if (!settled(measured, measured_t) || !settled(floor, floor_t)) return false;
    }
    floor_.push_back(floor_t);
    measured_.push_back(measured_t);
    return true;
  }

  // For blocks that time themselves (wall time only): whether the next pair
  // runs the floor first, and the pair's two times once both have run.
  bool floor_first() const { return floor_.size() % 2 == 0; }
  void add(double floor_s, double measured_s) {
    floor_.push_back({floor_s, 0, 0});
    measured_.push_back({measured_s, 0, 0});
  }

  PairFigures figures() const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < floor_.size(); ++i) {
      if (floor_[i].wall > 0) ratios.push_back(measured_[i].wall / floor_[i].wall);
    }
    PairFigures f;
    f.floor_s = median(pick(floor_, &Timed::wall));
    f.measured_s = median(pick(measured_, &Timed::wall));
    f.ratio = quantile(ratios, 0.5);
    f.low = quantile(ratios, 0.25);
    f.high = quantile(ratios, 0.75);
    f.lowest = quantile(ratios, 0);
    f.highest = quantile(ratios, 1);
    f.pairs = floor_.size();
    f.floor_cpu_s = median(pick(floor_, &Timed::cpu));
    f.measured_cpu_s = median(pick(measured_, &Timed::cpu));
    f.floor_thread_cpu_s = median(pick(floor_, &Timed::thread_cpu));
    f.measured_thread_cpu_s = median(pick(measured_, &Timed::thread_cpu));
    return f;
  }

 private:
  struct Timed {
    double wall = 0;
    double cpu = 0;
    double thread_cpu = 0;
  };

  template <class F>
  static bool timed(F& block, Timed& out) {
    const double cpu = process_cpu_s();
    const double thread_cpu = thread_cpu_s();
    const auto start = Clock::now();
    if (!block()) return false;
    out.wall = std::chrono::duration<double>(Clock::now() - start).count();
    out.thread_cpu = thread_cpu_s() - thread_cpu;
    out.cpu = process_cpu_s() - cpu;
    return true;
  }
  static std::vector<double> pick(const std::vector<Timed>& all, double Timed::*field) {
    std::vector<double> out;
    out.reserve(all.size());
    for (const auto& t : all) out.push_back(t.*field);
    return out;
  }

  std::vector<Timed> floor_;
  std::vector<Timed> measured_;
};

// One pair per iteration of a benchmark's `state`; at the first failing
// block the benchmark is skipped with `failure`. The figures of the pairs
// run.
template <class State, class Floor, class Measured>
PairFigures run_pairs(State& state, Floor&& floor, Measured&& measured, const char* failure) {
  return run_pairs(state, floor, measured, failure, [] {});
}

// The same with `settle` run untimed after every block (Pairs::run).
template <class State, class Floor, class Measured, class Settle>
PairFigures run_pairs(State& state, Floor&& floor, Measured&& measured, const char* failure, Settle&& settle) {
  Pairs pairs;
  for (auto _ : state) {
    if (!pairs.run(floor, measured, settle)) {
      state.SkipWithError(failure);
      break;
    }
  }
  return pairs.figures();
}

}  // namespace zu_bench
