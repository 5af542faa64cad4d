// The whole dynamic cell call against a local test cell at the door: read
// the descriptor, encode, make a caller proof (load the node key, issue a
// self-signed chain, sign), connect, bare hello, one request, decode. Beside
// it, its parts on their own: the proof, the raw call with a ready proof,
// and encoding and decoding a small record. Each reports the median
// (p50_us) next to Google Benchmark's mean.
//
// Everything runs in this process on loopback; the test cell serves each
// connection on a thread of its own, as a door would, and keeps those
// threads until it stops: each repetition has its own cell and a bounded
// number of calls. Pin the process to one CPU (taskset -c 3) for figures
// that do not depend on how fast the scheduler wakes an idle core.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "bramble_native/dynwire/cell_call.hpp"
#include "bramble_native/dynwire/codec.hpp"
#include "bramble_native/dynwire/raw_call.hpp"
#include "zu_gate/proof.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zu_wire_testing::Act;
using zu_wire_testing::CallSeen;

constexpr std::uint64_t kSchema = 0x7e57;
// Calls per repetition: each leaves a finished thread in the test cell.
constexpr std::int64_t kCalls = 3000;
constexpr int kRepetitions = 5;

const char* kDescriptor = R"({"api": "test.cell", "version": 1, "schema": "0x7e57",
  "types": {"Note": {"struct": {"named": [["id", "u64"], ["title", "str"], ["tags", {"vec": "str"}],
                                          ["pinned", "bool"]]}}},
  "ops": {"Echo": {"id": 4, "req": {"named": "Note"}, "resp": {"named": "Note"}}}})";

const char* kNote = R"({"id":300,"pinned":true,"tags":["a","b"],"title":"hello"})";

// A private home, data folder (with this node's key) and faces folder, and
// the naming variables pointed at loopback only.
class Surroundings {
 public:
  Surroundings() {
    std::filesystem::create_directories(dir_.path() / "wire");
    std::ofstream(dir_.path() / "wire/test.cell.json") << kDescriptor;
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("ZU_DATA_DIR", (dir_.path() / "data").c_str(), 1);
    ::setenv("BRAMBLE_FACES", (dir_.path() / "faces.toml").c_str(), 1);
    ::setenv("ZU_WIRE_PEERS", "", 1);
    ::setenv("ZU_NET_FIND", "127.0.0.1:1", 1);
    ::setenv("ZU_NODE", "127.0.0.1:1", 1);
  }

 private:
  zu_testing::TempDir dir_;
};

zu_wire_testing::CellConfig echo_cell() {
  zu_wire_testing::CellConfig config;
  config.schema = kSchema;
  config.record = false;
  config.on_call = [](const CallSeen& call) { return Act::reply(call.payload); };
  return config;
}

zu_json::Value note() { return *zu_json::parse(kNote); }

double p50_us(std::vector<Clock::duration>& samples) {
  if (samples.empty()) return 0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return std::chrono::duration<double, std::micro>(*mid).count();
}

template <class F>
void measure(benchmark::State& state, F&& once) {
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!once()) {
      state.SkipWithError("call failed");
      return;
    }
    samples.push_back(Clock::now() - start);
  }
  state.counters["p50_us"] = p50_us(samples);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CellCall(benchmark::State& state) {
  Surroundings here;
  zu_wire_testing::TestCell cell(echo_cell());
  ::setenv("ZU_DOOR_PORT", std::to_string(cell.port()).c_str(), 1);
  const zu_json::Value request = note();
  measure(state, [&] { return bramble_native::cell_call("test.cell", std::nullopt, "Echo", request).has_value(); });
}
BENCHMARK(BM_CellCall)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kCalls)
    ->Repetitions(kRepetitions);

void BM_CallerProof(benchmark::State& state) {
  Surroundings here;
  measure(state, [] { return zu_gate::caller_proof("test.cell", kSchema, 300).has_value(); });
}
BENCHMARK(BM_CallerProof)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kCalls)
    ->Repetitions(kRepetitions);

// range(0): 1 = the cell checks the proof, 0 = an empty proof the cell does
// not ask for (the share of the cell's own signature check).
void BM_RawCallWithReadyProof(benchmark::State& state) {
  Surroundings here;
  auto config = echo_cell();
  config.require_proof = state.range(0) != 0;
  zu_wire_testing::TestCell cell(config);
  auto proof = state.range(0) != 0 ? zu_gate::caller_proof("test.cell", kSchema, 300)
                                   : zu::Expected<zu::Bytes, zu::Error>(zu::Bytes{});
  if (!proof) return state.SkipWithError("no proof");
  const bramble_native::dynwire::ProofProvider ready = [&proof]() -> zu::Expected<zu::Bytes, std::string> {
    return *proof;
  };
  bramble_native::dynwire::Api api;
  api.name = "test.cell";
  api.version = 1;
  api.schema = kSchema;
  const zu::Bytes request = {0xAC, 0x02, 0x05, 'h', 'e', 'l', 'l', 'o', 0x02, 0x01, 'a', 0x01, 'b', 0x01};
  const std::string addr = cell.addr();
  std::vector<bramble_native::CallError> failures;
  measure(state, [&] {
    auto outcome = bramble_native::dynwire::raw_call(api, 4, request, ready, addr, false, failures);
    return outcome.kind == bramble_native::dynwire::Outcome::Kind::Answer;
  });
}
BENCHMARK(BM_RawCallWithReadyProof)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kCalls)
    ->Repetitions(kRepetitions);

bramble_native::dynwire::Api loaded_api() {
  bramble_native::dynwire::Api api;
  api.name = "test.cell";
  api.descriptor = *zu_json::parse(kDescriptor);
  return api;
}

void BM_EncodeNote(benchmark::State& state) {
  const auto api = loaded_api();
  const zu_json::Value type = *zu_json::parse(R"({"named":"Note"})");
  const zu_json::Value value = note();
  zu::Bytes out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(api.encode(type, value, out));
  }
}
BENCHMARK(BM_EncodeNote);

void BM_DecodeNote(benchmark::State& state) {
  const auto api = loaded_api();
  const zu_json::Value type = *zu_json::parse(R"({"named":"Note"})");
  zu::Bytes bytes;
  (void)api.encode(type, note(), bytes);
  for (auto _ : state) {
    bramble_native::dynwire::AnswerReader reader(bytes);
    benchmark::DoNotOptimize(api.decode(type, reader));
  }
}
BENCHMARK(BM_DecodeNote);

}  // namespace

BENCHMARK_MAIN();
