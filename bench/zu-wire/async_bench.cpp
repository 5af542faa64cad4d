// Calls of the asynchronous wire client on one open loopback connection,
// with 1, 16 and 256 calls in flight, beside the blocking client's single
// call round trip on the same payloads against the same lean echo cell.
// Each benchmark reports calls per second (items_per_second) and the median
// call (p50_us); the table after the run puts them side by side, with the
// calls per second at 16 in flight over the blocking client's (target: at
// least 5x).
//
// The client's tasks and the calls run on one thread (the benchmark's), the
// echo cell on another; pin the process to two CPUs (taskset -c 2,3) for
// figures that do not depend on the scheduler's choice of core.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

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

double p50_us(std::vector<Clock::duration>& samples) {
  if (samples.empty()) return 0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return std::chrono::duration<double, std::micro>(*mid).count();
}

void report(benchmark::State& state, std::vector<Clock::duration>& samples, std::int64_t in_flight,
            Clock::duration elapsed) {
  const double p50 = p50_us(samples);
  state.counters["p50_us"] = p50;
  state.SetItemsProcessed(static_cast<std::int64_t>(samples.size()));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  g_figures[state.range(0)][in_flight] = {seconds > 0 ? static_cast<double>(samples.size()) / seconds : 0, p50};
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
  zu_wire::tcp::SockAddr addr() const { return zu_wire::tcp::SockAddr(zu_wire::tcp::IpAddr::v4({127, 0, 0, 1}), port); }

  int fd = -1;
  std::uint16_t port = 0;
};

// A wire cell that only echoes: accepts the hello, then answers every
// request with its own payload, in order. Like a server that writes per
// batch, it answers all the requests one read brought in with one write, so
// that the cell is not what limits the pipelined runs.
std::thread echo_cell(int listen_fd) {
  return std::thread([listen_fd] {
    using zu_wire::Header;
    using zu_wire::kHeaderLen;
    zu_wire::tcp::Socket conn(::accept(listen_fd, nullptr, nullptr));
    (void)conn.set_nodelay(true);
    std::vector<std::uint8_t> in(256 * 1024);
    std::vector<std::uint8_t> out;
    const auto answer = [&out](const Header& head, const std::uint8_t* payload) {
      const auto h = head.encode();
      out.insert(out.end(), h.begin(), h.end());
      out.insert(out.end(), payload, payload + head.len);
    };
    const zu::Bytes ok = zu_wire::codec::ok_payload(1, 3, {});
    std::size_t have = 0;
    bool hello = true;
    for (;;) {
      if (have == in.size()) in.resize(in.size() * 2);  // a frame larger than what is held
      auto got = conn.read_some(std::span<std::uint8_t>(in).subspan(have));
      if (!got || *got == 0) return;
      have += *got;
      std::size_t at = 0;
      out.clear();
      while (have - at >= kHeaderLen) {
        auto head = Header::decode(std::span<const std::uint8_t, kHeaderLen>(in.data() + at, kHeaderLen));
        if (!head) return;
        if (have - at - kHeaderLen < head->len) break;
        if (hello) {
          answer(Header{static_cast<std::uint32_t>(ok.size()), zu_wire::K_HELLO, 0, 0}, ok.data());
          hello = false;
        } else {
          answer(Header{head->len, zu_wire::K_RESP, head->id, head->op}, in.data() + at + kHeaderLen);
        }
        at += kHeaderLen + head->len;
      }
      std::copy(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(have),
                in.begin());
      have -= at;
      if (!out.empty() && conn.write_all(out)) return;
    }
  });
}

const zu_wire::blocking::ApiInfo kApi{"bench.echo", 1, 1, {}};

void BM_BlockingCall(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Listening listening;
  std::thread cell = echo_cell(listening.fd);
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

asio::awaitable<void> connect_into(zu_wire::tcp::SockAddr addr,
                                   std::optional<zu::Expected<AsyncClient, zu_wire::proto::WireError>>& out,
                                   bool& done) {
  out.emplace(co_await AsyncClient::connect_tcp(addr, kApi, {}, false, std::chrono::seconds(10)));
  done = true;
}

struct Worker {
  const AsyncClient* client = nullptr;
  const zu::Bytes* request = nullptr;
  std::size_t* remaining = nullptr;
  std::vector<Clock::duration>* samples = nullptr;
  int* running = nullptr;
  bool* failed = nullptr;
  bool* done = nullptr;
};

// Calls back to back until the batch is used up.
asio::awaitable<void> work(Worker w) {
  while (*w.remaining > 0 && !*w.failed) {
    --*w.remaining;
    const auto start = Clock::now();
    auto answer = co_await w.client->call_bytes(1, *w.request);
    if (!answer || answer->size() != w.request->size()) {
      *w.failed = true;
      break;
    }
    w.samples->push_back(Clock::now() - start);
  }
  if (--*w.running == 0) *w.done = true;
}

void BM_AsyncCall(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto in_flight = static_cast<int>(state.range(1));
  Listening listening;
  std::thread cell = echo_cell(listening.fd);
  {
    asio::io_context io(1);
    std::optional<zu::Expected<AsyncClient, zu_wire::proto::WireError>> connected;
    bool done = false;
    asio::co_spawn(io, connect_into(listening.addr(), connected, done), asio::detached);
    run_until(io, done);
    if (!connected || !*connected) {
      state.SkipWithError(connected ? connected->error().debug().c_str() : "connect");
    } else {
      const AsyncClient& client = **connected;
      const zu::Bytes request(size, 0x5A);
      std::vector<Clock::duration> samples;
      samples.reserve(1 << 21);
      bool failed = false;
      const auto begin = Clock::now();
      for (auto _ : state) {
        std::size_t remaining = kBatch;
        int running = in_flight;
        done = false;
        for (int i = 0; i < in_flight; ++i) {
          asio::co_spawn(io, work({&client, &request, &remaining, &samples, &running, &failed, &done}), asio::detached);
        }
        run_until(io, done);
        if (failed) {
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
  return 0;
}
