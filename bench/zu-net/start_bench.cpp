// Cold start to first face ready: zu-net (window, shell page, faces.toml,
// first face assembled and loaded) against a bare WebKitGTK window loading
// the same page, both under one private X server, alternating in one run.
// Each start gets a fresh HOME, so no engine cache helps either side. The
// clock runs from starting the program until the page's load beacon arrives.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "loopback_server.hpp"
#include "test_support.hpp"
#include "zu_testing/program.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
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
  std::map<std::string, std::vector<double>> seconds;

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

void run_starts(benchmark::State& state, const std::string& name, const std::vector<std::string>& argv) {
  if (!setup().x.ok()) {
    state.SkipWithError(("no X server: " + setup().x.error()).c_str());
    return;
  }
  for (auto _ : state) {
    const double took = setup().start_once(argv);
    if (took < 0) {
      state.SkipWithError("the page did not report ready within 60 s");
      return;
    }
    setup().seconds[name].push_back(took);
    state.SetIterationTime(took);
  }
}

void BM_BareWebKitWindow(benchmark::State& state) {
  run_starts(state, "bare", {ZU_NET_BARE_WINDOW, "file://" + (setup().dir / "page/index.html").string()});
}

void BM_ZuNetWindowToFirstFaceReady(benchmark::State& state) {
  run_starts(state, "zu-net", {zu_net_test::zu_net_binary().string()});
}

constexpr int kRounds = 15;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Single starts, alternating, so both see the same machine state.
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("BM_BareWebKitWindow", BM_BareWebKitWindow)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ZuNetWindowToFirstFaceReady", BM_ZuNetWindowToFirstFaceReady)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double bare = median(setup().seconds["bare"]);
  const double zu = median(setup().seconds["zu-net"]);
  if (bare > 0 && zu > 0) {
    std::printf("median cold start: bare WebKitGTK window %.0f ms, zu-net to first face ready %.0f ms, ratio %.2f "
                "(target <= 1.20)\n",
                bare * 1000, zu * 1000, zu / bare);
  }
  return 0;
}
