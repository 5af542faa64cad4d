// The event parser over arbitrary bytes cut into arbitrary chunks: the first
// byte of every piece says how long the piece is. The body those pieces make
// must give the same events fed whole, and fed in two pieces cut anywhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zu/text.hpp"
#include "zu_node_client/sse.hpp"

namespace {

namespace sse = zu_node_client::sse;

// The events of `body` fed as the pieces that `cuts` (ascending) ends.
std::vector<sse::Event> events_of(const std::string& body, const std::vector<std::size_t>& cuts) {
  sse::Parser parser;
  std::vector<sse::Event> out;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    auto events = sse::parse_lines(parser, zu::as_bytes(std::string_view(body).substr(from, to - from)));
    out.insert(out.end(), events.begin(), events.end());
    from = to;
  };
  for (const std::size_t cut : cuts) feed(cut);
  feed(body.size());
  if (auto last = sse::finish(parser)) out.push_back(std::move(*last));
  return out;
}

// Where a cut can split something: next to a line end or inside a UTF-8
// sequence, plus a spread over the rest; every place in a short body.
std::vector<std::size_t> cut_points(const std::string& body) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    const bool near_special = [&] {
      for (std::size_t j = i == 0 ? 0 : i - 1; j <= i && j < body.size(); ++j) {
        const auto c = static_cast<unsigned char>(body[j]);
        if (c == '\r' || c == '\n' || c >= 0x80) return true;
      }
      return false;
    }();
    if (body.size() <= 512 || near_special || i % (body.size() / 128 + 1) == 0) out.push_back(i);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sse::Parser parser;
  std::vector<sse::Event> chunked;
  std::string body;
  std::size_t i = 0;
  while (i < size) {
    const std::size_t length = std::min<std::size_t>(data[i], size - i - 1);
    ++i;
    auto events = sse::parse_lines(parser, zu::ByteView(data + i, length));
    // Whatever the bytes, what comes out is text.
    for (const auto& e : events) {
      if (!zu::is_valid_utf8(e.data) || !zu::is_valid_utf8(e.event)) __builtin_trap();
    }
    chunked.insert(chunked.end(), events.begin(), events.end());
    body.append(reinterpret_cast<const char*>(data + i), length);
    i += length;
  }
  if (auto last = sse::finish(parser)) chunked.push_back(std::move(*last));

  const auto whole = events_of(body, {});
  if (chunked != whole) __builtin_trap();
  for (const std::size_t cut : cut_points(body)) {
    if (events_of(body, {cut}) != whole) __builtin_trap();
  }
  return 0;
}
