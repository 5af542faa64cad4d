// Start-to-exit time of `zu-iam whoami` (key already on disk) against a
// small C program that reads the same key file and prints the same public
// key, and /bin/true as the floor any process start pays. Wall-clock time:
// the parent only waits. Run the program of a Release build.
//
// BM_WhoamiVsBaseline (the figure that counts) runs both in alternating
// blocks (zu_bench::Pairs), so that a change in the machine's load while it
// runs falls on both sides alike, and prints the median over the pairs of
// whoami's time over the C program's (target <= 1.5), its quartiles, each
// side's median time per run and the load average.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zu/child_process.hpp"
#include "zu_bench/pairs.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

// Runs the program with its output sent to /dev/null; returns the exit status.
int run_once(const std::vector<std::string>& args) {
  zu::ChildSpec spec(args);
  spec.out = zu::ChildStream::null();
  auto child = zu::Child::start(spec);
  if (!child) return -1;
  auto status = child->wait();
  return status ? status->code() : -1;
}

void run_loop(benchmark::State& state, const std::vector<std::string>& args) {
  if (run_once(args) != 0) {
    state.SkipWithError("the program failed");
    return;
  }
  for (auto _ : state) {
    if (run_once(args) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
}

void BM_BinTrue(benchmark::State& state) { run_loop(state, {"/bin/true"}); }

// One data folder for both programs; the first whoami creates the key.
const std::string& data_dir() {
  static zu_testing::TempDir data;
  static const std::string path = data.path().string();
  return path;
}

// Runs of each program per block of a pair: a run takes a few milliseconds.
constexpr int kRunsPerBlock = 10;

zu_bench::PairFigures g_figures;
double g_load_before = -1;

// Whoami against the same key file read and its public key printed by a
// small C program, in alternating blocks.
void BM_WhoamiVsBaseline(benchmark::State& state) {
  const std::vector<std::string> whoami = {ZU_IAM_PROGRAM, "--data-dir", data_dir(), "whoami"};
  const std::vector<std::string> baseline = {ZU_IAM_BASELINE, data_dir()};
  // The first whoami creates the key the C program reads.
  if (run_once(whoami) != 0 || run_once(baseline) != 0) {
    state.SkipWithError("the program failed");
    return;
  }
  const auto block = [](const std::vector<std::string>& args) {
    return [&args] {
      for (int i = 0; i < kRunsPerBlock; ++i) {
        if (run_once(args) != 0) return false;
      }
      return true;
    };
  };
  g_load_before = zu_bench::load_average();
  g_figures = zu_bench::run_pairs(state, block(baseline), block(whoami), "the program failed");
  state.counters["baseline_ms"] = g_figures.floor_s / kRunsPerBlock * 1e3;
  state.counters["whoami_ms"] = g_figures.measured_s / kRunsPerBlock * 1e3;
  state.counters["over_baseline"] = g_figures.ratio;
}

}  // namespace

BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_WhoamiVsBaseline)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& f = g_figures;
  if (f.pairs == 0) return 0;
  std::printf(
      "\nzu-iam whoami / C program reading the same key: median of %zu pairs %.3f (target <= 1.5); quartiles "
      "%.3f-%.3f, extremes %.3f-%.3f; medians C program %.2f ms, whoami %.2f ms per run; load average %.2f before, "
      "%.2f after (%d runs a block)\n",
      f.pairs, f.ratio, f.low, f.high, f.lowest, f.highest, f.floor_s / kRunsPerBlock * 1e3,
      f.measured_s / kRunsPerBlock * 1e3, g_load_before, zu_bench::load_average(), kRunsPerBlock);
  return 0;
}
