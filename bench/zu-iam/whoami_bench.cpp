// Start-to-exit time of `zu-iam whoami` (key already on disk), and of
// /bin/true as the floor any process start pays. Wall-clock time: the
// parent only waits. Run the program of a Release build; the figure to read
// is the median.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zu_testing/temp_dir.hpp"

extern char** environ;

namespace {

// Runs the program with its output sent to /dev/null; returns the exit status.
int run_once(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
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

void BM_ZuIamWhoami(benchmark::State& state) {
  zu_testing::TempDir data;
  run_loop(state, {ZU_IAM_PROGRAM, "--data-dir", data.path().string(), "whoami"});
}

}  // namespace

BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_ZuIamWhoami)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
