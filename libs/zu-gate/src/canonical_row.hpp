#pragma once
// Recognises a row line in exactly the form the log writes it, so the chain
// check can hash the line's own bytes instead of reading and writing the
// row again. Any other line goes to the full JSON reader.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zu_gate::audit::detail {

// Views into a canonical line:
//   {"seq":N,"at_ms":N,"node":S,...,"us":N,"prev":P,"hash":H}
// with every key in order, numbers without leading zeros, every text
// escaped exactly as the writer escapes it and valid UTF-8, P and H without
// escapes, H not empty, and nothing else on the line. For such a line, the
// writer's JSON form of the row it holds without the hash is `body` + "}".
struct CanonicalRow {
  std::uint64_t seq = 0;
  std::string_view prev;
  std::string_view hash;
  std::string_view body;  // the line up to ,"hash":
};

std::optional<CanonicalRow> scan_canonical(std::string_view line);

}  // namespace zu_gate::audit::detail
