#include "http.hpp"

#include <array>
#include <limits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace zu_node_client::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kStreamReadBytes = 16 * 1024;

std::string_view method_name(Method m) { return m == Method::Get ? "GET" : "POST"; }

std::string cause_text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// "{METHOD} {url}: {step}: {cause}"
zu::Error failure(const Request& request, std::string_view step, std::string_view cause) {
  return zu::Error(std::string(method_name(request.method)) + " " + request.url + ": " + std::string(step) + ": " +
                   std::string(cause));
}

bhttp::request<bhttp::string_body> build(const Request& request, const Target& target) {
  bhttp::request<bhttp::string_body> req{request.method == Method::Get ? bhttp::verb::get : bhttp::verb::post,
                                         target.path, 11};
  req.set(bhttp::field::host, target.host_header);
  if (request.authorization != nullptr && *request.authorization) {
    req.set(bhttp::field::authorization, **request.authorization);
  }
  if (request.event_stream) {
    req.set(bhttp::field::accept, "text/event-stream");
    req.set(bhttp::field::cache_control, "no-cache");
  }
  if (request.json_body) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = *request.json_body;
  }
  req.prepare_payload();
  return req;
}

// Resolves (unless the host is an address) and connects before `deadline`.
asio::awaitable<zu::Expected<std::unique_ptr<beast::tcp_stream>, zu::Error>> connect(const Request& request,
                                                                                   const Target& target,
                                                                                   Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<beast::tcp_stream>(executor);
  boost::system::error_code ec;

  std::uint16_t port = 0;
  for (char c : target.port) port = static_cast<std::uint16_t>(port * 10 + (c - '0'));
  const auto address = asio::ip::make_address(target.host, ec);
  if (!ec) {
    stream->expires_at(deadline);
    co_await stream->async_connect(tcp::endpoint(address, port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return zu::unexpected(failure(request, "connect", cause_text(ec)));
    co_return stream;
  }

  // The resolver has no deadline of its own: a timer cancels it.
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  bool timed_out = false;
  timer.async_wait([&resolver, &timed_out](const boost::system::error_code& e) {
    if (e) return;
    timed_out = true;
    resolver.cancel();
  });
  ec = {};
  auto results = co_await resolver.async_resolve(target.host, target.port,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (timed_out) co_return zu::unexpected(failure(request, "resolve", "timed out"));
  if (ec) co_return zu::unexpected(failure(request, "resolve", ec.message()));

  stream->expires_at(deadline);
  co_await stream->async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return zu::unexpected(failure(request, "connect", cause_text(ec)));
  co_return stream;
}

void close_quietly(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// The body of an open event stream, read as it arrives.
class StreamBody final : public sse::ByteSource {
 public:
  StreamBody(std::unique_ptr<beast::tcp_stream> stream, beast::flat_buffer buffer,
             std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser, std::chrono::milliseconds idle)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), parser_(std::move(parser)), idle_(idle) {}

  ~StreamBody() override { close_quietly(*stream_); }

  asio::awaitable<sse::Chunk> read_chunk() override {
    for (;;) {
      if (cancelled_) co_return sse::Chunk{sse::Chunk::Kind::Failed, {}, "cancelled"};
      if (pending_) {
        auto chunk = std::move(*pending_);
        pending_.reset();
        co_return chunk;
      }
      if (parser_->is_done()) co_return sse::Chunk{};
      auto& body = parser_->get().body();
      body.data = read_buffer_.data();
      body.size = read_buffer_.size();
      boost::system::error_code ec;
      // A node that stalls without closing is noticed: the stream fails.
      stream_->expires_after(idle_);
      co_await bhttp::async_read_some(*stream_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = read_buffer_.size() - parser_->get().body().size;

      std::optional<sse::Chunk> after;
      if (cancelled_ || ec == asio::error::operation_aborted) {
        cancelled_ = true;
        after = sse::Chunk{sse::Chunk::Kind::Failed, {}, "cancelled"};
      } else if (ec == bhttp::error::end_of_stream) {
        after = sse::Chunk{};
      } else if (ec == beast::error::timeout) {
        after = sse::Chunk{sse::Chunk::Kind::Failed, {},
                           "no event and no keep-alive for " + std::to_string(idle_.count()) +
                               " ms: the node stalled; reopening the stream"};
      } else if (ec) {
        after = sse::Chunk{sse::Chunk::Kind::Failed, {}, ec.message()};
      }
      if (got > 0) {
        pending_ = std::move(after);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(read_buffer_.data());
        co_return sse::Chunk{sse::Chunk::Kind::Data, zu::Bytes(bytes, bytes + got), {}};
      }
      if (after) co_return std::move(*after);
    }
  }

  void cancel() override {
    cancelled_ = true;
    stream_->cancel();
  }

 private:
  std::unique_ptr<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::array<char, kStreamReadBytes> read_buffer_{};
  std::optional<sse::Chunk> pending_;  // what ended a read that also delivered bytes
  std::chrono::milliseconds idle_;      // the longest silence taken before the stream fails
  bool cancelled_ = false;
};

}  // namespace

zu::Expected<Target, std::string> parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return zu::unexpected(std::string("relative URL without a base"));
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return zu::unexpected(std::string("only plain http:// addresses are supported"));
  }
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return zu::unexpected(std::string("credentials in the address are not supported"));
  }

  Target target;
  target.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return zu::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return zu::unexpected(std::string("invalid port number"));
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return zu::unexpected(std::string("empty host"));
  if (port.empty()) port = "80";
  if (port.size() > 5) return zu::unexpected(std::string("invalid port number"));
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return zu::unexpected(std::string("invalid port number"));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return zu::unexpected(std::string("invalid port number"));
  target.host = std::string(host);
  target.port = std::to_string(value);
  if (path.empty() || path.front() == '?') {
    target.path = "/" + std::string(path);
  } else {
    target.path = std::string(path);
  }
  return target;
}

asio::awaitable<zu::Expected<Response, zu::Error>> perform(const Request& request, const Timeouts& timeouts,
                                                           std::chrono::milliseconds extra) {
  auto target = parse_url(request.url);
  if (!target) co_return zu::unexpected(failure(request, "invalid URL", target.error()));
  const auto start = Clock::now();
  const auto deadline = start + timeouts.call + extra;
  const auto connect_deadline = std::min(start + timeouts.connect, deadline);

  auto connected = co_await connect(request, *target, connect_deadline);
  if (!connected) co_return zu::unexpected(std::move(connected).error());
  beast::tcp_stream& stream = **connected;

  boost::system::error_code ec;
  auto req = build(request, *target);
  stream.expires_at(deadline);
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return zu::unexpected(failure(request, "sending request", cause_text(ec)));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  stream.expires_at(deadline);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return zu::unexpected(failure(request, "reading response", cause_text(ec)));

  Response response;
  response.status = parser.get().result_int();
  if (!parser.is_done()) {
    stream.expires_at(deadline);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    response.body_failure = failure(request, "reading response body", cause_text(ec)).message();
  } else {
    response.body = std::move(parser.get().body());
  }
  close_quietly(stream);
  co_return response;
}

asio::awaitable<zu::Expected<OpenStream, zu::Error>> open_stream(const Request& request, const Timeouts& timeouts) {
  auto target = parse_url(request.url);
  if (!target) co_return zu::unexpected(failure(request, "invalid URL", target.error()));
  const auto start = Clock::now();
  const auto deadline = start + timeouts.call;
  const auto connect_deadline = std::min(start + timeouts.connect, deadline);

  auto connected = co_await connect(request, *target, connect_deadline);
  if (!connected) co_return zu::unexpected(std::move(connected).error());
  std::unique_ptr<beast::tcp_stream> stream = std::move(*connected);

  boost::system::error_code ec;
  auto req = build(request, *target);
  stream->expires_at(deadline);
  co_await bhttp::async_write(*stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return zu::unexpected(failure(request, "sending request", cause_text(ec)));

  beast::flat_buffer buffer;
  auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
  parser->header_limit(kMaxHeaderBytes);
  // The stream's own bounds are per line and per event. (Beast 1.74 compares
  // a length against boost::none as if none were smaller: use the maximum.)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream->expires_at(deadline);
  co_await bhttp::async_read_header(*stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return zu::unexpected(failure(request, "reading response", cause_text(ec)));

  OpenStream open;
  open.status = parser->get().result_int();
  if (open.status < 200 || open.status > 299) {
    close_quietly(*stream);
    co_return open;
  }
  open.body = std::make_unique<StreamBody>(std::move(stream), std::move(buffer), std::move(parser), timeouts.stream_idle);
  co_return open;
}

}  // namespace zu_node_client::http
