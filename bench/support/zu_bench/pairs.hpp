#pragma once
// Alternating pairs that give a ratio to a floor.
//
// Why pairs: the machines these run on are shared, so the load changes
// while a benchmark runs. Each pair runs one block of the floor and one
// block of the measured path back to back, in alternating order, and keeps
// their ratio; the median over the pairs is what a change in load leaves
// alone.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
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

// What a run of pairs gives: each side's median block time, and the
// median, quartiles and extremes over the pairs of the measured time over
// the floor time.
struct PairFigures {
  double floor_s = 0;
  double measured_s = 0;
  double ratio = 0;
  double low = 0;   // first quartile
  double high = 0;  // third quartile
  std::size_t pairs = 0;
  double lowest = 0;
  double highest = 0;
};

// Times of a floor and a measured path in alternating blocks.
class Pairs {
 public:
  // Runs one block of each, the floor first in every other pair; false
  // when either block fails.
  template <class Floor, class Measured>
  bool run(Floor&& floor, Measured&& measured) {
    double floor_s = 0;
    double measured_s = 0;
    if (floor_first()) {
      if (!timed(floor, floor_s) || !timed(measured, measured_s)) return false;
    } else {
      if (!timed(measured, measured_s) || !timed(floor, floor_s)) return false;
    }
    add(floor_s, measured_s);
    return true;
  }

  // For blocks that time themselves: whether the next pair runs the floor
  // first, and the pair's two times once both have run.
  bool floor_first() const { return floor_s_.size() % 2 == 0; }
  void add(double floor_s, double measured_s) {
    floor_s_.push_back(floor_s);
    measured_s_.push_back(measured_s);
  }

  PairFigures figures() const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < floor_s_.size(); ++i) {
      if (floor_s_[i] > 0) ratios.push_back(measured_s_[i] / floor_s_[i]);
    }
    return {median(floor_s_),
            median(measured_s_),
            quantile(ratios, 0.5),
            quantile(ratios, 0.25),
            quantile(ratios, 0.75),
            floor_s_.size(),
            quantile(ratios, 0),
            quantile(ratios, 1)};
  }

 private:
  template <class F>
  static bool timed(F& block, double& seconds) {
    const auto start = Clock::now();
    if (!block()) return false;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  }

  std::vector<double> floor_s_;
  std::vector<double> measured_s_;
};

}  // namespace zu_bench
