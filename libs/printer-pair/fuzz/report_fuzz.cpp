// A printer's report phase from arbitrary bytes, two ways.
//  - The bytes as PUBLISH payloads (split at NUL bytes) merged into a
//    report, then read into a live table row.
//  - The bytes after the first as the packets the printer sends (repeated
//    1 + first byte % 32 times, so the phase's bounds are in reach): each
//    read with read_packet, its payload found with publish_payload and
//    taken with ReportMerge::take, as the status conversation does, until
//    the phase ends. A packet merged must merge as absorb_report merges it,
//    one refused must leave the report as it was, and what the report holds
//    stays within the bounds.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "printer_pair/live.hpp"
#include "printer_pair/mqtt.hpp"
#include "printer_pair/read_packet.hpp"
#include "printer_pair_testing/run.hpp"

namespace {

// The input's bytes, `times` over, as a byte source for read_packet.
struct RepeatedSource {
  zu::ByteView data;
  std::size_t times = 1;
  std::size_t pos = 0;

  std::size_t size() const { return data.size() * times; }
  boost::asio::awaitable<boost::system::error_code> read_exact(std::span<std::uint8_t> out) {
    if (size() - pos < out.size()) {
      pos = size();
      co_return boost::asio::error::eof;
    }
    for (auto& byte : out) byte = data[pos++ % data.size()];
    co_return boost::system::error_code{};
  }
};

std::size_t values_in(const zu_json::Value& v) {
  std::size_t n = 0;
  if (const auto* o = v.if_object()) {
    for (const auto& [key, member] : *o) n += 1 + values_in(member);
  } else if (const auto* a = v.if_array()) {
    for (const auto& element : *a) n += 1 + values_in(element);
  }
  return n;
}

void payloads(std::string_view rest) {
  zu_json::Value report = zu_json::Value::object();
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    (void)printer_pair::absorb_report(report, rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  (void)printer_pair::report_complete(report);
  const printer_pair::Pairing p{"S1", "10.0.0.1", "C12", "n", "", ""};
  auto printer = printer_pair::printer_of(p, report, 1);
  if (printer.serial != "S1") __builtin_trap();
}

void packets(zu::ByteView stream, std::size_t times) {
  if (stream.empty()) return;
  using Took = printer_pair::ReportMerge::Took;
  RepeatedSource source{stream, times};
  printer_pair::ReportMerge merged;
  for (;;) {
    auto p = printer_pair_testing::run_sync(printer_pair::read_packet(source));
    if (!p) break;
    if (p->body.size() > printer_pair::kMaxPacketBody) __builtin_trap();
    const auto payload = printer_pair::publish_payload(*p);
    if (payload && (payload->data() < reinterpret_cast<const char*>(p->body.data()) ||
                    payload->data() + payload->size() != reinterpret_cast<const char*>(p->body.data()) + p->body.size())) {
      __builtin_trap();
    }
    const zu_json::Value before = merged.report();
    const Took took = merged.take(*p);
    zu_json::Value absorbed = before;
    const bool absorbs = payload && printer_pair::absorb_report(absorbed, *payload);
    if (took == Took::Merged || took == Took::Complete) {
      if (!absorbs || absorbed != merged.report()) __builtin_trap();
      if ((took == Took::Complete) != printer_pair::report_complete(merged.report())) __builtin_trap();
    } else if (took == Took::Ignored) {
      if (absorbs || merged.report() != before) __builtin_trap();
    } else if (merged.passed().empty() ||
               (merged.report() != before && merged.passed() != std::to_string(printer_pair::kMaxReportPackets) +
                                                                   " packets")) {
      __builtin_trap();
    }
    if (values_in(merged.report()) > printer_pair::kMaxReportValues) __builtin_trap();
    if (took == Took::Complete || took == Took::OverLimit) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  payloads(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size > 0) packets(zu::ByteView(data + 1, size - 1), 1 + data[0] % 32);
  return 0;
}
