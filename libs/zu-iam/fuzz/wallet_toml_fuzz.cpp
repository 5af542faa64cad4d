// wallet.toml is a hand-editable file; whatever it holds, reading must not
// crash, and what reads must write back to the same entries.
#include <cstddef>
#include <cstdint>

#include "zu/bytes.hpp"
#include "zu/text.hpp"
#include "zu_iam/wallet/wallet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zu::as_text(zu::ByteView(data, size));
  if (!zu::is_valid_utf8(text)) return 0;  // the loader refuses these before parsing
  auto entries = zu_iam::wallet::read_toml(text);
  if (!entries) return 0;
  auto written = zu_iam::wallet::write_toml(*entries);
  if (!written) __builtin_trap();
  auto again = zu_iam::wallet::read_toml(*written);
  if (!again || *again != *entries) __builtin_trap();
  return 0;
}
