// The message stream's parser on bodies of the same size (18 MiB), fed in
// the 16 KiB pieces the stream reads:
//
//   BM_SseOverLongLine  one line past the line bound (what a 9 MiB payload
//                       becomes), held up to the bound and the rest skipped,
//                       then one short event
//   BM_SseShortLines    the same bytes as events of one 1 KiB data line
//
// Each reports x_copy: its time over that of appending the same pieces to
// one string let go at the bound, the floor of any pass that keeps what it
// reads.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "zu_node_client/sse.hpp"

namespace {

using zu_node_client::sse::kMaxLineBytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyBytes = 18u * 1024 * 1024;
constexpr std::size_t kPieceBytes = 16u * 1024;

std::vector<std::string> pieces_of(const std::string& body) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += kPieceBytes) pieces.push_back(body.substr(at, kPieceBytes));
  return pieces;
}

const std::vector<std::string>& over_long_line() {
  static const auto pieces = pieces_of("data: " + std::string(kBodyBytes, 'x') + "\n\ndata: next\n\n");
  return pieces;
}

const std::vector<std::string>& short_lines() {
  static const auto pieces = [] {
    const std::string event = "data: " + std::string(1024 - 8, 'x') + "\n\n";
    std::string body;
    while (body.size() < kBodyBytes) body += event;
    return pieces_of(body);
  }();
  return pieces;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The fastest of a few plain copies of the pieces.
double copy_floor(const std::vector<std::string>& pieces) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    std::string held;
    for (const auto& piece : pieces) {
      held.append(piece);
      if (held.size() > kMaxLineBytes) std::string().swap(held);
      benchmark::DoNotOptimize(held.data());
    }
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void run_parser(benchmark::State& state, const std::vector<std::string>& pieces) {
  const double floor = copy_floor(pieces);
  double spent = 0;
  std::size_t bytes = 0;
  for (const auto& piece : pieces) bytes += piece.size();
  for (auto _ : state) {
    const auto start = Clock::now();
    zu_node_client::sse::Parser parser;
    std::size_t events = 0;
    for (const auto& piece : pieces) events += zu_node_client::sse::parse_lines(parser, zu::as_bytes(piece)).size();
    benchmark::DoNotOptimize(events);
    spent += seconds_since(start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["x_copy"] = spent / static_cast<double>(state.iterations()) / floor;
}

void BM_SseOverLongLine(benchmark::State& state) { run_parser(state, over_long_line()); }
BENCHMARK(BM_SseOverLongLine)->Unit(benchmark::kMillisecond);

void BM_SseShortLines(benchmark::State& state) { run_parser(state, short_lines()); }
BENCHMARK(BM_SseShortLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
