#include "zu_node_client/sse.hpp"

#include <algorithm>

namespace zu_node_client::sse {
namespace {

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

  parser.decoder.feed(zu::as_text(chunk), parser.line_buffer);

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
  parser.decoder.finish(parser.line_buffer);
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
