// Feeds arbitrary bytes to the readers of a few record shapes (every member
// option, both tagged enumeration kinds, keys, generic values) as text and,
// once parsed, as a value. Whatever reads must write and read back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/test_records.hpp"
#include "zu_json/json.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto first = zu_json::from_text<T>(text);
  if (!first) {
    // Error texts must be buildable for every input.
    (void)first.error().to_string();
    return;
  }
  const std::string compact = zu_json::to_compact(*first);
  const std::string pretty = zu_json::to_pretty(*first);
  auto again = zu_json::from_text<T>(compact);
  auto again_pretty = zu_json::from_text<T>(pretty);
  if (!again || !again_pretty) std::abort();
  if (zu_json::to_compact(*again) != compact || zu_json::to_compact(*again_pretty) != compact) std::abort();
  auto as_value = zu_json::from_value<T>(zu_json::to_value(*first));
  if (!as_value || zu_json::to_compact(*as_value) != compact) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<zu_json_test::CachedRevocationSet>(text);
  round_trip<zu_json_test::Mixed>(text);
  round_trip<zu_json_test::Keys>(text);
  round_trip<zu_json_test::Request>(text);
  round_trip<zu_json_test::Shape>(text);
  round_trip<zu_json::Value>(text);

  // Any parsed value read as records through the value reader must not crash.
  if (auto value = zu_json::parse(text)) {
    (void)zu_json::from_value<zu_json_test::Mixed>(*value);
    (void)zu_json::from_value<zu_json_test::Request>(*value);
    (void)zu_json::from_value<zu_json_test::CachedRevocationSet>(*value);
  }
  return 0;
}
