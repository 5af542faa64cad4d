#include "zu_node_client/sse.hpp"

#include <algorithm>

namespace zu_node_client::sse {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The valid range of the second byte after a lead byte, and the sequence's
// length; 0 for a byte that cannot start a sequence.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// Appends `bytes` to `out` as UTF-8 text: each maximal invalid part becomes
// one U+FFFD; a sequence cut off by the end of `bytes` is returned instead
// (at most three bytes) so that the next chunk can complete it.
std::string decode_lossy(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      // Copy the whole ASCII run at once: the common case.
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
      out.append(bytes.substr(i, j - i));
      i = j;
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    while (j < lead.length) {
      if (i + j >= n) return std::string(bytes.substr(i));
      const auto c = static_cast<unsigned char>(bytes[i + j]);
      const unsigned char low = j == 1 ? lead.low : 0x80;
      const unsigned char high = j == 1 ? lead.high : 0xBF;
      if (c < low || c > high) break;
      ++j;
    }
    if (j == lead.length) {
      out.append(bytes.substr(i, j));
    } else {
      out.append(kReplacement);
    }
    i += j;
  }
  return {};
}

std::string bound_message(std::string_view what, std::size_t limit) {
  return std::string(what) + " exceeds the " + std::to_string(limit) + "-byte limit";
}

}  // namespace

std::optional<Event> dispatch(Parser& parser) {
  if (!parser.data_seen) {
    parser.data.clear();
    parser.event_name.reset();
    return std::nullopt;
  }
  Event event;
  event.event = parser.event_name.value_or("message");
  event.data = std::move(parser.data);
  event.id = parser.last_event_id;
  parser.data.clear();
  parser.data_seen = false;
  parser.event_name.reset();
  return event;
}

std::optional<Event> parse_line(Parser& parser, std::string_view line) {
  if (line.empty()) return dispatch(parser);
  if (line.front() == ':') return std::nullopt;
  std::string_view name = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "event") {
    parser.event_name = std::string(value);
  } else if (name == "data") {
    const std::size_t joined = parser.data.size() + (parser.data_seen ? 1 : 0) + value.size();
    if (joined > kMaxEventBytes) {
      parser.failure = bound_message("event", kMaxEventBytes);
      return std::nullopt;
    }
    if (parser.data_seen) parser.data += '\n';
    parser.data.append(value);
    parser.data_seen = true;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) parser.last_event_id = std::string(value);
  }
  return std::nullopt;
}

zu::Expected<std::vector<Event>, zu::Error> parse_lines(Parser& parser, zu::ByteView chunk) {
  if (parser.failure) return zu::unexpected(zu::Error(*parser.failure));
  std::vector<Event> events;

  std::string input = std::move(parser.undecoded_tail);
  input.append(zu::as_text(chunk));
  parser.undecoded_tail = decode_lossy(input, parser.line_buffer);

  std::string& buffer = parser.line_buffer;
  std::size_t start = 0;
  if (parser.pending_cr && !buffer.empty()) {
    if (buffer.front() == '\n') start = 1;
    parser.pending_cr = false;
  }
  std::size_t search = std::max(start, parser.scanned);
  for (;;) {
    const std::size_t end = buffer.find_first_of("\r\n", search);
    if (end == std::string::npos) break;
    std::size_t next = end + 1;
    if (buffer[end] == '\r') {
      if (next == buffer.size()) {
        parser.pending_cr = true;
      } else if (buffer[next] == '\n') {
        ++next;
      }
    }
    const std::string_view line(buffer.data() + start, end - start);
    if (line.size() > kMaxLineBytes) parser.failure = bound_message("line", kMaxLineBytes);
    if (!parser.failure) {
      if (auto event = parse_line(parser, line)) events.push_back(std::move(*event));
    }
    if (parser.failure) {
      buffer.clear();
      return zu::unexpected(zu::Error(*parser.failure));
    }
    start = next;
    search = next;
  }
  buffer.erase(0, start);
  parser.scanned = buffer.size();
  if (buffer.size() > kMaxLineBytes) {
    parser.failure = bound_message("line", kMaxLineBytes);
    buffer.clear();
    return zu::unexpected(zu::Error(*parser.failure));
  }
  return events;
}

std::optional<Event> finish(Parser& parser) {
  if (parser.failure) return std::nullopt;
  // A sequence the body never completed is invalid.
  if (!parser.undecoded_tail.empty()) {
    parser.undecoded_tail.clear();
    parser.line_buffer.append(kReplacement);
  }
  if (!parser.line_buffer.empty()) {
    std::string last = std::move(parser.line_buffer);
    parser.line_buffer.clear();
    parser.scanned = 0;
    (void)parse_line(parser, last);
    if (parser.failure) return std::nullopt;
  }
  return dispatch(parser);
}

}  // namespace zu_node_client::sse
