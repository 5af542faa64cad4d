// Chain bytes come from tokens typed or pasted by users and from wire hellos.
#include <cstddef>
#include <cstdint>

#include "zu_cap/capability.hpp"
#include "zu_cap/revocation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zu::ByteView bytes(data, size);
  if (auto chain = zu_cap::decode_chain_bytes(bytes)) {
    // What decodes must re-encode to a prefix of the input.
    auto again = zu_cap::encode_chain_bytes(*chain);
    if (again.size() > size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
    for (const auto& link : *chain) (void)link.id();
  }
  (void)zu_cap::decode_chain(zu::as_text(bytes));
  (void)zu_cap::SignedRevocation::decode(bytes);
  return 0;
}
