// Start-to-exit time of `zu-iam whoami` (key already on disk), and of
// /bin/true as the floor any process start pays. Wall-clock time: the
// parent only waits. Run the program of a Release build; the figure to read
// is the median.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zu/child_process.hpp"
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

void BM_ZuIamWhoami(benchmark::State& state) { run_loop(state, {ZU_IAM_PROGRAM, "--data-dir", data_dir(), "whoami"}); }

// The same key file read and its public key printed by a small C program.
void BM_CBaseline(benchmark::State& state) {
  run_once({ZU_IAM_PROGRAM, "--data-dir", data_dir(), "whoami"});
  run_loop(state, {ZU_IAM_BASELINE, data_dir()});
}

}  // namespace

BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_CBaseline)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_ZuIamWhoami)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
