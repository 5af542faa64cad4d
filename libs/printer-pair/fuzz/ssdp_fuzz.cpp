// Any datagram from the network through the receive path of a scan.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "printer_pair/ssdp.hpp"
#include "zu/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = zu::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto seen = printer_pair::parse_ssdp(text, "192.168.1.2");
  if (seen && seen->serial.empty()) __builtin_trap();
  return 0;
}
