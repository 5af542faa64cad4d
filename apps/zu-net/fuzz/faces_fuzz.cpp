// Untrusted text through the readers of the desktop host: faces.toml (TOML to
// JSON), request templates, invite links, host names and child output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bramble_native/faces.hpp"
#include "bramble_native/join.hpp"
#include "zu/utf8.hpp"
#include "zu_json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto document = bramble_native::toml_to_json(text, "faces.toml");
  if (document) {
    // Every face table is also a template: filling it with itself must terminate.
    auto filled = bramble_native::fill(*document, *document);
    (void)zu_json::to_compact(filled);
  }

  const std::string lossy = zu::lossy_utf8(text);
  (void)zu::lossy_utf8(lossy);
  const std::string host = bramble_native::clean_hostname(lossy);
  if (host.empty() || host.size() > 63) __builtin_trap();
  auto code = bramble_native::invite_code(lossy);
  if (code && code->find('/') != std::string::npos) __builtin_trap();
  return 0;
}
