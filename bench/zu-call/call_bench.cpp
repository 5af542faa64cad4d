// Round trips of the blocking wire client on one open loopback connection,
// beside a raw TCP ping-pong of the same bytes.
//
// BM_CallVsRaw (the figure that counts) runs both in alternating blocks in
// one run, both peers' threads pinned to one CPU, and reports the median
// over the pairs of the call's time over the ping-pong's (over_raw, target
// <= 1.05) with each one's median time per round trip (raw_us,
// measured_us). The ping-pong writes and reads the frame's bytes (header
// and payload) as one plain message with plain system calls against an
// echo peer that answers each message with one write; the client calls a
// wire cell that does the same with frames. The table after the run adds
// the quartiles over the pairs. Pin the process with taskset -c N to
// choose the CPU.
//
// BM_OwnedAnswerVsRaw runs the same ping-pong handing each answer's payload
// out in a buffer of its own, as call_bytes does, against the plain one:
// the part of the call's figure that is the answer's allocation and copy.
//
// BM_TimedWaitVsRaw runs the ping-pong with a receive time limit set, as a
// call's receives have, against the plain one: the kernel's timer alone.
//
// BM_BlockingCallTestCell is the client against the test cell that the
// end-to-end tests run on (reports items_per_second and p50_us).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "zu_bench/loopback_pair.hpp"
#include "zu_wire/blocking.hpp"
#include "zu_wire/hello.hpp"
#include "zu_wire/tcp.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zu_wire_testing::Act;
using zu_wire_testing::CallSeen;

// payload -> figures
std::map<std::int64_t, zu_bench::PairFigures> g_call;
std::map<std::int64_t, zu_bench::PairFigures> g_owned;
std::map<std::int64_t, zu_bench::PairFigures> g_timed;
std::map<std::int64_t, double> g_cell_p50;

// Round trips per block of a pair.
constexpr int kBlock = 100;

// A peer's thread, joined when dropped.
struct Joined {
  std::thread thread;
  ~Joined() {
    if (thread.joinable()) thread.join();
  }
};

// The raw echo peer and the wire echo cell, both with a connection open,
// on the CPU the benchmark's thread was pinned to. The connections are
// declared last, so they close first and the peers' loops end before their
// threads are joined.
struct Peers {
  explicit Peers(std::size_t message)
      : raw_peer{zu_bench::raw_echo_server(raw_listening.fd, message)},
        cell{zu_bench::wire_echo_cell(cell_listening.fd)},
        raw(zu_wire::tcp::Socket::connect(raw_listening.addr(), std::chrono::seconds(1))),
        client(zu_wire::blocking::Client::connect_opts({"bench.echo", 1, 1, {}}, cell_listening.addr(), {}, false,
                                                       std::chrono::seconds(1))) {
    if (raw) (void)raw->set_nodelay(true);
    if (client) client->set_deadline(std::chrono::seconds(10));
  }

  zu_bench::Listening raw_listening;
  zu_bench::Listening cell_listening;
  Joined raw_peer;
  Joined cell;
  zu::Expected<zu_wire::tcp::Socket, std::error_code> raw;
  zu::Expected<zu_wire::blocking::Client, zu_wire::proto::WireError> client;
};

// Pairs of blocks, the raw ping-pong of the frame's bytes against
// `measured(peers)`, each making kBlock round trips of `state.range(0)`
// payload bytes; the figures go to `into`.
template <class Measured>
void run_pairs(benchmark::State& state, Measured&& measured, std::map<std::int64_t, zu_bench::PairFigures>& into) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t message = zu_wire::kHeaderLen + size;
  const zu_bench::PinToOneCpu pin;
  if (pin.cpu() < 0) {
    state.SkipWithError("could not pin to one CPU");
    return;
  }
  Peers peers(message);
  if (!peers.raw || !peers.client) {
    state.SkipWithError(!peers.raw ? "connect" : peers.client.error().debug().c_str());
    return;
  }
  const zu::Bytes out(message, 0x5A);
  zu::Bytes in(message);
  const int fd = peers.raw->fd();
  const auto ping_pong = [&] {
    for (int i = 0; i < kBlock; ++i) {
      if (!zu_bench::send_all(fd, out) || !zu_bench::recv_exact(fd, in)) return false;
    }
    return true;
  };
  const auto block = [&] { return measured(peers, size); };
  const auto figures = zu_bench::run_pairs(state, ping_pong, block, "round trip");
  state.counters["raw_us"] = figures.floor_s / kBlock * 1e6;
  state.counters["measured_us"] = figures.measured_s / kBlock * 1e6;
  state.counters["over_raw"] = figures.ratio;
  state.SetItemsProcessed(static_cast<std::int64_t>(figures.pairs) * 2 * kBlock);
  into[state.range(0)] = figures;
}

// The blocking client's calls against the raw ping-pong (target <= 1.05).
void BM_CallVsRaw(benchmark::State& state) {
  run_pairs(
      state,
      [request = zu::Bytes(static_cast<std::size_t>(state.range(0)), 0x5A)](Peers& peers, std::size_t size) {
        for (int i = 0; i < kBlock; ++i) {
          auto answer = peers.client->call_bytes(1, request);
          if (!answer || answer->size() != size) return false;
        }
        return true;
      },
      g_call);
}

// The raw ping-pong that also hands each answer's payload out in a buffer
// of its own, as a call does: what that alone costs beside the floor.
// Its buffers are made once, as the floor's are.
void BM_OwnedAnswerVsRaw(benchmark::State& state) {
  const std::size_t message = zu_wire::kHeaderLen + static_cast<std::size_t>(state.range(0));
  run_pairs(
      state,
      [out = zu::Bytes(message, 0x5A), in = zu::Bytes(message)](Peers& peers, std::size_t) mutable {
        for (int i = 0; i < kBlock; ++i) {
          if (!zu_bench::send_all(peers.raw->fd(), out) || !zu_bench::recv_exact(peers.raw->fd(), in)) return false;
          zu::Bytes answer(in.begin() + zu_wire::kHeaderLen, in.end());
          benchmark::DoNotOptimize(answer.data());
        }
        return true;
      },
      g_owned);
}

// The raw ping-pong whose receives wait with a time limit, as every
// receive of a call does (the client's 10 s): what the kernel's timer for
// a timed wait alone costs beside the floor.
void BM_TimedWaitVsRaw(benchmark::State& state) {
  const std::size_t message = zu_wire::kHeaderLen + static_cast<std::size_t>(state.range(0));
  run_pairs(
      state,
      [out = zu::Bytes(message, 0x5A), in = zu::Bytes(message)](Peers& peers, std::size_t) mutable {
        const int fd = peers.raw->fd();
        // The floor's blocks share the socket: they wait without a limit.
        const auto limit = [fd](time_t seconds) {
          const timeval tv{seconds, 0};
          return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
        };
        if (!limit(10)) return false;
        bool ok = true;
        for (int i = 0; i < kBlock && ok; ++i) ok = zu_bench::send_all(fd, out) && zu_bench::recv_exact(fd, in);
        return limit(0) && ok;
      },
      g_timed);
}

// The blocking client against the test cell (proofs not required, nothing
// recorded): what the end-to-end tests run on. One call per iteration.
void BM_BlockingCallTestCell(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  zu_wire_testing::CellConfig config;
  config.require_proof = false;
  config.record = false;
  config.on_call = [](const CallSeen& call) { return Act::reply(call.payload); };
  zu_wire_testing::TestCell cell(config);
  auto client = zu_wire::blocking::Client::connect_opts({config.api, config.major, config.schema, {}}, cell.sock_addr(),
                                                        {}, false, std::chrono::seconds(1));
  if (!client) {
    state.SkipWithError(client.error().debug().c_str());
    return;
  }
  client->set_deadline(std::chrono::seconds(10));
  const zu::Bytes request(size, 0x5A);
  std::vector<double> samples_us;
  samples_us.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = client->call_bytes(1, request);
    if (!answer || answer->size() != size) {
      state.SkipWithError("call");
      break;
    }
    samples_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double p50 = zu_bench::median(std::move(samples_us));
  state.counters["p50_us"] = p50;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  g_cell_p50[state.range(0)] = p50;
}

BENCHMARK(BM_CallVsRaw)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OwnedAnswerVsRaw)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TimedWaitVsRaw)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BlockingCallTestCell)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\npayload  raw us  call us  call/raw (target <= 1.05)    quartiles  pairs  owned answer/raw  "
      "timed wait/raw  test cell p50 us\n");
  const auto ratio_of = [](const std::map<std::int64_t, zu_bench::PairFigures>& figures, std::int64_t size) {
    const auto found = figures.find(size);
    return found == figures.end() ? 0.0 : found->second.ratio;
  };
  for (const auto& [size, f] : g_call) {
    const auto cell = g_cell_p50.find(size);
    std::printf("%7lld  %6.2f  %7.2f  %26.3f  %5.3f-%.3f  %5zu  %16.3f  %14.3f  %16.2f\n", static_cast<long long>(size),
                f.floor_s / kBlock * 1e6, f.measured_s / kBlock * 1e6, f.ratio, f.low, f.high, f.pairs,
                ratio_of(g_owned, size), ratio_of(g_timed, size), cell == g_cell_p50.end() ? 0.0 : cell->second);
  }
  return 0;
}
