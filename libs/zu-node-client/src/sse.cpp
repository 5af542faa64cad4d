#include "zu_node_client/sse.hpp"

#include <algorithm>

namespace zu_node_client::sse {
namespace {

std::string bound_message(std::string_view what, std::size_t limit) {
  return std::string(what) + " exceeds the " + std::to_string(limit) + "-byte limit";
}

// The event being read passed a bound: its data goes now (and its memory
// with it), and its dispatch reports the drop instead.
void drop_event(Parser& parser, std::string_view what, std::size_t limit) {
  std::string().swap(parser.data);
  if (!parser.dropped) parser.dropped = bound_message(what, limit);
}

// The rest of an over-long line is not kept: it is skipped up to its end.
void skip_line(Parser& parser) {
  drop_event(parser, "line", kMaxLineBytes);
  std::string().swap(parser.line_buffer);
  parser.scanned = 0;
  parser.skipping_line = true;
}

// Where the text after the line end at text[end] begins. A CR that ends the
// text may be the first half of a CR LF: the next chunk's LF then goes too.
std::size_t after_line_end(Parser& parser, std::string_view text, std::size_t end) {
  std::size_t next = end + 1;
  if (text[end] == '\r') {
    if (next == text.size()) {
      parser.pending_cr = true;
    } else if (text[next] == '\n') {
      ++next;
    }
  }
  return next;
}

}  // namespace

std::optional<Event> dispatch(Parser& parser) {
  std::optional<Event> out;
  if (parser.dropped || parser.data_seen) {
    Event& event = out.emplace();
    event.event = parser.event_name.value_or("message");
    event.id = parser.last_event_id;
    // A dropped event's data went when it was dropped: only the report is left.
    if (parser.dropped) {
      event.dropped = std::move(*parser.dropped);
    } else {
      event.data = std::move(parser.data);
    }
  }
  parser.dropped.reset();
  parser.data.clear();
  parser.data_seen = false;
  parser.event_name.reset();
  return out;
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
    if (parser.dropped) return std::nullopt;
    const std::size_t joined = parser.data.size() + (parser.data_seen ? 1 : 0) + value.size();
    if (joined > kMaxEventBytes) {
      drop_event(parser, "event", kMaxEventBytes);
      return std::nullopt;
    }
    if (parser.data_seen) parser.data += '\n';
    parser.data.append(value);
    parser.data_seen = true;
  } else if (name == "id") {
    if (value.size() <= kMaxIdBytes && value.find('\0') == std::string_view::npos) {
      parser.last_event_id = std::string(value);
    }
  }
  return std::nullopt;
}

std::vector<Event> parse_lines(Parser& parser, zu::ByteView chunk) {
  std::vector<Event> events;
  std::string_view text = zu::as_text(chunk);

  // The rest of an over-long line is neither decoded nor kept: only its end
  // is looked for. A CR or LF byte is never part of a UTF-8 sequence, so a
  // sequence the decoder holds belongs to the skipped line.
  if (parser.skipping_line) {
    std::size_t end = text.find('\n');
    end = std::min(end, text.substr(0, end).find('\r'));
    if (end == std::string_view::npos) return events;
    parser.decoder = zu::Utf8ChunkDecoder{};
    parser.skipping_line = false;
    text.remove_prefix(after_line_end(parser, text, end));
  }

  parser.decoder.feed(text, parser.line_buffer);

  std::string& buffer = parser.line_buffer;
  std::size_t start = 0;
  if (parser.pending_cr && !buffer.empty()) {
    if (buffer.front() == '\n') start = 1;
    parser.pending_cr = false;
  }
  // The next LF and the next CR, each looked for again only once passed:
  // one pass over the text whichever terminators it uses.
  std::size_t search = std::max(start, parser.scanned);
  std::size_t next_lf = buffer.find('\n', search);
  std::size_t next_cr = buffer.find('\r', search);
  for (;;) {
    if (next_lf < search) next_lf = buffer.find('\n', search);
    if (next_cr < search) next_cr = buffer.find('\r', search);
    const std::size_t end = std::min(next_lf, next_cr);
    if (end == std::string::npos) break;
    const std::size_t next = after_line_end(parser, buffer, end);
    const std::string_view line(buffer.data() + start, end - start);
    if (line.size() > kMaxLineBytes) {
      drop_event(parser, "line", kMaxLineBytes);
    } else if (auto event = parse_line(parser, line)) {
      events.push_back(std::move(*event));
    }
    start = next;
    search = next;
  }
  buffer.erase(0, start);
  parser.scanned = buffer.size();
  if (buffer.size() > kMaxLineBytes) skip_line(parser);
  return events;
}

std::optional<Event> finish(Parser& parser) {
  // A sequence the body never completed is invalid.
  parser.decoder.finish(parser.line_buffer);
  if (parser.skipping_line) {
    std::string().swap(parser.line_buffer);
  } else if (!parser.line_buffer.empty()) {
    std::string last = std::move(parser.line_buffer);
    parser.line_buffer.clear();
    parser.scanned = 0;
    if (last.size() > kMaxLineBytes) {
      drop_event(parser, "line", kMaxLineBytes);
    } else {
      (void)parse_line(parser, last);
    }
  }
  parser.skipping_line = false;
  return dispatch(parser);
}

}  // namespace zu_node_client::sse
