// Audit rows and chain texts from arbitrary bytes: reading never crashes,
// a row read once writes and reads back to the same text, a chain that
// passes has as many rows as its last seq, and the check gives the verdict
// of reading every line as JSON, also when fed in pieces.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reference_check.hpp"
#include "zu_gate/audit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zu_gate::audit;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Verdict verdict = verify_text(text);
  if (verdict.ok() && (verdict.rows != verdict.last_seq || !verdict.problem.empty())) std::abort();
  if (!verdict.ok() && verdict.problem.empty()) std::abort();
  if (!reference::same(verdict, reference::verify(text))) std::abort();

  // Pieces cut where the first byte says.
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 97;
  ChainCheck check;
  for (std::size_t at = 0; at < size; at += step) check.feed(text.substr(at, step));
  if (!reference::same(check.finish(), verdict)) std::abort();

  if (auto row = row_from_json(text)) {
    const std::string once = to_json(*row);
    auto again = row_from_json(once);
    if (!again || to_json(*again) != once) std::abort();
    if (again->digest().size() != 64) std::abort();
  }
  return 0;
}
