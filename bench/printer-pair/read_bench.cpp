// One status read against a local broker (mosquitto on 127.0.0.1 behind TLS
// with a test certificate): TCP connect, TLS handshake, pin check, CONNECT,
// SUBSCRIBE, the push request and the retained full status report. Each
// repetition is one read; the median is the p50.
//
// Arguments: pinned (1, as the poller reads) or learn mode (0, as pairing
// reads); broker with its default Nagle setting (0) or with TCP_NODELAY (1).
// With the default, a small answer of the broker's waits until its previous
// one is acknowledged, and an acknowledgement the client delays costs about
// 40 ms; the client acknowledges at once, so the two should read alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "printer_pair/session.hpp"
#include "printer_pair_testing/mosquitto.hpp"
#include "printer_pair_testing/run.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

constexpr const char* kCode = "12345678";

struct LocalPrinter {
  zu_testing::TempDir dir;
  printer_pair_testing::TestCert cert;
  std::unique_ptr<printer_pair_testing::Broker> broker;
};

std::unique_ptr<LocalPrinter> start_printer(bool tcp_nodelay) {
    auto lp = std::make_unique<LocalPrinter>();
    lp->cert = printer_pair_testing::make_test_cert(lp->dir.path());
    printer_pair_testing::BrokerOptions options{lp->dir.path(), lp->cert, kCode};
    options.tcp_nodelay = tcp_nodelay;
    auto b = printer_pair_testing::Broker::start(std::move(options));
    if (!b) {
      std::fprintf(stderr, "broker: %s\n", b.error().c_str());
      return std::unique_ptr<LocalPrinter>();
    }
    lp->broker = std::move(*b);
    auto published = lp->broker->publish_retained(
        "device/S1/report",
        R"({"print":{"gcode_state":"RUNNING","command":"push_status","mc_percent":42,"mc_remaining_time":17,)"
        R"("nozzle_diameter":"0.4","subtask_name":"benchy","ams":{"ams":[{"tray":[{"tray_type":"PLA"}]}]}}})");
    if (!published) {
      std::fprintf(stderr, "publish: %s\n", published.error().c_str());
      return std::unique_ptr<LocalPrinter>();
    }
    return lp;
}

LocalPrinter* local_printer(bool tcp_nodelay) {
  static std::unique_ptr<LocalPrinter> plain = start_printer(false);
  static std::unique_ptr<LocalPrinter> nodelay = start_printer(true);
  return tcp_nodelay ? nodelay.get() : plain.get();
}

void BM_StatusRead(benchmark::State& state) {
  LocalPrinter* lp = local_printer(state.range(1) != 0);
  if (lp == nullptr) {
    state.SkipWithError("no local broker");
    return;
  }
  const bool pinned = state.range(0) != 0;
  for (auto _ : state) {
    auto r = printer_pair_testing::run_sync(printer_pair::read("127.0.0.1", "S1", kCode,
                                                               pinned ? lp->cert.fingerprint : "",
                                                               lp->broker->tls_port(), printer_pair::kPollReportWait));
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r->report);
  }
}

double p90(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<std::size_t>(0.9 * static_cast<double>(s.size())))];
}

BENCHMARK(BM_StatusRead)
    ->ArgNames({"pinned", "broker_nodelay"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Iterations(1)
    ->Repetitions(50)
    ->ComputeStatistics("p90", p90)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
