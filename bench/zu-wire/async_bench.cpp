// Calls of the asynchronous wire client on one open loopback connection.
//
// BM_AsyncVsRawPipelined (the figure that counts) runs the client with 16
// calls in flight and raw sockets pipelining the same bytes with 16 in
// flight (each answer that comes lets one more message go, all that may go
// at once in one write) in alternating blocks in one run, both peers'
// threads pinned to one CPU, and reports the median over the pairs of the
// client's call rate over the raw message rate (async_over_raw, target >=
// 0.8) with each one's rate (raw_per_s, async_per_s); the table after the
// run adds the quartiles over the pairs. Pin the process with taskset -c N
// to choose the CPU.
//
// BM_AsyncCall runs 1, 16 and 256 calls in flight beside the blocking
// client's single call round trip (BM_BlockingCall) on the same payloads
// against the same lean echo cell. Each reports calls per second
// (items_per_second) and the median call (p50_us); the table after the run
// puts them side by side, with the calls per second at 16 in flight over
// the blocking client's. The client's tasks and the calls run on one thread
// (the benchmark's), the echo cell on another; pin the process to two CPUs
// (taskset -c 2,3) for figures that do not depend on the scheduler's choice
// of core.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "zu_bench/loopback_pair.hpp"
#include "zu_wire/async_client.hpp"
#include "zu_wire/blocking.hpp"
#include "zu_wire/hello.hpp"
#include "zu_wire/tcp.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using zu_wire::net::AsyncClient;

// Calls per benchmark iteration of the asynchronous runs.
constexpr std::size_t kBatch = 2048;

struct Figures {
  double calls_per_s = 0;
  double p50_us = 0;
};
// payload -> in flight (0 = blocking client) -> figures
std::map<std::int64_t, std::map<std::int64_t, Figures>> g_figures;

void report(benchmark::State& state, const std::vector<Clock::duration>& samples, std::int64_t in_flight,
            Clock::duration elapsed) {
  std::vector<double> samples_us;
  samples_us.reserve(samples.size());
  for (const auto sample : samples) samples_us.push_back(std::chrono::duration<double, std::micro>(sample).count());
  const double p50 = zu_bench::median(std::move(samples_us));
  state.counters["p50_us"] = p50;
  state.SetItemsProcessed(static_cast<std::int64_t>(samples.size()));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  g_figures[state.range(0)][in_flight] = {seconds > 0 ? static_cast<double>(samples.size()) / seconds : 0, p50};
}

const zu_wire::blocking::ApiInfo kApi{"bench.echo", 1, 1, {}};

void BM_BlockingCall(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  zu_bench::Listening listening;
  std::thread cell = zu_bench::wire_echo_cell(listening.fd);
  {
    auto client = zu_wire::blocking::Client::connect_opts(kApi, listening.addr(), {}, false, std::chrono::seconds(1));
    if (!client) {
      state.SkipWithError(client.error().debug().c_str());
    } else {
      client->set_deadline(std::chrono::seconds(10));
      const zu::Bytes request(size, 0x5A);
      std::vector<Clock::duration> samples;
      samples.reserve(1 << 20);
      const auto begin = Clock::now();
      for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = client->call_bytes(1, request);
        if (!answer || answer->size() != size) {
          state.SkipWithError("call");
          break;
        }
        samples.push_back(Clock::now() - start);
      }
      report(state, samples, 0, Clock::now() - begin);
    }
  }
  cell.join();
}

// Runs the io_context on this thread until `done` is set.
void run_until(asio::io_context& io, const bool& done) {
  while (!done) {
    if (io.run_one() == 0) io.restart();
  }
}

using Connected = zu::Expected<AsyncClient, zu_wire::proto::WireError>;

asio::awaitable<void> connect_into(zu_wire::tcp::SockAddr addr, std::optional<Connected>& out, bool& done) {
  out.emplace(co_await AsyncClient::connect_tcp(addr, kApi, {}, false, std::chrono::seconds(10)));
  done = true;
}

// A client on `io` connected to `addr`, the io_context run on this thread.
std::optional<Connected> connect_on(asio::io_context& io, const zu_wire::tcp::SockAddr& addr) {
  std::optional<Connected> connected;
  bool done = false;
  asio::co_spawn(io, connect_into(addr, connected, done), asio::detached);
  run_until(io, done);
  return connected;
}

struct Worker {
  const AsyncClient* client = nullptr;
  const zu::Bytes* request = nullptr;
  std::size_t* remaining = nullptr;
  std::vector<Clock::duration>* samples = nullptr;  // null: calls are not timed
  int* running = nullptr;
  bool* failed = nullptr;
  bool* done = nullptr;
};

// Calls back to back until the batch is used up.
asio::awaitable<void> work(Worker w) {
  while (*w.remaining > 0 && !*w.failed) {
    --*w.remaining;
    const auto start = w.samples != nullptr ? Clock::now() : Clock::time_point{};
    auto answer = co_await w.client->call_bytes(1, *w.request);
    if (!answer || answer->size() != w.request->size()) {
      *w.failed = true;
      break;
    }
    if (w.samples != nullptr) w.samples->push_back(Clock::now() - start);
  }
  if (--*w.running == 0) *w.done = true;
}

// `calls` calls made by `in_flight` workers, on this thread; false when a
// call failed.
bool run_batch(asio::io_context& io, const AsyncClient& client, const zu::Bytes& request, std::size_t calls,
               int in_flight, std::vector<Clock::duration>* samples) {
  std::size_t remaining = calls;
  int running = in_flight;
  bool failed = false;
  bool done = false;
  for (int i = 0; i < in_flight; ++i) {
    asio::co_spawn(io, work({&client, &request, &remaining, samples, &running, &failed, &done}), asio::detached);
  }
  run_until(io, done);
  return !failed;
}

void BM_AsyncCall(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto in_flight = static_cast<int>(state.range(1));
  zu_bench::Listening listening;
  std::thread cell = zu_bench::wire_echo_cell(listening.fd);
  {
    asio::io_context io(1);
    auto connected = connect_on(io, listening.addr());
    if (!connected || !*connected) {
      state.SkipWithError(connected ? connected->error().debug().c_str() : "connect");
    } else {
      const zu::Bytes request(size, 0x5A);
      std::vector<Clock::duration> samples;
      samples.reserve(1 << 21);
      const auto begin = Clock::now();
      for (auto _ : state) {
        if (!run_batch(io, **connected, request, kBatch, in_flight, &samples)) {
          state.SkipWithError("call");
          break;
        }
      }
      report(state, samples, in_flight, Clock::now() - begin);
    }
    connected.reset();  // the writer closes the connection; the cell's loop ends
    io.run_for(std::chrono::milliseconds(200));
  }
  cell.join();
}

// `count` messages of `message` bytes through `fd` with `in_flight` of them
// outstanding: after every read as many go as may. Writes never wait while
// answers could be read (the peer's writes would wait for ours: large
// messages would lock up); with nothing left to write, a read waits. `out`
// holds `in_flight` messages; `in` is where the answers land.
bool raw_pipelined(int fd, zu::ByteView out, std::span<std::uint8_t> in, std::size_t message, std::size_t count,
                   std::size_t in_flight) {
  const std::size_t total = count * message;
  std::size_t allowed = std::min(count, in_flight) * message;  // bytes that may have gone
  std::size_t sent = 0;
  std::size_t received = 0;
  while (received < total) {
    if (sent < allowed) {
      const ssize_t n = ::send(fd, out.data(), std::min(allowed - sent, out.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) return false;
    }
    const bool writing = sent < allowed;
    const ssize_t n = ::recv(fd, in.data(), std::min(in.size(), total - received), writing ? MSG_DONTWAIT : 0);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      allowed = std::min(count, received / message + in_flight) * message;
      continue;
    }
    if (n == 0 || errno != EAGAIN) return false;
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

// payload -> figures, in times (the rates' ratio is the inverse)
std::map<std::int64_t, zu_bench::PairFigures> g_paired;

constexpr int kPairedInFlight = 16;

// Calls in one block of a pair: about 16 MiB of messages, between 256 and
// kBatch, so that large messages still give many pairs.
std::size_t paired_batch(std::size_t message) {
  return std::clamp<std::size_t>((std::size_t{16} << 20) / message, 256, kBatch);
}

void BM_AsyncVsRawPipelined(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t message = zu_wire::kHeaderLen + size;
  const zu_bench::PinToOneCpu pin;
  if (pin.cpu() < 0) {
    state.SkipWithError("could not pin to one CPU");
    return;
  }
  zu_bench::Listening raw_listening;
  zu_bench::Listening cell_listening;
  std::thread raw_peer = zu_bench::raw_echo_server(raw_listening.fd, message);
  std::thread cell = zu_bench::wire_echo_cell(cell_listening.fd);
  {
    asio::io_context io(1);
    auto raw = zu_wire::tcp::Socket::connect(raw_listening.addr(), std::chrono::seconds(1));
    auto connected = connect_on(io, cell_listening.addr());
    if (!raw || !connected || !*connected) {
      state.SkipWithError(!raw ? "connect" : connected ? connected->error().debug().c_str() : "connect");
    } else {
      (void)raw->set_nodelay(true);
      const zu::Bytes out(message * kPairedInFlight, 0x5A);
      zu::Bytes in(message * kPairedInFlight);
      const zu::Bytes request(size, 0x5A);
      const std::size_t batch = paired_batch(message);
      const auto pipelined = [&] { return raw_pipelined(raw->fd(), out, in, message, batch, kPairedInFlight); };
      const auto calls = [&] { return run_batch(io, **connected, request, batch, kPairedInFlight, nullptr); };
      const auto figures = zu_bench::run_pairs(state, pipelined, calls, "round trip");
      const auto per_s = [batch](double block_s) { return static_cast<double>(batch) / block_s; };
      state.counters["raw_per_s"] = per_s(figures.floor_s);
      state.counters["async_per_s"] = per_s(figures.measured_s);
      state.counters["async_over_raw"] = figures.ratio > 0 ? 1 / figures.ratio : 0;
      state.SetItemsProcessed(static_cast<std::int64_t>(figures.pairs * 2 * batch));
      g_paired[state.range(0)] = figures;
    }
    if (raw) raw->close();  // the raw peer's loop ends
    connected.reset();      // the writer closes the connection; the cell's loop ends
    io.run_for(std::chrono::milliseconds(200));
  }
  raw_peer.join();
  cell.join();
}

BENCHMARK(BM_AsyncVsRawPipelined)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BlockingCall)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_AsyncCall)
    ->ArgsProduct({{16, 256, 4096, 65536}, {1, 16, 256}})
    ->ArgNames({"payload", "in_flight"})
    ->MinTime(1.0)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_figures.empty()) {
    std::printf("\n%8s  %20s  %20s  %20s  %20s  %9s\n", "", "blocking", "async, 1 in flight", "async, 16 in flight",
                "async, 256 in flight", "16 vs");
    std::printf("%8s ", "payload");
    for (int i = 0; i < 4; ++i) std::printf("  %10s %9s", "calls/s", "p50 us");
    std::printf("  %9s\n", "blocking");
    for (const auto& [size, by_flight] : g_figures) {
      std::printf("%8lld ", static_cast<long long>(size));
      for (std::int64_t flight : {0, 1, 16, 256}) {
        const auto it = by_flight.find(flight);
        const Figures f = it == by_flight.end() ? Figures{} : it->second;
        std::printf("  %10.0f %9.2f", f.calls_per_s, f.p50_us);
      }
      const auto blocking = by_flight.find(0);
      const auto sixteen = by_flight.find(16);
      if (blocking != by_flight.end() && sixteen != by_flight.end() && blocking->second.calls_per_s > 0) {
        std::printf("  %8.1fx", sixteen->second.calls_per_s / blocking->second.calls_per_s);
      }
      std::printf("\n");
    }
  }
  if (!g_paired.empty()) {
    // Rates are the inverse of times: the rate ratio's first quartile is
    // the time ratio's third.
    const auto inverse = [](double x) { return x > 0 ? 1 / x : 0; };
    std::printf("\n%8s  %12s  %13s  %26s  %13s  %6s\n", "payload", "raw msgs/s", "async calls/s",
                "async/raw (target >= 0.8)", "quartiles", "pairs");
    for (const auto& [size, f] : g_paired) {
      const auto batch = static_cast<double>(paired_batch(zu_wire::kHeaderLen + static_cast<std::size_t>(size)));
      std::printf("%8lld  %12.0f  %13.0f  %26.3f  %6.3f-%.3f  %6zu\n", static_cast<long long>(size), batch / f.floor_s,
                  batch / f.measured_s, inverse(f.ratio), inverse(f.high), inverse(f.low), f.pairs);
    }
  }
  return 0;
}
