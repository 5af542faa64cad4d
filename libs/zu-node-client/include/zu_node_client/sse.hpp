#pragma once
// The node's message stream: a server-sent event body, one AppMessage per
// event.
//
//   data: {"from":"…","topic":"…","payload_hex":"…","received_at":7}\n
//   \n
//   : keep-alive\n
//   \n
//
// Lines end with LF, CR LF or a lone CR (also when the pair is split
// between two chunks). "data" lines accumulate (joined with LF), "event" and
// "id" set the name and the last id, lines starting with ":" and any other
// field are ignored, and an empty line dispatches the event when a data line
// came since the last one. Bytes are read as UTF-8, invalid sequences as
// U+FFFD, a sequence split between chunks whole.
//
// A single line is bounded by kMaxLineBytes and a single event's data by
// kMaxEventBytes. An event past a bound is dropped, not the stream: what it
// held is let go at once, the rest of an over-long line is skipped unread,
// and its dispatch yields an event that says why (`dropped`) in place of
// its data; the events after it are read as usual. An event's data lines
// are joined as they arrive, so what the parser holds is what the bound
// counts, line ends included, however many lines there are. Every event
// carries a copy of the last id, so an "id" longer than kMaxIdBytes is
// ignored, as one holding U+0000 is: one long id must not be copied into
// each of the many short events that may follow it.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu/utf8.hpp"
#include "zu_node_client/records.hpp"

namespace zu_node_client::sse {

inline constexpr std::size_t kMaxLineBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxEventBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxIdBytes = 256;
// How much of an undecodable event's data its error message quotes.
inline constexpr std::size_t kMaxQuotedBytes = 256;

struct Event {
  std::string event;              // "message" when the body named none
  std::string data;               // the data lines joined with LF
  std::optional<std::string> id;  // the last event id in force
  std::string dropped;            // set when the event passed a bound: which one (its data is then empty)

  friend bool operator==(const Event&, const Event&) = default;
};

struct Parser {
  std::string line_buffer;              // text not yet ended by a line terminator
  std::size_t scanned = 0;              // line_buffer[0, scanned) holds no CR or LF
  std::string data;                     // the data lines so far, joined with LF
  std::optional<std::string> event_name;
  std::optional<std::string> last_event_id;
  bool data_seen = false;
  zu::Utf8ChunkDecoder decoder;         // holds a UTF-8 sequence split between chunks
  bool pending_cr = false;              // the previous chunk ended with a CR that ended a line
  bool skipping_line = false;           // inside an over-long line, dropped up to its end
  std::optional<std::string> dropped;   // the event being read passed this bound
};

// Feeds one body chunk; the events it completed, in order.
std::vector<Event> parse_lines(Parser& parser, zu::ByteView chunk);
// One line without its terminator.
std::optional<Event> parse_line(Parser& parser, std::string_view line);
// The effect of an empty line.
std::optional<Event> dispatch(Parser& parser);
// The effect of the end of the body.
std::optional<Event> finish(Parser& parser);

// What a body delivers on each read.
struct Chunk {
  enum class Kind { Data, End, Failed };
  Kind kind = Kind::End;
  zu::Bytes data;       // Data
  std::string failure;  // Failed: the transport's text
};

// A response body read chunk by chunk. cancel() makes a pending or the next
// read end with a failure; it must be called on the reader's executor.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual boost::asio::awaitable<Chunk> read_chunk() = 0;
  virtual void cancel() = 0;
};

// A failed stream item. A Frame error (an event whose data is not an
// AppMessage, or one dropped for passing a bound) skips one event and the
// stream goes on; after a Transport error (a read failure) the stream ends.
struct StreamError {
  enum class Kind { Frame, Transport };
  Kind kind = Kind::Transport;
  std::string message;
};

using StreamItem = zu::Expected<AppMessage, StreamError>;

}  // namespace zu_node_client::sse

namespace zu_node_client {

// The stream of one open event body. Owns the connection: destroying or
// closing it drops the connection. One consumer at a time.
class MessageStream {
 public:
  explicit MessageStream(std::unique_ptr<sse::ByteSource> body);
  MessageStream(MessageStream&&) noexcept;
  MessageStream& operator=(MessageStream&&) noexcept;
  ~MessageStream();

  // The next item, or none once the body has ended and every event was
  // handed out:
  //   "decode SSE frame: {json error}: {data}"   Frame (data cut to kMaxQuotedBytes)
  //   "SSE event skipped: {bound}"               Frame
  //   "SSE transport error: {cause}"             Transport
  boost::asio::awaitable<std::optional<sse::StreamItem>> next();

  // Ends a pending next() with a transport error; on the consumer's executor.
  void cancel();
  // Drops the connection; next() then reports the end.
  void close();

 private:
  std::unique_ptr<sse::ByteSource> body_;
  sse::Parser parser_;
  std::deque<sse::Event> queue_;
  bool done_ = false;
};

namespace sse {
// The stream over a response body.
MessageStream messages(std::unique_ptr<ByteSource> body);
}  // namespace sse

}  // namespace zu_node_client
