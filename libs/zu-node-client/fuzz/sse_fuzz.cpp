// The event parser over arbitrary bytes cut into arbitrary chunks: the first
// byte of every piece says how long the piece is.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zu/text.hpp"
#include "zu_node_client/sse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zu_node_client::sse::Parser parser;
  std::size_t i = 0;
  while (i < size) {
    const std::size_t length = std::min<std::size_t>(data[i], size - i - 1);
    ++i;
    auto events = zu_node_client::sse::parse_lines(parser, zu::ByteView(data + i, length));
    // Whatever the bytes, what comes out is text.
    for (const auto& e : events) {
      if (!zu::is_valid_utf8(e.data) || !zu::is_valid_utf8(e.event)) __builtin_trap();
    }
    i += length;
  }
  (void)zu_node_client::sse::finish(parser);
  return 0;
}
