// Typed reading and writing of about 1 MiB of records against nlohmann-json's
// DOM parse of the same text. Two documents: a list of replicated-log entries
// (number-heavy: each operation is an array of byte values) and, when the
// identity library is built, a list of policy statements (string-heavy); and a
// list of words mostly outside ASCII, for the UTF-8 checks.
//
// The generic value parse (zu_json::parse) beside nlohmann's DOM parse on the
// same texts: a window message, an object of about 1 KiB, the entries and a
// mixed document of about 1 MiB (numbers, strings with escapes, nesting).
//
// The text of single doubles: write_double against the same layout with the
// digits always from to_chars.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "zu_coord/replicated/messages.hpp"
#include "zu_json/json.hpp"

#ifdef ZU_JSON_BENCH_POLICY
#include "zu_iam/policy/documents.hpp"
#endif

namespace {

constexpr std::size_t kTargetBytes = 1 << 20;

// Reads `text` as a T on every iteration; bytes per second of text.
template <class T>
void read_typed(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = zu_json::from_text<T>(text);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The generic value parse of `text` on every iteration; bytes per second of text.
void parse_generic(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = zu_json::parse(text);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// nlohmann's DOM parse of `text` on every iteration; bytes per second of text.
void parse_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Writes with `write` on every iteration; bytes per second of output.
template <class Write>
void write_each(benchmark::State& state, Write write) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = write();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

std::vector<zu_coord::Entry> make_entries() {
  std::vector<zu_coord::Entry> entries;
  std::size_t size = 0;
  for (std::uint64_t version = 1; size < kTargetBytes; ++version) {
    zu_json::Value value;
    value["name"] = "secret-" + std::to_string(version);
    value["version"] = version;
    value["sealed"]["iv"] = "q1w2e3r4t5y6u7i8";
    value["sealed"]["ct"] = std::string(48, static_cast<char>('a' + version % 26));
    const zu_coord::KvOp op = version % 5 == 0 ? zu_coord::KvOp(zu_coord::KvOp::Del{"s.secret-" + std::to_string(version - 1)})
                                               : zu_coord::KvOp(zu_coord::KvOp::Put{"s.secret-" + std::to_string(version), value});
    const std::string text = op.to_json();
    entries.push_back(zu_coord::Entry{version, zu::Bytes(text.begin(), text.end())});
    size += zu_coord::Entry::to_json(version, entries.back().op).size() + 1;
  }
  return entries;
}

const std::vector<zu_coord::Entry>& entries() {
  static const auto kEntries = make_entries();
  return kEntries;
}

const std::string& entries_text() {
  static const std::string kText = zu_json::to_compact(entries());
  return kText;
}

void BM_Entries_ReadTyped(benchmark::State& state) {
  read_typed<std::vector<zu_coord::Entry>>(state, entries_text());
}
BENCHMARK(BM_Entries_ReadTyped);

void BM_Entries_ParseGeneric(benchmark::State& state) {
  parse_generic(state, entries_text());
}
BENCHMARK(BM_Entries_ParseGeneric);

void BM_Entries_NlohmannParse(benchmark::State& state) {
  parse_nlohmann(state, entries_text());
}
BENCHMARK(BM_Entries_NlohmannParse);

void BM_Entries_WriteCompact(benchmark::State& state) {
  write_each(state, [] { return zu_json::to_compact(entries()); });
}
BENCHMARK(BM_Entries_WriteCompact);

void BM_Entries_NlohmannDump(benchmark::State& state) {
  const auto j = nlohmann::json::parse(entries_text());
  write_each(state, [&] { return j.dump(); });
}
BENCHMARK(BM_Entries_NlohmannDump);

// What the page sends for one cell call.
const std::string kWindowMessage =
    R"({"cmd":"cell_call","args":{"api":"notes","schema":"notes.v2","op":"list","req":)"
    R"({"folder":"team/plans","limit":50,"after":"2026-11-30T08:15:00Z","tags":["q4","draft"],)"
    R"("order":{"by":"updated","descending":true},"include_body":false}}})";

// One record of a mixed document: every kind of value, two levels deep, a
// string with escapes and one outside ASCII.
std::string mixed_record(std::uint64_t i) {
  const std::string n = std::to_string(i);
  return R"({"id":)" + n + R"(,"name":"record-)" + n + R"(","score":)" + std::to_string(i % 1000) +
         R"(.25e-1,"delta":-)" + n + R"(,"active":)" + (i % 2 == 0 ? "true" : "false") +
         R"(,"owner":null,"tags":["alpha","beta-)" + std::to_string(i % 7) +
         R"(","gamma"],"note":"line one\nline \"two\" caf\u00e9 \u2603 )" "\xC3\xA9t\xC3\xA9" +
         R"(","geo":{"lat":52.520008,"lon":13.404954,"alt":)" + std::to_string(i % 300) +
         R"(,"path":[[1,2],[3,4],[5,6,7]],"meta":{"source":"sensor-)" + std::to_string(i % 13) +
         R"(","checked":false}}})";
}

const std::string& object_1k_text() {
  static const std::string kText = [] {
    std::string text = "{";
    for (std::uint64_t i = 0; text.size() < 1000; ++i) {
      if (i > 0) text += ',';
      text += "\"field_" + std::to_string(i) + "\":" + (i % 3 == 0 ? mixed_record(i) : std::to_string(i * 7919));
    }
    return text + "}";
  }();
  return kText;
}

const std::string& mixed_text() {
  static const std::string kText = [] {
    std::string text = "[";
    for (std::uint64_t i = 0; text.size() < kTargetBytes; ++i) {
      if (i > 0) text += ',';
      text += mixed_record(i);
    }
    return text + "]";
  }();
  return kText;
}

void BM_WindowMessage_ParseGeneric(benchmark::State& state) {
  parse_generic(state, kWindowMessage);
}
BENCHMARK(BM_WindowMessage_ParseGeneric);

void BM_WindowMessage_NlohmannParse(benchmark::State& state) {
  parse_nlohmann(state, kWindowMessage);
}
BENCHMARK(BM_WindowMessage_NlohmannParse);

void BM_Object1K_ParseGeneric(benchmark::State& state) {
  parse_generic(state, object_1k_text());
}
BENCHMARK(BM_Object1K_ParseGeneric);

void BM_Object1K_NlohmannParse(benchmark::State& state) {
  parse_nlohmann(state, object_1k_text());
}
BENCHMARK(BM_Object1K_NlohmannParse);

void BM_Mixed_ParseGeneric(benchmark::State& state) {
  parse_generic(state, mixed_text());
}
BENCHMARK(BM_Mixed_ParseGeneric);

void BM_Mixed_NlohmannParse(benchmark::State& state) {
  parse_nlohmann(state, mixed_text());
}
BENCHMARK(BM_Mixed_NlohmannParse);

// Text that is mostly outside ASCII (Latin accents, Greek, CJK, emoji), so
// the reader's and writer's UTF-8 checks run on most bytes.
const std::vector<std::string>& words() {
  static const auto kWords = [] {
    const std::string pieces[] = {"caf\xC3\xA9 cr\xC3\xA8me", "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4",
                                  "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89"};
    std::vector<std::string> list;
    std::size_t size = 0;
    for (std::size_t i = 0; size < kTargetBytes; ++i) {
      std::string word = pieces[i % 4] + pieces[(i + 1) % 4] + pieces[(i + 2) % 4];
      size += word.size() + 3;
      list.push_back(std::move(word));
    }
    return list;
  }();
  return kWords;
}

void BM_Utf8Words_ReadTyped(benchmark::State& state) {
  static const std::string text = zu_json::to_compact(words());
  read_typed<std::vector<std::string>>(state, text);
}
BENCHMARK(BM_Utf8Words_ReadTyped);

void BM_Utf8Words_WriteCompact(benchmark::State& state) {
  write_each(state, [] { return zu_json::to_compact(words()); });
}
BENCHMARK(BM_Utf8Words_WriteCompact);

// The text of one double, with and without the fast path for short dyadic
// values; per_value is the time per double. Three sets of 4096 values: f32
// values i/8 widened (the fast path's case), doubles uniform in [-1000, 1000)
// (to_chars decides nearly all), whole numbers below 10^9.
const std::vector<double>& eighths() {
  static const auto kValues = [] {
    std::vector<double> v;
    for (int i = 0; i < 4096; ++i) v.push_back(static_cast<double>(static_cast<float>(i * 37 - 50000) / 8.0F));
    return v;
  }();
  return kValues;
}

const std::vector<double>& uniform_doubles() {
  static const auto kValues = [] {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> draw(-1000.0, 1000.0);
    std::vector<double> v;
    for (int i = 0; i < 4096; ++i) v.push_back(draw(rng));
    return v;
  }();
  return kValues;
}

const std::vector<double>& whole_numbers() {
  static const auto kValues = [] {
    std::mt19937_64 rng(43);
    std::vector<double> v;
    for (int i = 0; i < 4096; ++i) v.push_back(static_cast<double>(rng() % 1'000'000'000));
    return v;
  }();
  return kValues;
}

template <class Write>
void write_doubles(benchmark::State& state, const std::vector<double>& values, Write write) {
  char text[zu_json::kDoubleTextMax];
  for (auto _ : state) {
    std::size_t total = 0;
    for (const double v : values) {
      total += write(text, v);
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["per_value"] = benchmark::Counter(static_cast<double>(values.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_Double_Write(benchmark::State& state, const std::vector<double>& (*values)()) {
  write_doubles(state, values(), [](char* out, double v) { return zu_json::write_double(out, v); });
}

void BM_Double_WriteViaToChars(benchmark::State& state, const std::vector<double>& (*values)()) {
  write_doubles(state, values(), [](char* out, double v) { return zu_json::detail::write_double_via_to_chars(out, v); });
}

// What a writer pays: append_double onto a string that has room.
void BM_Double_Append(benchmark::State& state, const std::vector<double>& (*values)()) {
  std::string out;
  out.reserve(values().size() * zu_json::kDoubleTextMax);
  for (auto _ : state) {
    out.clear();
    for (const double v : values()) zu_json::append_double(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["per_value"] = benchmark::Counter(static_cast<double>(values().size()),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_Double_Write, f32_eighths, eighths);
BENCHMARK_CAPTURE(BM_Double_WriteViaToChars, f32_eighths, eighths);
BENCHMARK_CAPTURE(BM_Double_Append, f32_eighths, eighths);
BENCHMARK_CAPTURE(BM_Double_Write, uniform, uniform_doubles);
BENCHMARK_CAPTURE(BM_Double_WriteViaToChars, uniform, uniform_doubles);
BENCHMARK_CAPTURE(BM_Double_Append, uniform, uniform_doubles);
BENCHMARK_CAPTURE(BM_Double_Write, integers, whole_numbers);
BENCHMARK_CAPTURE(BM_Double_WriteViaToChars, integers, whole_numbers);
BENCHMARK_CAPTURE(BM_Double_Append, integers, whole_numbers);

#ifdef ZU_JSON_BENCH_POLICY

std::vector<zu_iam::policy::Statement> make_statements() {
  using namespace zu_iam::policy;
  std::vector<Statement> list;
  std::size_t size = 0;
  for (std::uint64_t i = 0; size < kTargetBytes; ++i) {
    Statement s;
    if (i % 2 == 0) s.sid = "statement-" + std::to_string(i);
    s.effect = i % 7 == 0 ? Effect::Deny : Effect::Allow;
    s.actions = {"storage:read", "storage:write", "db:read", "run:invoke"};
    switch (i % 4) {
      case 0:
        s.resource = ResourceMatch::Any{};
        break;
      case 1:
        s.resource = ResourceMatch::Node{std::string(64, static_cast<char>('a' + i % 6))};
        break;
      case 2:
        s.resource = ResourceMatch::Tag{"region-eu-" + std::to_string(i)};
        break;
      default:
        s.resource = ResourceMatch::AllOf{{"gpu", "eu", "tier-" + std::to_string(i % 3)}};
    }
    if (i % 3 == 0) {
      s.conditions.not_after = 1700000000 + i;
      s.conditions.allowed_ports = std::vector<std::uint16_t>{22, 443, 8080};
      s.conditions.path_prefix = "/data/team-" + std::to_string(i % 10);
    }
    size += zu_json::to_compact(s).size() + 1;
    list.push_back(std::move(s));
  }
  return list;
}

const std::vector<zu_iam::policy::Statement>& statements() {
  static const auto kStatements = make_statements();
  return kStatements;
}

const std::string& statements_text() {
  static const std::string kText = zu_json::to_pretty(statements());
  return kText;
}

void BM_Statements_ReadTyped(benchmark::State& state) {
  read_typed<std::vector<zu_iam::policy::Statement>>(state, statements_text());
}
BENCHMARK(BM_Statements_ReadTyped);

void BM_Statements_NlohmannParse(benchmark::State& state) {
  parse_nlohmann(state, statements_text());
}
BENCHMARK(BM_Statements_NlohmannParse);

void BM_Statements_WritePretty(benchmark::State& state) {
  write_each(state, [] { return zu_json::to_pretty(statements()); });
}
BENCHMARK(BM_Statements_WritePretty);

void BM_Statements_WriteCompact(benchmark::State& state) {
  write_each(state, [] { return zu_json::to_compact(statements()); });
}
BENCHMARK(BM_Statements_WriteCompact);

#endif

}  // namespace

BENCHMARK_MAIN();
