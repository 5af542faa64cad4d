// Decoding one large wire answer into the JSON text the page gets, for the
// common shapes at the frame limit (16 MiB of payload): a byte string, a list
// of u8, a list of many small records, one long text, nested lists.
//
// Each case reports its throughput (bytes_per_second: MB of payload decoded
// per second) and peak_x, the peak of extra heap memory while one answer is
// decoded and written, as a multiple of the payload. The heap is counted by
// replacing the global operator new/delete of this program (live bytes by
// malloc_usable_size, so the allocator's rounding is included); the payload
// itself is made before the count starts.
//
//   Text   the page's path: wire bytes to JSON text in one pass
//   Tree   the generic form: wire bytes to a value tree, then written as text

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "bramble_native/dynwire/answer.hpp"
#include "bramble_native/dynwire/codec.hpp"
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

template <class Decode>
void run(benchmark::State& state, Decode decode) {
  const Case c = make_case(static_cast<int>(state.range(0)));
  const zu::ByteView bytes(reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size());
  std::size_t out_size = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    std::string text = decode(c.type, bytes);
    peak = std::max(peak, g_peak.load() - base);
    out_size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetLabel(kShapeNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.payload.size()));
  state.counters["peak_x"] = static_cast<double>(peak) / static_cast<double>(c.payload.size());
  state.counters["text_x"] = static_cast<double>(out_size) / static_cast<double>(c.payload.size());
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
  run(state, [](const Value& type, zu::ByteView bytes) {
    auto text = bramble_native::dynwire::decode_answer_text(api(), type, bytes);
    if (!text) throw std::runtime_error(text.error().text());
    return std::move(*text);
  });
}
BENCHMARK(BM_Text)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
