// The browser codec beside the desktop's: one record of 1,000 fields encoded
// and decoded by its descriptor, in this process with the desktop program's
// encoder (dynwire), in headless Chromium with webwire.js (dynEnc, dynDec),
// and with node when it is installed (the same engine outside a page). Each
// figure is the best time per operation of several rounds; the page's bytes
// and decoded value are checked against the desktop's before anything is
// reported. The desktop is measured before and after the JavaScript runs and
// keeps its better figure, so a busy machine does not favour the page.
// Target: the page is never slower than 3x the desktop.
//
// Run: build/release/bench/zu-net-web-codec-bench (chromium on PATH).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bramble_native/dynwire/codec.hpp"
#include "zu/hex.hpp"
#include "zu_json/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zu_json::Value;

constexpr int kFields = 1000;
constexpr int kRounds = 10;
constexpr double kRoundMs = 200;
// The page's code needs about a second on a busy machine to reach its fastest tier.
constexpr double kWarmMs = 3000;

// The record: a struct of 1,000 named fields whose types take turns.
const char* const kTypes[] = {R"("u32")", R"("u64")", R"("i32")", R"("i64")", R"("str")", R"("bool")",
                              R"("f64")", R"({"opt":"u16"})", R"({"vec":"u8"})", R"("u8")", R"({"named":"Pair"})"};
constexpr int kTypeCount = sizeof kTypes / sizeof kTypes[0];

std::string field_value(int i) {
  switch (i % kTypeCount) {
    case 0: return std::to_string(i * 7919 % 100000);
    case 1: return std::to_string(1700000000000LL + i);
    case 2: return std::to_string(-31 * i);
    case 3: return std::to_string(-1000000000000LL - i);
    case 4: return "\"field-" + std::to_string(i) + "\"";
    case 5: return i % 4 == 0 ? "true" : "false";
    case 6: return std::to_string(i) + ".25";
    case 7: return i % 3 == 0 ? "null" : std::to_string(i);
    case 8: return "[" + std::to_string(i % 256) + "," + std::to_string((i + 1) % 256) + "," + std::to_string((i + 2) % 256) + "]";
    case 9: return std::to_string(i % 256);
    default: return R"({"a":)" + std::to_string(i) + R"(,"b":"p)" + std::to_string(i) + "\"}";
  }
}

std::string descriptor_text() {
  std::string fields;
  for (int i = 0; i < kFields; ++i) {
    if (i > 0) fields += ",";
    fields += "[\"f" + std::to_string(i) + "\"," + kTypes[i % kTypeCount] + "]";
  }
  return R"({"api":"bench.record","version":1,"schema":"0x1","types":{)"
         R"("Pair":{"struct":{"named":[["a","u32"],["b","str"]]}},)"
         R"("Record":{"struct":{"named":[)" + fields + "]}}},\"ops\":{}}";
}

std::string value_text() {
  std::string out = "{";
  for (int i = 0; i < kFields; ++i) {
    if (i > 0) out += ",";
    out += "\"f" + std::to_string(i) + "\":" + field_value(i);
  }
  return out + "}";
}

constexpr std::string_view kType = R"({"named":"Record"})";

// Best nanoseconds per call of `fn` over the rounds, after one round of warm-up
// (compiled code needs none; the page's half warms up for kWarmMs).
template <typename Fn>
double per_op(Fn&& fn) {
  double best = 1e300;
  for (int round = 0; round <= kRounds; ++round) {
    std::int64_t n = 0;
    const auto start = Clock::now();
    auto now = start;
    while (std::chrono::duration<double, std::milli>(now - start).count() < kRoundMs) {
      for (int i = 0; i < 50; ++i) fn();
      n += 50;
      now = Clock::now();
    }
    if (round > 0) best = std::min(best, std::chrono::duration<double, std::nano>(now - start).count() / n);
  }
  return best;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `command` through the shell; its standard output, or nullopt when it fails.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

struct JsFigures {
  double enc_ns = 0;
  double dec_ns = 0;
  std::string hex;
  std::string decoded;
};

// The figures from the JSON object the JavaScript half printed.
std::optional<JsFigures> figures_of(std::string_view text, std::string& error) {
  auto parsed = zu_json::parse(text);
  if (!parsed || !parsed->member("encNs").is_number()) {
    error = "no figures in: " + std::string(text.substr(0, 400));
    return std::nullopt;
  }
  return JsFigures{parsed->member("encNs").as_double(), parsed->member("decNs").as_double(),
                   parsed->member("hex").is_string() ? *parsed->member("hex").if_string() : "",
                   parsed->member("decoded").is_string() ? *parsed->member("decoded").if_string() : ""};
}

std::string js_call(const std::string& desc, const std::string& value) {
  return "codecBench(ww, " + desc + ", " + std::string(kType) + ", " + value + ", " + std::to_string(kRoundMs) +
         ", " + std::to_string(kRounds) + ", " + std::to_string(kWarmMs) + ")";
}

// One page module: webwire.js, the benchmark, and a call whose figures land in the page.
std::optional<JsFigures> in_chromium(const fs::path& dir, const std::string& desc, const std::string& value,
                                     std::string& error) {
  const std::string webwire = read_file(fs::path(ZU_NET_FRONTEND_DIR) / "webwire.js");
  const std::string bench = read_file(fs::path(ZU_NET_BENCH_DIR) / "web_codec/codec_bench.js");
  if (webwire.find("</script") != std::string::npos || bench.find("</script") != std::string::npos) {
    error = "a script holds </script";
    return std::nullopt;
  }
  std::ofstream(dir / "bench.html") << "<!doctype html><html><body><pre id=\"out\"></pre>\n<script type=\"module\">\n"
                                    << webwire << "\n" << bench << "\nconst ww = { dynEnc, dynDec };\n"
                                    << "document.getElementById('out').textContent = JSON.stringify("
                                    << js_call(desc, value) << ");\n</script></body></html>\n";
  const std::string command = "chromium --headless --no-sandbox --disable-gpu --no-first-run "
                              "--disable-background-networking --user-data-dir='" + (dir / "profile").string() +
                              "' --dump-dom 'file://" + (dir / "bench.html").string() + "' 2>/dev/null";
  auto dom = output_of(command);
  if (!dom) {
    error = "chromium did not run";
    return std::nullopt;
  }
  const std::size_t start = dom->find("<pre id=\"out\">");
  const std::size_t end = dom->find("</pre>");
  if (start == std::string::npos || end == std::string::npos) {
    error = "no result in the page";
    return std::nullopt;
  }
  std::string text = dom->substr(start + 14, end - start - 14);
  for (const auto& [entity, plain] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&lt;", "<"},
                                      {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, entity.size(), plain);
  }
  return figures_of(text, error);
}

std::optional<JsFigures> in_node(const fs::path& dir, const std::string& desc, const std::string& value,
                                 std::string& error) {
  const std::string bench = read_file(fs::path(ZU_NET_BENCH_DIR) / "web_codec/codec_bench.js");
  std::ofstream(dir / "bench.mjs") << "import * as ww from 'file://" << ZU_NET_FRONTEND_DIR << "/webwire.js';\n"
                                   << bench << "\nconsole.log(JSON.stringify(" << js_call(desc, value) << "));\n";
  auto out = output_of("node '" + (dir / "bench.mjs").string() + "' 2>&1");
  if (!out) {
    error = "node did not run";
    return std::nullopt;
  }
  return figures_of(*out, error);
}

void report(const char* where, const JsFigures& js, double enc_ns, double dec_ns) {
  std::printf("%-28s encode %9.1f us (%.2fx)   decode %9.1f us (%.2fx)\n", where, js.enc_ns / 1000,
              js.enc_ns / enc_ns, js.dec_ns / 1000, js.dec_ns / dec_ns);
}

}  // namespace

int main() {
  const std::string desc_text = descriptor_text();
  const std::string value_json = value_text();
  bramble_native::dynwire::Api api;
  api.name = "bench.record";
  api.descriptor = zu_json::parse(desc_text).value();
  const Value type = zu_json::parse(kType).value();
  const Value value = zu_json::parse(value_json).value();

  zu::Bytes bytes;
  if (auto done = api.encode(type, value, bytes); !done) {
    std::fprintf(stderr, "desktop encoder: %s\n", done.error().c_str());
    return 1;
  }
  zu::Bytes scratch;
  double enc_ns = 0;
  double dec_ns = 0;
  const auto measure_desktop = [&] {
    const double enc = per_op([&] {
      scratch.clear();
      (void)api.encode(type, value, scratch);
    });
    const double dec = per_op([&] {
      bramble_native::dynwire::AnswerReader rd(bytes);
      (void)api.decode(type, rd);
    });
    enc_ns = enc_ns == 0 ? enc : std::min(enc_ns, enc);
    dec_ns = dec_ns == 0 ? dec : std::min(dec_ns, dec);
  };
  measure_desktop();

  const fs::path dir = fs::temp_directory_path() / ("zu-web-codec-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string page_error;
  const auto page = in_chromium(dir, desc_text, value_json, page_error);
  std::string node_error;
  const auto node = in_node(dir, desc_text, value_json, node_error);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  measure_desktop();

  std::printf("record: %d fields, %zu bytes; best of %d rounds of %.0f ms (JavaScript after %.0f ms of warm-up)\n",
              kFields, bytes.size(), kRounds, kRoundMs, kWarmMs);
  std::printf("%-28s encode %9.1f us           decode %9.1f us\n", "desktop (dynwire, C++)", enc_ns / 1000,
              dec_ns / 1000);
  int status = 0;
  const auto check = [&](const char* where, const std::optional<JsFigures>& js, const std::string& error) {
    if (!js) {
      std::printf("%-28s not measured: %s\n", where, error.c_str());
      return false;
    }
    const bool same_bytes = js->hex == zu::hex_encode(bytes);
    const auto decoded = zu_json::parse(js->decoded);
    bramble_native::dynwire::AnswerReader rd(bytes);
    const bool same_value = decoded && *decoded == api.decode(type, rd).value();
    if (!same_bytes || !same_value) {
      std::printf("%-28s differs from the desktop (%s)\n", where, same_bytes ? "decoded value" : "bytes");
      return false;
    }
    report(where, *js, enc_ns, dec_ns);
    return true;
  };
  if (!check("page (webwire.js, chromium)", page, page_error)) status = 1;
  check("node (webwire.js)", node, node_error);
  if (status == 0) {
    const double worst = std::max(page->enc_ns / enc_ns, page->dec_ns / dec_ns);
    std::printf("page vs desktop, worst side: %.2fx (target: at most 3x)\n", worst);
  }
  return status;
}
