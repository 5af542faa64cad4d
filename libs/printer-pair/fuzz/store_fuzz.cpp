// Any stored text through the store's readers; what they read must write
// and read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "printer_pair/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pairings = printer_pair::from_json(text);
  auto machines = printer_pair::machines_from_json(text);
  const std::string again = printer_pair::store_json(pairings, machines);
  if (printer_pair::from_json(again) != pairings) __builtin_trap();
  if (printer_pair::machines_from_json(again) != machines) __builtin_trap();
  return 0;
}
