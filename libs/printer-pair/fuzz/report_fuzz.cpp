// A printer's PUBLISH payloads (split at NUL bytes) merged into a report,
// then read into a live table row.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "printer_pair/live.hpp"
#include "printer_pair/mqtt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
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
  return 0;
}
