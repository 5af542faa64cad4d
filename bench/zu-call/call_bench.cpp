// Round trips of the blocking wire client on one open loopback connection,
// beside a raw TCP ping-pong of the same payload sizes. Each benchmark
// reports round trips per second (items_per_second) and the median round
// trip (p50_us); the table after the run gives the client's p50 as a
// multiple of the raw one, each the median over the repetitions
// (--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true).
//
// Both ends run in this process; pin it to one CPU (taskset -c 3) for
// figures that do not depend on how fast the scheduler wakes an idle core.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "zu_wire/blocking.hpp"
#include "zu_wire/hello.hpp"
#include "zu_wire/tcp.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zu_wire_testing::Act;
using zu_wire_testing::CallSeen;

// payload size -> p50 of each repetition
using P50s = std::map<std::int64_t, std::vector<double>>;
P50s g_raw_p50;
P50s g_call_p50;
P50s g_cell_p50;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

double p50_us(std::vector<Clock::duration>& samples) {
  if (samples.empty()) return 0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return std::chrono::duration<double, std::micro>(*mid).count();
}

void report(benchmark::State& state, std::vector<Clock::duration>& samples, P50s& into) {
  const double p50 = p50_us(samples);
  state.counters["p50_us"] = p50;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  into[state.range(0)].push_back(p50);
}

// A loopback listening socket with its port, closed when dropped.
struct Listening {
  Listening() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof where;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), len) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &len) == 0) {
      port = ntohs(where.sin_port);
    }
  }
  ~Listening() { ::close(fd); }
  zu_wire::tcp::SockAddr addr() const {
    return zu_wire::tcp::SockAddr(zu_wire::tcp::IpAddr::v4({127, 0, 0, 1}), port);
  }

  int fd = -1;
  std::uint16_t port = 0;
};

// A wire cell that does nothing but echo: accepts the hello, then answers
// every request with its own payload, from one reused buffer. Keeps the
// server's share of the round trip as small as the raw echo's.
std::thread wire_echo_server(int listen_fd) {
  return std::thread([listen_fd] {
    zu_wire::tcp::Socket conn(::accept(listen_fd, nullptr, nullptr));
    (void)conn.set_nodelay(true);
    zu_wire::tcp::BufferedReader reader(conn);
    zu::Bytes payload;
    auto hello = zu_wire::blocking::read_frame(reader, payload);
    if (!hello) return;
    const auto ok = zu_wire::codec::ok_payload(1, 3, {});
    if (conn.write_all(zu_wire::Header{static_cast<std::uint32_t>(ok.size()), zu_wire::K_HELLO, 0, 0}.encode(), ok)) {
      return;
    }
    for (;;) {
      auto head = zu_wire::blocking::read_frame(reader, payload);
      if (!head) return;
      const zu_wire::Header answer{head->len, zu_wire::K_RESP, head->id, head->op};
      if (conn.write_all(answer.encode(), payload)) return;
    }
  });
}

// A plain echo server: read `size` bytes, write them back, until the peer closes.
std::thread raw_echo_server(int listen_fd, std::size_t size) {
  return std::thread([listen_fd, size] {
    zu_wire::tcp::Socket conn(::accept(listen_fd, nullptr, nullptr));
    (void)conn.set_nodelay(true);
    std::vector<std::uint8_t> buf(size);
    while (!conn.read_exact(buf) && !conn.write_all(buf)) {
    }
  });
}

void BM_RawPingPong(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Listening listening;
  std::thread server = raw_echo_server(listening.fd, size);
  {
    auto client = zu_wire::tcp::Socket::connect(listening.addr(), std::chrono::seconds(1));
    if (!client) {
      state.SkipWithError("connect");
    } else {
      (void)client->set_nodelay(true);
      std::vector<std::uint8_t> out(size, 0x5A);
      std::vector<std::uint8_t> in(size);
      std::vector<Clock::duration> samples;
      samples.reserve(1 << 20);
      for (auto _ : state) {
        const auto start = Clock::now();
        if (client->write_all(out) || client->read_exact(in)) {
          state.SkipWithError("echo");
          break;
        }
        samples.push_back(Clock::now() - start);
      }
      report(state, samples, g_raw_p50);
    }
  }
  server.join();
}

// The blocking client against `addr`, one call per iteration.
void run_calls(benchmark::State& state, const zu_wire::tcp::SockAddr& addr, const zu_wire::blocking::ApiInfo& api,
               P50s& into) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto client = zu_wire::blocking::Client::connect_opts(api, addr, {}, false, std::chrono::seconds(1),
                                                        zu_wire::blocking::HelloForm::Current);
  if (!client) {
    state.SkipWithError(client.error().debug().c_str());
    return;
  }
  client->set_deadline(std::chrono::seconds(10));
  const zu::Bytes request(size, 0x5A);
  std::vector<Clock::duration> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = client->call_bytes(1, request);
    if (!answer || answer->size() != size) {
      state.SkipWithError("call");
      break;
    }
    samples.push_back(Clock::now() - start);
  }
  report(state, samples, into);
}

// Against the lean echo cell: the client's own cost beside the raw echo.
void BM_BlockingCall(benchmark::State& state) {
  Listening listening;
  std::thread server = wire_echo_server(listening.fd);
  run_calls(state, listening.addr(), {"bench.echo", 1, 1, {}}, g_call_p50);
  server.join();
}

// Against the test cell (proofs not required, nothing recorded): what the
// end-to-end tests run on.
void BM_BlockingCallTestCell(benchmark::State& state) {
  zu_wire_testing::CellConfig config;
  config.require_proof = false;
  config.record = false;
  config.on_call = [](const CallSeen& call) { return Act::reply(call.payload); };
  zu_wire_testing::TestCell cell(config);
  run_calls(state, cell.sock_addr(), {config.api, config.major, config.schema, {}}, g_cell_p50);
}

BENCHMARK(BM_RawPingPong)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BlockingCall)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BlockingCallTestCell)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\npayload  raw p50 us  call p50 us  call/raw (target <= 1.1)  test cell p50 us\n");
  for (const auto& [size, raws] : g_raw_p50) {
    const double raw = median(raws);
    const auto call = g_call_p50.find(size);
    if (call == g_call_p50.end() || raw <= 0) continue;
    const double call_p50 = median(call->second);
    const auto cell = g_cell_p50.find(size);
    std::printf("%7lld  %10.2f  %11.2f  %8.2f  %30.2f\n", static_cast<long long>(size), raw, call_p50, call_p50 / raw,
                cell == g_cell_p50.end() ? 0.0 : median(cell->second));
  }
  return 0;
}
