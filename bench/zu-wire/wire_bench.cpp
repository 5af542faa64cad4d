// Frame decoder and compact codec throughput. Prints the decoder's ratio to a
// plain memcpy of the same bytes and its empty-frame rate after the table.

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "zu_wire/codec.hpp"
#include "zu_wire/frame.hpp"

namespace {

using zu_wire::codec::Decoder;
using zu_wire::codec::Received;

// Sixteen of these payloads make 1,048,576 bytes per pass, and the framing comes on top.
constexpr std::size_t kBigPayload = 64 * 1024;
constexpr std::size_t kBigFrames = 16;
constexpr std::size_t kEmptyFrames = 4096;

// Builds the input outside the timed loops: whole frames back to back, with ids counting from 1,
// so it starts and ends on a frame boundary. A payload of 0 gives frames without a body.
zu::Bytes stream_of(std::size_t frames, std::size_t payload) {
  zu::Bytes out;
  const zu::Bytes body(payload, 0x5A);
  for (std::size_t i = 0; i < frames; ++i) {
    const zu::Bytes f = zu_wire::codec::frame(zu_wire::K_RESP, i + 1, 2, body);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The same bytes copied once, into buffers of the payloads' size: the floor
// any decoder that hands out owned payloads has to pay.
void BM_Memcpy64K(benchmark::State& state) {
  const zu::Bytes input = stream_of(kBigFrames, kBigPayload);
  // Allocated before the loop, so the timing covers the copy and no allocation.
  zu::Bytes out(input.size());
  for (auto _ : state) {
    std::memcpy(out.data(), input.data(), input.size());
    // The pointer escapes and memory counts as touched; without this pair the compiler could drop
    // a copy whose result nobody reads.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts the framed size, as the decode benchmarks do, so dividing their rates compares equal
  // numbers of bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Memcpy64K);

// 16 frames of 64 KiB pushed at once; every payload becomes an owned buffer.
void BM_Decode64K(benchmark::State& state) {
  const zu::Bytes input = stream_of(kBigFrames, kBigPayload);
  // One decoder serves all iterations. That works because the input ends on a frame boundary, so
  // no partial frame carries over into the next pass.
  Decoder d;
  std::vector<Received> out;
  for (auto _ : state) {
    // clear() keeps the list's capacity, so the list itself stops growing after the first pass.
    // Destroying the previous pass's payloads is still part of the measured time.
    out.clear();
    if (!d.push_into(input, out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Decode64K);

// The same stream arriving in 16 KiB reads that do not line up with frames.
void BM_Decode64KChunked(benchmark::State& state) {
  const zu::Bytes input = stream_of(kBigFrames, kBigPayload);
  // The odd 5 bytes make the cuts drift: four reads cover 65,556 bytes, 20 more than one payload.
  // The decoder therefore has to hold a partial frame between calls.
  constexpr std::size_t kRead = 16 * 1024 + 5;
  Decoder d;
  std::vector<Received> out;
  for (auto _ : state) {
    out.clear();
    for (std::size_t at = 0; at < input.size(); at += kRead) {
      // The last read is cut to what is left, so subspan stays inside the input.
      const std::size_t n = std::min(kRead, input.size() - at);
      if (!d.push_into(zu::ByteView(input).subspan(at, n), out)) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Decode64KChunked);

// Without payload bytes to copy, the cost left is the parsing and the list handling for each
// frame, so the rate is counted in frames instead of bytes.
void BM_DecodeEmptyFrames(benchmark::State& state) {
  const zu::Bytes input = stream_of(kEmptyFrames, 0);
  Decoder d;
  std::vector<Received> out;
  for (auto _ : state) {
    out.clear();
    if (!d.push_into(input, out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEmptyFrames));
}
BENCHMARK(BM_DecodeEmptyFrames);

// The same through push(), which returns a fresh list each time.
void BM_DecodeEmptyFramesFreshList(benchmark::State& state) {
  const zu::Bytes input = stream_of(kEmptyFrames, 0);
  Decoder d;
  for (auto _ : state) {
    // The list is built and destroyed inside the iteration, so its growth and release are timed
    // too; the gap to the benchmark above is the price of not reusing it.
    auto out = d.push(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEmptyFrames));
}
BENCHMARK(BM_DecodeEmptyFramesFreshList);

// A record with an integer, a text and a list, so one round goes through three kinds of field. The
// codec finds the members through the pointers in wire_fields, so a new field has to be added
// there as well.
struct Sample {
  std::uint64_t id = 0;
  std::string name;
  std::vector<std::uint32_t> values;
  static constexpr auto wire_fields() { return std::tuple{&Sample::id, &Sample::name, &Sample::values}; }
};

Sample sample() {
  Sample s{0x123456789ABCull, "printer.report-receive", {}};
  // Gives 0, 70001, 140002 and so on up to 1,050,015; after the first, the values need more than
  // 16 bits.
  for (std::uint32_t i = 0; i < 16; ++i) s.values.push_back(i * 70001u);
  return s;
}

void BM_CodecEncode(benchmark::State& state) {
  const Sample s = sample();
  for (auto _ : state) {
    // A fresh buffer for each record, so its allocation counts towards the encoding rate.
    zu::Bytes b = zu_wire::codec::enc(s);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CodecEncode);

void BM_CodecDecode(benchmark::State& state) {
  // Encoded once before the loop; the timed part is decoding alone, including the new string and
  // vector of each result.
  const zu::Bytes bytes = zu_wire::codec::enc(sample());
  for (auto _ : state) {
    auto r = zu_wire::codec::dec<Sample>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CodecDecode);

// Keeps each run's rate so main can print the ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class prints the usual table; leaving this call out would silence it.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Each benchmark here sets either bytes or items processed, so a run normally has one of the
      // two keys. The library has already divided by time when it reports. A later run of the same
      // name replaces the earlier rate.
      for (const char* key : {"bytes_per_second", "items_per_second"}) {
        auto it = run.counters.find(key);
        if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
      }
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so what remains is a mistake by the
  // caller.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& r = reporter.rates;
  const auto gib = [](double bps) { return bps / (1024.0 * 1024 * 1024); };
  std::cout << "\n";
  // A benchmark filter can leave any of these names out. The count comes first because operator[]
  // would insert a zero rate, and the check for more than 0 protects the division below.
  if (r.count("BM_Memcpy64K") && r["BM_Memcpy64K"] > 0) {
    const double mem = r["BM_Memcpy64K"];
    for (const char* name : {"BM_Decode64K", "BM_Decode64KChunked"}) {
      if (!r.count(name)) continue;
      // With 6 GiB/s decoded against 10 GiB/s copied this prints 0.6x. The targets are only
      // printed: a slower run still exits with 0.
      std::cout << name << ": " << gib(r[name]) << " GiB/s = " << r[name] / mem << "x memcpy (" << gib(mem)
                << " GiB/s); target >= 0.5x\n";
    }
  }
  for (const char* name : {"BM_DecodeEmptyFrames", "BM_DecodeEmptyFramesFreshList"}) {
    if (r.count(name)) std::cout << name << ": " << r[name] / 1e6 << " million frames/s; target >= 20\n";
  }
  for (const char* name : {"BM_CodecEncode", "BM_CodecDecode"}) {
    if (r.count(name)) std::cout << name << ": " << r[name] / 1e6 << " million records/s\n";
  }
  return 0;
}
