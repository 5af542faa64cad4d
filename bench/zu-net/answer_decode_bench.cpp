// Decoding one large wire answer into the JSON text the page gets, for the
// common shapes at the frame limit (16 MiB of payload): a byte string, a list
// of u8, a list of many small records, one long text, nested lists.
//
// Each case reports its throughput (bytes_per_second: MiB of payload decoded
// per second) and peak_x, the peak of extra heap memory while one answer is
// decoded and written, as a multiple of the payload. The heap is counted by
// replacing the global operator new/delete of this program (live bytes by
// malloc_usable_size, so the allocator's rounding is included); the payload
// itself is made before the count starts.
//
//   Text   the page's path: wire bytes to JSON text, no value tree between
//   Tree   the generic form: wire bytes to a value tree, then written as text
//
// After the run a table gives the Text figures by shape and the line for the
// targets (records and nested lists >= 150 MiB/s, memory <= 4x the payload)
// with the CPUs the run could use and the load average: the throughput
// depends on the CPU it lands on and on what else runs, so pin the process
// (taskset -c N) to compare runs.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>

#include "bramble_native/dynwire/answer.hpp"
#include "bramble_native/dynwire/codec.hpp"
#include "zu_bench/pairs.hpp"
#include "zu_json/json.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_in(void* p) {
  if (p == nullptr) return;
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void count_out(void* p) {
  if (p != nullptr) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  count_in(p);
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  count_in(p);
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept {
  count_out(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using bramble_native::dynwire::Api;
using zu_json::Value;

constexpr std::size_t kPayload = 16u << 20;

const Api& api() {
  static const Api kApi = [] {
    Api a;
    a.name = "bench.cell";
    a.version = 1;
    a.descriptor = *zu_json::parse(R"({"api": "bench.cell", "version": 1, "schema": "0x1",
      "types": {"Row": {"struct": {"named": [["id", "u64"], ["title", "str"], ["score", "i32"],
                                             ["pinned", "bool"], ["ratio", "f32"]]}}}})");
    return a;
  }();
  return kApi;
}

void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

struct Case {
  Value type;
  std::string payload;
};

// Random bytes: 3.57 characters of JSON per byte on average.
std::string random_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

Case make_case(int shape) {
  Case c;
  std::string& p = c.payload;
  switch (shape) {
    case 0: {  // bytes
      c.type = Value("bytes");
      const std::size_t n = kPayload - 4;
      varint(p, n);
      p += random_bytes(n);
      break;
    }
    case 1: {  // vec of u8
      c.type = *zu_json::parse(R"({"vec": "u8"})");
      const std::size_t n = kPayload - 4;
      varint(p, n);
      p += random_bytes(n);
      break;
    }
    case 2: {  // vec of small records: about 20 bytes each
      c.type = *zu_json::parse(R"({"vec": {"named": "Row"}})");
      const std::size_t n = kPayload / 20;
      varint(p, n);
      for (std::size_t i = 0; i < n; ++i) {
        varint(p, i * 977);
        char title[16];
        std::snprintf(title, sizeof title, "row-%04zu", i % 10000);
        p += static_cast<char>(8);
        p += title;
        varint(p, (i % 3000) * 2 + 1);
        p += static_cast<char>(i & 1);
        const float ratio = static_cast<float>(i % 1000) / 8.0f;  // short texts: "0.0" to "124.875"
        std::uint32_t bits = 0;
        std::memcpy(&bits, &ratio, sizeof bits);
        for (int k = 0; k < 4; ++k) p += static_cast<char>(bits >> (8 * k));
      }
      break;
    }
    case 3: {  // one long text: mostly ASCII with some two-byte letters and a few escapes
      c.type = Value("str");
      const std::size_t n = kPayload - 4;
      varint(p, n);
      std::mt19937 rng(9);
      std::string text;
      text.reserve(n);
      while (text.size() + 2 <= n) {
        const unsigned r = rng() % 64;
        if (r == 0) {
          text += '\n';
        } else if (r == 1) {
          text += "\xc3\xa9";
        } else if (r == 2) {
          text += '"';
        } else {
          text += static_cast<char>('a' + r % 26);
        }
      }
      while (text.size() < n) text += 'x';
      p += text;
      break;
    }
    default: {  // nested lists: vec of vec of u32, 64 per inner list
      c.type = *zu_json::parse(R"({"vec": {"vec": "u32"}})");
      std::string body;
      std::size_t lists = 0;
      std::mt19937 rng(11);
      while (body.size() < kPayload - 200) {
        varint(body, 64);
        for (int i = 0; i < 64; ++i) varint(body, rng() % 100000);
        ++lists;
      }
      varint(p, lists);
      p += body;
      break;
    }
  }
  return c;
}

const char* kShapeNames[] = {"bytes", "vec_u8", "records", "long_str", "nested"};

struct Figures {
  double mib_per_s = 0;  // payload MiB decoded per second (benchmark's unit: the stricter reading of the target)
  double peak_x = 0;
};
// BM_Text's, by shape
std::map<int, Figures> g_text;
double g_load_before = -1;

// `into` (when given) gets the shape's throughput over the decode calls alone
// and its peak memory.
template <class Decode>
void run(benchmark::State& state, Decode decode, std::map<int, Figures>* into = nullptr) {
  const Case c = make_case(static_cast<int>(state.range(0)));
  const zu::ByteView bytes(reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size());
  std::size_t out_size = 0;
  std::size_t peak = 0;
  std::chrono::steady_clock::duration decoding{};
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    const auto start = std::chrono::steady_clock::now();
    std::string text = decode(c.type, bytes);
    decoding += std::chrono::steady_clock::now() - start;
    peak = std::max(peak, g_peak.load() - base);
    out_size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetLabel(kShapeNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.payload.size()));
  state.counters["peak_x"] = static_cast<double>(peak) / static_cast<double>(c.payload.size());
  state.counters["text_x"] = static_cast<double>(out_size) / static_cast<double>(c.payload.size());
  const double seconds = std::chrono::duration<double>(decoding).count();
  if (into != nullptr && seconds > 0) {
    (*into)[static_cast<int>(state.range(0))] = {
        static_cast<double>(state.iterations() * c.payload.size()) / seconds / (1 << 20),
        static_cast<double>(peak) / static_cast<double>(c.payload.size())};
  }
}

// The CPUs this process may run on, as "3" or "0-7" or "1,3".
std::string allowed_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += std::to_string(cpu);
    if (last > cpu) out += '-' + std::to_string(last);
    cpu = last;
  }
  return out;
}

void BM_Tree(benchmark::State& state) {
  run(state, [](const Value& type, zu::ByteView bytes) {
    auto value = bramble_native::dynwire::decode_answer(api(), type, bytes);
    if (!value) throw std::runtime_error(value.error().text());
    return zu_json::to_compact(*value);
  });
}
BENCHMARK(BM_Tree)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Text(benchmark::State& state) {
  const auto decode = [](const Value& type, zu::ByteView bytes) {
    auto text = bramble_native::dynwire::decode_answer_text(api(), type, bytes);
    if (!text) throw std::runtime_error(text.error().text());
    return std::move(*text);
  };
  run(state, decode, &g_text);
}
BENCHMARK(BM_Text)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_load_before = zu_bench::load_average();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_text.empty()) return 0;
  std::printf("\n%9s  %8s  %13s\n", "shape", "MiB/s", "peak memory x");
  for (const auto& [shape, f] : g_text) std::printf("%9s  %8.1f  %13.2f\n", kShapeNames[shape], f.mib_per_s, f.peak_x);
  const auto at = [](int shape) { return g_text.count(shape) != 0 ? g_text.at(shape) : Figures{}; };
  double peak = 0;
  for (const auto& [shape, f] : g_text) peak = std::max(peak, f.peak_x);
  std::printf(
      "records %.1f MiB/s, nested lists %.1f MiB/s (target >= 150); peak memory at most %.2fx the payload (target <= "
      "4x); CPUs %s, load average %.2f before, %.2f after\n",
      at(2).mib_per_s, at(4).mib_per_s, peak, allowed_cpus().c_str(), g_load_before, zu_bench::load_average());
  return 0;
}
