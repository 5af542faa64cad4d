// One hosted KV namespace under load:
//  - put and get of one key in namespaces of 100, 10,000 and 100,000 keys,
//    handled by the namespace service directly (BM_Put, BM_Get) and sent by
//    the KV client through an in-process LocalBroker to a KV host
//    (BM_MeshPut, BM_MeshGet). Target: a put's cost does not grow with the
//    namespace; each put is appended to the change log and flushed to disk,
//    and the map file is rewritten only once the log outgrows it;
//  - opening a namespace from a 64 MiB journal;
//  - the write check of a remote writer presenting the same chain again,
//    with and without the verified-link cache (target: >= 10x cheaper with).
// Items per second is the throughput; the time per iteration the latency.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu_coord/coord.hpp"
#include "zu_coord/local_broker.hpp"
#include "zu_iam/authkv/authkv.hpp"
#include "zu_iam/kv_store/kv_store.hpp"
#include "zu_iam/kvhost/kvhost.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_identity/identity.hpp"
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

void BM_Put(benchmark::State& bench) {
  Host host;
  auto state = host.open(static_cast<std::size_t>(bench.range(0)), host.tmp.path() / "kvhost" / "bench.json");
  std::uint64_t n = 0;
  const std::string value(100, 'x');
  for (auto _ : bench) {
    const std::string request =
        R"({"op":"put","key":"key)" + std::to_string(n++ % 1000) + R"(","value":")" + value + R"("})";
    if (host.ask(*state, host.id, request) != R"({"ok":true})") bench.SkipWithError("put failed");
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_Put)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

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

BENCHMARK_MAIN();
