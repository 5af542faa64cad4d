// One hosted KV namespace under load:
//  - BM_PutVsFloor (the figure that counts): a put handled by the namespace
//    service of a KV host (this node's own put, as the vault's), beside its
//    floor, appending the same journal record to a file in the journal's
//    folder and fdatasync-ing it, in alternating blocks in one run, at
//    namespaces of 100, 10,000 and 100,000 keys. The node is a program of
//    its own (zu-localbroker), so the process CPU time is the host's alone
//    (the serving thread and the thread that publishes the log's entries).
//    After every block the run waits, untimed, until the publisher has gone
//    quiet, so that no block runs beside the entries of the puts before it.
//    Run with the host's threads pinned to one CPU (the figure that counts,
//    as for the wire benchmarks: it does not depend on where the scheduler
//    puts them) and free. Reports the median over the pairs of put time
//    over floor time (over_floor, target <= 1.2) and each side's wall and
//    CPU time per put or record; the table after the run adds the quartiles,
//    the serving thread's part of the put's CPU time and the load average;
//  - get of one key, handled by the namespace service directly (BM_Get), and
//    put and get sent by the KV client through an in-process LocalBroker to
//    a KV host (BM_MeshPut, BM_MeshGet);
//  - opening a namespace from a 64 MiB journal;
//  - the write check of a remote writer presenting the same chain again,
//    with and without the verified-link cache (target: >= 10x cheaper with).
// Items per second is the throughput; the time per iteration the latency.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu/unique_fd.hpp"
#include "zu_bench/pairs.hpp"
#include "zu_coord/coord.hpp"
#include "zu_coord/local_broker.hpp"
#include "zu_iam/authkv/authkv.hpp"
#include "zu_iam/kv_store/kv_store.hpp"
#include "zu_iam/kvhost/kvhost.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_identity/identity.hpp"
#include "zu_testing/program.hpp"
#include "zu_testing/run_async.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zu_iam;

zu_identity::Identity identity_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// A broker, this node's router and a namespace journaled in a temporary folder.
struct Host {
  asio::io_context io;
  zu_coord::LocalBroker broker = zu_coord::LocalBroker::start().value();
  zu_node_client::NodeApi api = broker.client();
  std::string id = zu_testing::run_async(io, api.status()).value().node_id;
  std::shared_ptr<zu_coord::Coord> router = zu_coord::Coord::create(api);
  zu_identity::Identity root = identity_of(7);
  zu_testing::TempDir tmp;

  std::shared_ptr<authkv::AuthKv> open(std::size_t keys, const fs::path& journal) {
    auto log = zu_coord::Replicated::open_writer(router, "zu-kv/bench", id);
    grant::NodeId node{};
    (void)zu::hex_decode_into(id, node);
    const std::vector<grant::NodeId> roots{root.public_key()};
    auto state = std::make_shared<authkv::AuthKv>("bench", id, node,
                                                  grant::GrantChecker::standard().with_roots(roots), log);
    if (!authkv::restore_journal(*state, journal)) std::abort();
    if (keys > 0 && state->log->state().empty()) {
      std::vector<authkv::KvOp> ops;
      for (std::size_t i = 0; i < keys; ++i) ops.push_back(authkv::KvOp::Put{"key" + std::to_string(i), "v" + std::to_string(i)});
      if (!log->restore(ops)) std::abort();
      (void)authkv::append_journal(*state);
    }
    return state;
  }

  std::string ask(authkv::AuthKv& state, const std::string& from, const std::string& request) {
    auto reply = zu_testing::run_async(io, authkv::handle_request(state, from, zu::as_bytes(request)));
    return std::string(zu::as_text(reply));
  }
};

// Puts or records per block of a pair.
constexpr int kBlock = 20;
// Keys the puts write in turn (all present already, but at 100 keys).
constexpr std::size_t kPutKeys = 1'000;

// The other threads count as quiet after a wait of kQuietWait in which
// they used less than kQuietCpuS of CPU time; the wait after a block ends
// there, or after kMostQuietWaits of them.
constexpr std::chrono::milliseconds kQuietWait{1};
constexpr double kQuietCpuS = 50e-6;
constexpr int kMostQuietWaits = 100;

// (pinned, namespace size) -> figures
std::map<std::pair<bool, std::int64_t>, zu_bench::PairFigures> g_put;

// The node as the program it is outside the benchmark: its CPU time is not
// the host's. "listening {base}", then "client {token} {node id}".
struct NodeProgram {
  std::optional<zu_testing::Background> process;
  std::string base;
  std::string token;
  std::string node_id;

  explicit NodeProgram(const fs::path& out) {
    zu_testing::BackgroundOptions options;
    options.out_path = out;
    auto started = zu_testing::Background::start(
        {ZU_LOCALBROKER_PROGRAM, "--topic-filter", "--capabilities", "--clients", "1"}, options);
    if (!started) return;
    process.emplace(std::move(*started));
    for (int i = 0; i < 1500 && node_id.size() != 64; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::istringstream lines(zu_testing::read_file_text(out));
      for (std::string word; lines >> word;) {
        if (word == "listening") lines >> base;
        if (word == "client") lines >> token >> node_id;
      }
    }
  }
  bool ready() const { return node_id.size() == 64; }
};

// A KV host on that node, hosting one namespace of `keys` keys, and a
// floor file in the namespace's journal folder, held open.
struct HostedNamespace {
  asio::io_context io;
  zu_testing::TempDir tmp;
  std::shared_ptr<kvhost::KvHost> host;
  std::shared_ptr<authkv::AuthKv> state;
  zu::UniqueFd floor;

  bool open(const NodeProgram& node, std::size_t keys) {
    const zu_node_client::NodeApi api(node.base, node.token);
    auto started = zu_testing::run_async(io, kvhost::start(api, grant::GrantChecker::standard(), tmp.path() / "iam"));
    if (!started) return false;
    host = *started;
    if (!zu_testing::run_async(io, kvhost::host_namespace(host, "bench"))) return false;
    state = host->namespace_state("bench");
    std::vector<authkv::KvOp> ops;
    for (std::size_t i = 0; i < keys; ++i) ops.push_back(authkv::KvOp::Put{"key" + std::to_string(i), "v" + std::to_string(i)});
    if (!state->log->restore(ops) || !authkv::append_journal(*state)) return false;
    floor.reset(::open((state->journal->parent_path() / "floor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                       0600));
    return static_cast<bool>(floor);
  }
};

// Pairs of blocks: kBlock puts of 100-byte values through the namespace's
// service against kBlock appends of the same journal records with
// fdatasync.
void BM_PutVsFloor(benchmark::State& bench) {
  const auto keys = static_cast<std::size_t>(bench.range(0));
  const bool pinned = bench.range(1) != 0;
  zu_testing::TempDir node_dir;
  const NodeProgram node(node_dir.path() / "node.out");
  if (!node.ready()) {
    bench.SkipWithError("the node program did not start");
    return;
  }
  // After the node started: it is not ours.
  std::optional<zu_bench::PinToOneCpu> pin;
  if (pinned) {
    pin.emplace();
    if (pin->cpu() < 0) {
      bench.SkipWithError("could not pin to one CPU");
      return;
    }
  }
  HostedNamespace ns;
  if (!ns.open(node, keys)) {
    bench.SkipWithError("could not host the namespace");
    return;
  }
  const std::string value(100, 'x');
  std::vector<std::string> requests, records;
  for (std::size_t i = 0; i < kPutKeys; ++i) {
    const std::string key = "key" + std::to_string(i % std::min(keys, kPutKeys));
    requests.push_back(R"({"op":"put","key":")" + key + R"(","value":")" + value + R"("})");
    records.push_back(authkv::journal_line(authkv::KvOp::Put{key, value}).value());
  }
  std::size_t next_put = 0, next_record = 0;
  const auto puts = [&] {
    return zu_testing::run_async(ns.io, [](HostedNamespace& hosted, const std::vector<std::string>& all,
                                           std::size_t& next) -> asio::awaitable<bool> {
      for (int i = 0; i < kBlock; ++i) {
        const auto& request = all[next++ % all.size()];
        auto reply = co_await authkv::handle_request(*hosted.state, hosted.host->node_id, zu::as_bytes(request));
        if (zu::as_text(reply) != R"({"ok":true})") co_return false;
      }
      co_return true;
    }(ns, requests, next_put));
  };
  const auto appends = [&] {
    for (int i = 0; i < kBlock; ++i) {
      const auto& record = records[next_record++ % records.size()];
      if (::write(ns.floor.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size())) return false;
      if (::fdatasync(ns.floor.get()) != 0) return false;
    }
    return true;
  };
  // The puts leave their entries to the publisher thread, which sends them
  // after the block ends: untimed, the blocks wait for it to go quiet, or
  // the next block, a floor's as often as a put's, would run beside it.
  const auto quiet = [] {
    const auto others = [] { return zu_bench::process_cpu_s() - zu_bench::thread_cpu_s(); };
    for (int i = 0; i < kMostQuietWaits; ++i) {
      const double before = others();
      std::this_thread::sleep_for(kQuietWait);
      if (others() - before < kQuietCpuS) return;
    }
  };
  const auto figures = zu_bench::run_pairs(bench, appends, puts, "a put or an append failed", quiet);
  bench.counters["floor_us"] = figures.floor_s / kBlock * 1e6;
  bench.counters["put_us"] = figures.measured_s / kBlock * 1e6;
  bench.counters["over_floor"] = figures.ratio;
  bench.counters["put_cpu_us"] = figures.measured_cpu_s / kBlock * 1e6;
  bench.SetItemsProcessed(static_cast<std::int64_t>(figures.pairs) * 2 * kBlock);
  g_put[{pinned, bench.range(0)}] = figures;
}
BENCHMARK(BM_PutVsFloor)
    ->ArgsProduct({{100, 10'000, 100'000}, {1, 0}})
    ->ArgNames({"keys", "pinned"})
    ->MinTime(3.0)
    ->UseRealTime();

void BM_Get(benchmark::State& bench) {
  Host host;
  auto state = host.open(static_cast<std::size_t>(bench.range(0)), host.tmp.path() / "kvhost" / "bench.json");
  std::uint64_t n = 0;
  for (auto _ : bench) {
    const std::string request = R"({"op":"get","key":"key)" + std::to_string(n++ % 100) + R"("})";
    benchmark::DoNotOptimize(host.ask(*state, host.id, request));
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_Get)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_Restore64MiB(benchmark::State& bench) {
  Host host;
  const fs::path journal = host.tmp.path() / "big.json";
  {
    // Just under the 64 MiB journal limit: 66,000 keys of 1,000-byte values.
    std::string text = R"({"m":{)";
    const std::string value(1'000, 'v');
    for (int i = 0; i < 66'000; ++i) {
      if (i > 0) text += ',';
      text += "\"key" + std::to_string(100'000 + i) + "\":\"" + value + "\"";
    }
    text += "}}";
    if (!zu::write_file(journal, text)) std::abort();
    bench.counters["journal_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  }
  for (auto _ : bench) {
    auto state = host.open(0, journal);
    benchmark::DoNotOptimize(state->log->applied_version());
  }
}
BENCHMARK(BM_Restore64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// A KV host on one mesh node and the KV client on the same node, talking
// through the broker (the vault's own case: the daemon hosts this node's
// namespace).
struct MeshHost {
  asio::io_context io;
  zu_coord::LocalBroker broker = zu_coord::LocalBroker::start({.topic_filter = true, .capabilities = true}).value();
  zu_coord::LocalBroker::Identity node = broker.new_identity();
  zu_testing::TempDir tmp;
  std::shared_ptr<kvhost::KvHost> host;

  explicit MeshHost(std::size_t keys) {
    const zu_node_client::NodeApi api(broker.base_url(), node.token);
    auto started = zu_testing::run_async(io, kvhost::start(api, grant::GrantChecker::standard(), tmp.path() / "iam"));
    if (!started) std::abort();
    host = *started;
    if (!zu_testing::run_async(io, kvhost::host_namespace(host, "bench"))) std::abort();
    auto state = host->namespace_state("bench");
    std::vector<authkv::KvOp> ops;
    for (std::size_t i = 0; i < keys; ++i) ops.push_back(authkv::KvOp::Put{"key" + std::to_string(i), "v" + std::to_string(i)});
    if (!ops.empty() && !state->log->restore(ops)) std::abort();
    (void)authkv::append_journal(*state);
    ::setenv("ZU_KV_NODE", node.node_id.c_str(), 1);
    // The namespace's service opens its message stream on its own task:
    // wait until it answers.
    const auto probe = store();
    for (int i = 0; i < 100 && !zu_testing::run_async(io, probe.get("probe")); ++i) {
      zu_testing::run_async(io, []() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        co_return true;
      }());
    }
  }
  ~MeshHost() { ::unsetenv("ZU_KV_NODE"); }
  kv_store::KvStore store() const { return kv_store::KvStore("bench", broker.base_url(), node.token); }
};

void BM_MeshPut(benchmark::State& bench) {
  MeshHost mesh(static_cast<std::size_t>(bench.range(0)));
  const auto store = mesh.store();
  std::uint64_t n = 0;
  const std::string value(100, 'x');
  for (auto _ : bench) {
    auto put = zu_testing::run_async(mesh.io, store.put("key" + std::to_string(n++ % 1000), value));
    if (!put) {
      bench.SkipWithError(("put failed: " + put.error().message()).c_str());
      break;
    }
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_MeshPut)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_MeshGet(benchmark::State& bench) {
  MeshHost mesh(static_cast<std::size_t>(bench.range(0)));
  const auto store = mesh.store();
  std::uint64_t n = 0;
  for (auto _ : bench) {
    auto got = zu_testing::run_async(mesh.io, store.get("key" + std::to_string(n++ % 100)));
    if (!got || !*got) {
      bench.SkipWithError(got ? "get found nothing" : ("get failed: " + got.error().message()).c_str());
      break;
    }
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_MeshGet)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_RemoteWriteCheck(benchmark::State& bench) {
  const bool cached = bench.range(0) != 0;
  Host host;
  auto state = host.open(0, host.tmp.path() / "check.json");
  const auto writer = identity_of(9);
  const auto policy = policy::Policy::single_allow({"kv:write"}, policy::ResourceMatch::Any{}, {});
  const std::string caps = policy::mint_root({}, host.root, writer.public_key(), policy, 1).value().second;
  const std::string sender = writer.node_id_hex();
  for (auto _ : bench) {
    if (!cached) state->verified_links = std::make_shared<authkv::VerifiedLinks>();
    if (!authkv::check_write(*state, sender, caps)) bench.SkipWithError("refused");
  }
  bench.SetLabel(cached ? "with the verified-link cache" : "without the cache");
}
BENCHMARK(BM_RemoteWriteCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const double load_before = zu_bench::load_average();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_put.empty()) return 0;
  std::printf(
      "\n   keys  threads    floor us  put us  put/floor (target <= 1.2)    quartiles  pairs  floor cpu us  put cpu "
      "us  of which serving us\n");
  for (const bool pinned : {true, false}) {
    for (const auto& [at, f] : g_put) {
      if (at.first != pinned) continue;
      std::printf("%7lld  %-7s  %9.1f  %6.1f  %25.3f  %5.3f-%.3f  %5zu  %12.1f  %10.1f  %19.1f\n",
                  static_cast<long long>(at.second), pinned ? "pinned" : "free", f.floor_s / kBlock * 1e6,
                  f.measured_s / kBlock * 1e6, f.ratio, f.low, f.high, f.pairs, f.floor_cpu_s / kBlock * 1e6,
                  f.measured_cpu_s / kBlock * 1e6, f.measured_thread_cpu_s / kBlock * 1e6);
    }
  }
  std::printf("load average before %.2f, after %.2f (%u CPUs)\n", load_before, zu_bench::load_average(),
              std::thread::hardware_concurrency());
  return 0;
}
