/*
 * Turns the node client's requests into zu_http exchanges and their outcomes into Response or
 * OpenStream. perform() reads the whole answer and still returns the status when just the body was
 * lost; open_stream() stops after the head and wraps a 2xx body in StreamBody, which is then
 * pulled chunk by chunk. Both build the outgoing request through to_request(). A non-2xx status is
 * not an error at this level: the caller judges it.
 */
#include "http.hpp"

#include <array>

#include "zu_http/client.hpp"

namespace zu_node_client::http {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kStreamReadBytes = 16 * 1024;

zu_http::Request to_request(Request request) {
  zu_http::Request out;
  out.method = request.method;
  out.url = std::move(request.url);
  // The pointer is followed here, when the coroutine runs, so the optional it names must still be
  // alive then. A null pointer and an unset optional both send no Authorization header.
  if (request.authorization != nullptr && *request.authorization) {
    out.headers.emplace_back("Authorization", **request.authorization);
  }
  if (request.event_stream) {
    out.headers.emplace_back("Accept", "text/event-stream");
    out.headers.emplace_back("Cache-Control", "no-cache");
  }
  if (request.json_body) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = std::move(request.json_body);
  }
  return out;
}

// The body of an open event stream, read as it arrives.
class StreamBody final : public sse::ByteSource {
 public:
  StreamBody(std::unique_ptr<zu_http::BodyReader> body, std::chrono::milliseconds idle)
      : body_(std::move(body)), idle_(idle) {}

  asio::awaitable<sse::Chunk> read_chunk() override {
    using Kind = zu_http::BodyReader::Read::Kind;
    // A node that stalls without closing is noticed: the stream fails.
    auto read = co_await body_->read_some(read_buffer_, idle_);
    switch (read.kind) {
      case Kind::Data: {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(read_buffer_.data());
        // The bytes are copied out because read_buffer_ is filled again by the next read; for the
        // same reason two reads must not overlap.
        co_return sse::Chunk{sse::Chunk::Kind::Data, zu::Bytes(bytes, bytes + read.size), {}};
      }
      case Kind::End:
        co_return sse::Chunk{};
      case Kind::Stalled:
        co_return sse::Chunk{sse::Chunk::Kind::Failed, {},
                             "no event and no keep-alive for " + std::to_string(idle_.count()) +
                                 " ms: the node stalled; reopening the stream"};
      case Kind::Cancelled:
        co_return sse::Chunk{sse::Chunk::Kind::Failed, {}, "cancelled"};
      case Kind::Failed:
        break;
    }
    co_return sse::Chunk{sse::Chunk::Kind::Failed, {}, std::move(read.cause)};
  }

  void cancel() override { body_->cancel(); }

 private:
  std::unique_ptr<zu_http::BodyReader> body_;
  std::array<char, kStreamReadBytes> read_buffer_{};
  std::chrono::milliseconds idle_;  // the longest silence taken before the stream fails
};

}  // namespace

asio::awaitable<zu::Expected<Response, zu::Error>> perform(Request request, const Timeouts& timeouts,
                                                           std::chrono::milliseconds extra) {
  // `extra` is added to the overall limit alone, not to the connect limit: a call limit of 10 s
  // with an extra of 5 s allows 15 s in total.
  const zu_http::Limits limits{timeouts.call + extra, timeouts.connect, kMaxBodyBytes};
  auto answer = co_await zu_http::exchange(to_request(std::move(request)), limits);
  if (!answer) {
    const zu_http::Failure& failed = answer.error();
    // A body over the limit, announced or grown, is one that cannot be read.
    if (failed.step != zu_http::Step::Body && !failed.too_large) co_return zu::unexpected(failed.error());
    // The head was read: the status stands, the body is reported missing.
    Response response;
    response.status = failed.status;
    response.body_failure = failed.error("reading response body", failed.cause).message();
    co_return response;
  }
  co_return Response{answer->status, std::move(answer->body), std::nullopt};
}

asio::awaitable<zu::Expected<OpenStream, zu::Error>> open_stream(Request request, const Timeouts& timeouts) {
  const zu_http::Limits limits{timeouts.call, timeouts.connect, 0};
  auto opened = co_await zu_http::open(to_request(std::move(request)), limits);
  if (!opened) co_return zu::unexpected(opened.error().error());
  OpenStream open;
  open.status = opened->status;
  // For any other status body stays null, so callers must look at the status before they use it.
  if (open.status >= 200 && open.status <= 299) {
    open.body = std::make_unique<StreamBody>(std::move(opened->body), timeouts.stream_idle);
  }
  co_return open;
}

}  // namespace zu_node_client::http
