// Cold start to first face ready: zu-net (window, shell page, faces.toml,
// first face assembled and loaded) against a bare WebKitGTK window loading
// the same page, both under one private X server, in alternating pairs
// (zu_bench::Pairs: the bare window first in every other pair). Each start
// gets a fresh HOME, so no engine cache helps either side. The clock runs
// from starting the program until the page's load beacon arrives.
//
// Prints the median over the pairs of zu-net's time over the bare window's
// (target <= 1.05), its quartiles and extremes, each side's median, and the
// machine's load average before and after. --pairs=N sets the number of
// pairs (15 by default).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "loopback_server.hpp"
#include "test_support.hpp"
#include "zu_bench/pairs.hpp"
#include "zu_testing/program.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zu_bench::Clock;
using zu_net_test::HttpAnswer;

struct Beacon {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};

struct Setup {
  zu_net_test::Xvfb x;
  zu_testing::TempDir dir;
  Beacon beacon;
  std::unique_ptr<zu_net_test::LoopbackServer> server;

  Setup() {
    server = std::make_unique<zu_net_test::LoopbackServer>(
        [this](const std::string&) {
          {
            std::lock_guard lock(beacon.mutex);
            ++beacon.count;
          }
          beacon.cv.notify_all();
          return HttpAnswer{200, "", "image/gif"};
        },
        nullptr);
    const fs::path source = fs::path(ZU_NET_BENCH_DIR) / "page";
    fs::create_directories(dir / "page");
    for (const char* f : {"index.html", "page.css"}) fs::copy_file(source / f, dir / "page" / f);
    std::string script = zu_net_test::read_text(source / "page.template.js");
    script.replace(script.find("@BEACON@"), 8, server->base_url() + "/ready");
    zu_net_test::write_text(dir / "page/page.js", script);
    zu_net_test::write_text(dir / "faces.toml", "[[face]]\nname = \"start\"\ntitle = \"Start\"\nfrontend = \"" +
                                                    (dir / "page").string() + "\"\n");
  }

  // Starts one program and answers the seconds until the beacon, or a negative value.
  double start_once(const std::vector<std::string>& argv) {
    zu_testing::TempDir home;
    auto env = zu_net_test::window_env(x, home.path());
    env["BRAMBLE_FACES"] = (dir / "faces.toml").string();
    int before;
    {
      std::lock_guard lock(beacon.mutex);
      before = beacon.count;
    }
    const auto started = Clock::now();
    zu_testing::BackgroundOptions options;
    options.env = env;
    auto child = zu_testing::Background::start(argv, options);
    std::unique_lock lock(beacon.mutex);
    const bool ready = beacon.cv.wait_for(lock, std::chrono::seconds(60), [&] { return beacon.count > before; });
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    lock.unlock();
    if (child) child->stop(std::chrono::milliseconds(0));
    return ready ? took : -1;
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

int g_pairs = 15;
zu_bench::PairFigures g_figures;

void BM_WindowStartPairs(benchmark::State& state) {
  if (!setup().x.ok()) {
    state.SkipWithError(("no X server: " + setup().x.error()).c_str());
    return;
  }
  const std::vector<std::string> bare = {ZU_NET_BARE_WINDOW, "file://" + (setup().dir / "page/index.html").string()};
  const std::vector<std::string> zu = {zu_net_test::zu_net_binary().string()};
  for (auto _ : state) {
    zu_bench::Pairs pairs;
    for (int i = 0; i < g_pairs; ++i) {
      double bare_s = 0;
      double zu_s = 0;
      if (pairs.floor_first()) {
        bare_s = setup().start_once(bare);
        zu_s = setup().start_once(zu);
      } else {
        zu_s = setup().start_once(zu);
        bare_s = setup().start_once(bare);
      }
      if (bare_s < 0 || zu_s < 0) {
        state.SkipWithError("the page did not report ready within 60 s");
        return;
      }
      pairs.add(bare_s, zu_s);
    }
    g_figures = pairs.figures();
    state.SetIterationTime(g_figures.measured_s);
  }
  state.counters["bare_ms"] = g_figures.floor_s * 1000;
  state.counters["zu_net_ms"] = g_figures.measured_s * 1000;
  state.counters["ratio"] = g_figures.ratio;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      g_pairs = std::max(1, std::atoi(argv[i] + 8));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::RegisterBenchmark("BM_WindowStartPairs", BM_WindowStartPairs)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  const double load_before = zu_bench::load_average();
  benchmark::RunSpecifiedBenchmarks();
  const double load_after = zu_bench::load_average();
  benchmark::Shutdown();
  const auto& f = g_figures;
  if (f.pairs == 0) return 0;
  std::printf(
      "window start to first face ready, zu-net / bare WebKitGTK window: median of %zu pairs %.3f (target <= 1.05); "
      "quartiles %.3f-%.3f, extremes %.3f-%.3f; medians bare %.0f ms, zu-net %.0f ms; load average %.2f before, "
      "%.2f after\n",
      f.pairs, f.ratio, f.low, f.high, f.lowest, f.highest, f.floor_s * 1000, f.measured_s * 1000, load_before,
      load_after);
  return 0;
}
