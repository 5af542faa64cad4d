// The call audit log's speed: appends per second, buffered and synced, and
// the chain check of a 100 MB chain, in memory (verify_text) and from its
// segment files (verify_chain), beside SHA-256 of the same rows, which bounds
// any check. Prints the check's MB/s (target: at least 100) and its share of
// the hashing speed.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/sha.hpp"
#include "zu_gate/audit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu_gate::audit;

// Decimal megabytes, matching the division by 1e6 in main, while segments are binary: 16 MiB is
// 16,777,216 bytes. The chain therefore splits into five sealed segments and a live file of about
// 16.1 MB.
constexpr std::size_t kChainBytes = 100 * 1000 * 1000;
constexpr std::size_t kSegmentBytes = 16 * 1024 * 1024;

// A row about as long as a served call's: short names, a detail of ~120
// characters.
Row sample_row(std::uint64_t n) {
  // The number n varies the row: multiples of 7 get false for the flag, and the last value cycles
  // from 1200 to 1699. For n = 7 these are false and 1207. The quotes and the multi-byte dash in
  // the detail make the JSON writer handle escapes and non-ASCII text.
  Row row = call_row({"a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90", "grant-" + std::to_string(n),
                      "printer.report-receive", "Keep", "ability:printer.report-receive:*", n % 7 != 0,
                      "kept report " + std::to_string(n) +
                          " from the printer in room 2.14; 3 pages, 1 warning: "
                          "\"toner low\" \xE2\x80\x94 next check in 24 h",
                      1200 + n % 500});
  row.node = "build-host-01";
  return row;
}

fs::path scratch_dir() {
  std::string templ = (fs::temp_directory_path() / "zu-gate-bench-XXXXXX").string();
  // mkdtemp overwrites the trailing X characters in place, so it needs the string's own writable
  // buffer, and the changed string is the path returned.
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

// The views in lines point into text's buffer. They hold as long as that buffer is neither changed
// nor reallocated, and the views of a copied Chain would still point into the original.
struct Chain {
  std::string text;
  std::vector<std::string_view> lines;
};

// A valid chain of about kChainBytes, as append writes it.
const Chain& chain() {
  static const Chain c = [] {
    Chain out;
    // The loop stops after the row that crosses kChainBytes, so the text ends up to one row
    // longer. The extra 4096 bytes leave room for that row without a reallocation.
    out.text.reserve(kChainBytes + 4096);
    std::string prev = zero_hash();
    for (std::uint64_t seq = 1; out.text.size() < kChainBytes; ++seq) {
      Row row = sample_row(seq);
      // The order matters: seq and prev are filled in before the digest is taken, and the hash is
      // stored before to_json writes the line. The first row links to zero_hash(), later ones to
      // the hash of the row before.
      row.seq = seq;
      row.prev = prev;
      row.hash = row.digest();
      prev = row.hash;
      out.text += to_json(row);
      out.text += '\n';
    }
    // Split only after the text is complete, since growth could move the buffer under the views.
    // Each row was written with a newline, so find succeeds, and the views leave that newline out.
    for (std::size_t at = 0; at < out.text.size();) {
      const std::size_t end = out.text.find('\n', at);
      out.lines.emplace_back(out.text.data() + at, end - at);
      at = end + 1;
    }
    return out;
  }();
  return c;
}

// The chain as segment files of 16 MiB and a live file.
const fs::path& chain_files() {
  static const fs::path live = [] {
    const fs::path dir = scratch_dir();
    const fs::path path = dir / "calls.jsonl";
    const std::string& text = chain().text;
    std::size_t at = 0;
    std::uint64_t seq = 0;
    // Stops once the rest fits in one segment; that rest becomes the live file.
    while (text.size() - at > kSegmentBytes) {
      // Searches backwards from the size limit for a row end, so no row is split between files.
      // Adding 1 keeps the newline in this segment and starts the next one on a fresh row.
      std::size_t end = text.rfind('\n', at + kSegmentBytes) + 1;
      // Rows are numbered from 1, so the running newline count equals the number of the segment's
      // last row, which sealed_path gets for the name. If two segments held 30,000 rows each, they
      // would get 30000 and 60000.
      for (std::size_t i = at; i < end; ++i) seq += text[i] == '\n';
      // The temporary stream closes at the end of the statement, so the data is flushed before
      // anything reads the file.
      std::ofstream(sealed_path(path, seq), std::ios::binary).write(text.data() + at, end - at);
      at = end;
    }
    std::ofstream(path, std::ios::binary).write(text.data() + at, text.size() - at);
    return path;
  }();
  return live;
}

void BM_VerifyText(benchmark::State& state) {
  const Chain& c = chain();
  for (auto _ : state) {
    const Verdict v = verify_text(c.text);
    if (!v.ok()) state.SkipWithError(v.problem.c_str());
    benchmark::DoNotOptimize(v);
  }
  // This total becomes the bytes_per_second counter that SpeedReporter collects.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
  state.counters["rows"] = static_cast<double>(c.lines.size());
}
// MinTime and UseRealTime add "/min_time:2.000/real_time" to the reported name. main looks results
// up by that full name, so a change here needs the same change there.
BENCHMARK(BM_VerifyText)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_VerifyChainFiles(benchmark::State& state) {
  // The first call writes the files, and does so before the timed loop.
  const fs::path& live = chain_files();
  for (auto _ : state) {
    auto v = verify_chain(live);
    // Two kinds of failure: no verdict at all, which carries an error, or a verdict that reports a
    // problem in the chain.
    if (!v || !v->ok()) state.SkipWithError(v ? v->problem.c_str() : v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chain().text.size()));
  state.counters["segments"] = static_cast<double>(segments(live).size());
}
BENCHMARK(BM_VerifyChainFiles)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The floor of any check: one SHA-256 per row over the row's bytes.
void BM_Sha256PerRow(benchmark::State& state) {
  const Chain& c = chain();
  for (auto _ : state) {
    for (std::string_view line : c.lines) benchmark::DoNotOptimize(zu::sha256(zu::as_bytes(line)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_Sha256PerRow)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Hashes the text in one call; set beside the per-row figure, it shows what starting a new hash
// for each row costs.
void BM_Sha256Whole(benchmark::State& state) {
  const Chain& c = chain();
  for (auto _ : state) benchmark::DoNotOptimize(zu::sha256(zu::as_bytes(c.text)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_Sha256Whole)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Both durability modes run this same loop in a fresh folder, on one live file that grows during
// the run. Building the sample row is inside the timed part, so it counts equally in both.
void append_rows(benchmark::State& state, Durability durability) {
  const fs::path dir = scratch_dir();
  const fs::path live = dir / "calls.jsonl";
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto seq = append_at(live, sample_row(++n), durability);
    if (!seq) state.SkipWithError(seq.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_AppendBuffered(benchmark::State& state) { append_rows(state, Durability::Buffered); }
BENCHMARK(BM_AppendBuffered)->MinTime(2)->UseRealTime();

void BM_AppendSynced(benchmark::State& state) { append_rows(state, Durability::Synced); }
BENCHMARK(BM_AppendSynced)->MinTime(2)->UseRealTime();

// Keeps each run's bytes per second so the summary can compare them.
class SpeedReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto bytes = run.counters.find("bytes_per_second");
      // The benchmarks here set either bytes or items processed, not both, so one map can hold
      // both kinds of rate. main knows by name which unit an entry has.
      if (bytes != run.counters.end()) speed[run.benchmark_name()] = bytes->second;
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) speed[run.benchmark_name()] = items->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> speed;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SpeedReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto mb = [&](const char* name) {
    auto it = reporter.speed.find(name);
    // A benchmark that was filtered out yields 0, which the checks below use to skip its line and
    // to avoid dividing by zero.
    return it == reporter.speed.end() ? 0.0 : it->second / 1e6;
  };
  const double per_row = mb("BM_Sha256PerRow/min_time:2.000/real_time");
  for (const char* name : {"BM_VerifyText/min_time:2.000/real_time", "BM_VerifyChainFiles/min_time:2.000/real_time"}) {
    if (mb(name) > 0 && per_row > 0) {
      // With 400 MB/s for the check and 500 MB/s for hashing per row, this prints 80%.
      std::printf("%s: %.0f MB/s (target >= 100), %.0f%% of SHA-256 per row (%.0f MB/s)\n", name, mb(name),
                  100.0 * mb(name) / per_row, per_row);
    }
  }
  for (const char* name : {"BM_AppendBuffered/min_time:2.000/real_time", "BM_AppendSynced/min_time:2.000/real_time"}) {
    auto it = reporter.speed.find(name);
    if (it != reporter.speed.end()) std::printf("%s: %.0f appends/s\n", name, it->second);
  }
  std::error_code ec;
  // The parent is the scratch folder, so the sealed segments are removed along with the live file.
  fs::remove_all(chain_files().parent_path(), ec);
  benchmark::Shutdown();
  return 0;
}
