/*
 * Turns the raw chunks of an event body into decoded messages. next() hands out queued events
 * first and reads another chunk when the queue is empty; parse_lines() keeps unfinished text in
 * parser_ between reads. An event that cannot be used becomes a Frame error and the loop can go
 * on, while a failed read sets done_ and ends the stream.
 */
#include "zu_node_client/sse.hpp"

#include "zu/utf8.hpp"

namespace zu_node_client::sse {

MessageStream messages(std::unique_ptr<ByteSource> body) { return MessageStream(std::move(body)); }

}  // namespace zu_node_client::sse

namespace zu_node_client {
namespace {

// At most kMaxQuotedBytes of the (valid UTF-8) data, cut before a character
// rather than inside one.
std::string quote_of(const std::string& data) {
  if (data.size() <= sse::kMaxQuotedBytes) return data;
  // The ellipsis marks the cut and comes on top of the bound: three more bytes, so 300 bytes of
  // data give a quote of at most 259.
  return data.substr(0, zu::utf8_cut(data, sse::kMaxQuotedBytes)) + "\xE2\x80\xA6";
}

}  // namespace

MessageStream::MessageStream(std::unique_ptr<sse::ByteSource> body) : body_(std::move(body)) {}
MessageStream::MessageStream(MessageStream&&) noexcept = default;
MessageStream& MessageStream::operator=(MessageStream&&) noexcept = default;
MessageStream::~MessageStream() = default;

boost::asio::awaitable<std::optional<sse::StreamItem>> MessageStream::next() {
  using sse::StreamError;
  for (;;) {
    if (!queue_.empty()) {
      sse::Event event = std::move(queue_.front());
      queue_.pop_front();
      if (!event.dropped.empty()) {
        co_return sse::StreamItem(
            zu::unexpected(StreamError{StreamError::Kind::Frame, "SSE event skipped: " + event.dropped}));
      }
      auto message = AppMessage::from_json(event.data);
      if (message) co_return sse::StreamItem(std::move(*message));
      // A quote, not the whole event: the message goes to a log.
      std::string quoted = quote_of(event.data);
      co_return sse::StreamItem(zu::unexpected(
          StreamError{StreamError::Kind::Frame, "decode SSE frame: " + message.error().to_string() + ": " + quoted}));
    }
    // Tested after the queue, so events that came in before the end are still handed out.
    if (done_ || !body_) co_return std::nullopt;

    sse::Chunk chunk = co_await body_->read_chunk();
    switch (chunk.kind) {
      case sse::Chunk::Kind::Data: {
        // One chunk may complete several events or none; with none the loop simply reads again.
        for (auto& event : sse::parse_lines(parser_, chunk.data)) queue_.push_back(std::move(event));
        break;
      }
      case sse::Chunk::Kind::End:
        done_ = true;
        // done_ is already set, yet an event queued here is returned by the next pass, before the
        // end is reported.
        if (auto event = sse::finish(parser_)) queue_.push_back(std::move(*event));
        break;
      case sse::Chunk::Kind::Failed:
        done_ = true;
        parser_ = sse::Parser{};
        co_return sse::StreamItem(
            zu::unexpected(StreamError{StreamError::Kind::Transport, "SSE transport error: " + chunk.failure}));
    }
  }
}

void MessageStream::cancel() {
  if (body_) body_->cancel();
}

void MessageStream::close() {
  // Not to be called while next() is suspended in a read, which still uses body_; cancel() is the
  // way to end that read.
  body_.reset();
  queue_.clear();
  done_ = true;
}

}  // namespace zu_node_client
