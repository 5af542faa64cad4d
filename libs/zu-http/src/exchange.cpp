// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "connection.hpp"
#include "zu_http/client.hpp"

namespace zu_http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using detail::Clock;
using detail::Connection;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kReadBytes = 16 * 1024;
// What waits for the parser: at most a head, one chunk's size line or the
// trailer. Beast keeps a trailer's fields unbounded by the header limit and
// throws on one longer than a field can be: no more than a head reaches it.
constexpr std::size_t kMaxPendingBytes = kMaxHeaderBytes;
// The longest header name or value Beast's head can hold (it throws on more).
constexpr std::size_t kMaxFieldBytes = 65533;

Failure failure(const Request& request, Step step, std::string cause) {
  Failure out;
  out.method = request.method;
  out.url = without_credentials(request.url);
  out.step = step;
  out.cause = std::move(cause);
  return out;
}

Failure failure(const Request& request, const detail::StepFailure& step) {
  Failure out = failure(request, step.step, step.cause);
  out.timed_out = step.timed_out;
  return out;
}

Failure failure(const Request& request, Step step, const error_code& ec) {
  return failure(request, detail::step_failure(step, ec));
}

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Why a header cannot go into the head as it is (Beast writes names and
// values unchecked): a name that is not a token, a name or value too long
// for the head, or a value with a line break or another control character
// but a tab. Neither is quoted: the value may be a secret.
std::optional<std::string> header_problem(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    return std::string("a header name that is not a token");
  }
  if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    return "a header longer than " + std::to_string(kMaxFieldBytes) + " bytes";
  }
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "a control character in the " + name + " header";
  }
  return std::nullopt;
}

// The request's head: the body goes out beside it, not copied into it.
std::string request_head(const Request& request, const Url& url) {
  bhttp::request<bhttp::span_body<const char>> message{
      request.method == Method::Post ? bhttp::verb::post : bhttp::verb::get, url.target, 11};
  message.set(bhttp::field::host, url.authority());
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (request.body) message.body() = {request.body->data(), request.body->size()};
  message.prepare_payload();
  std::ostringstream out;
  out << message.base();
  return std::move(out).str();
}

// Beast's read step over a Connection: feeds the parser what the buffer
// holds and reads more while it needs more; returns once it made progress
// (the head, some body, the end) or failed.
template <class Parser>
asio::awaitable<error_code> parse_some(Connection& connection, beast::flat_buffer& buffer, Parser& parser) {
  error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != bhttp::error::need_more) co_return ec;
      ec = {};
    }
    if (buffer.size() >= kMaxPendingBytes) co_return bhttp::error::buffer_overflow;
    const std::size_t room = std::min(kReadBytes, kMaxPendingBytes - buffer.size());
    const std::size_t got = co_await connection.read_some(buffer.prepare(room), ec);
    buffer.commit(got);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// An interim answer (1xx but 101): the answer to the request comes after it.
bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// Sends the request and reads the answer's head into `parser`, made afresh
// with `body_limit` for the head after each interim one.
template <class Parser>
asio::awaitable<std::optional<Failure>> send_and_read_head(const Request& request, const Url& url,
                                                           Connection& connection, beast::flat_buffer& buffer,
                                                           std::optional<Parser>& parser, std::uint64_t body_limit,
                                                           Clock::time_point deadline) {
  error_code ec;
  const std::string head = request_head(request, url);
  const std::array<asio::const_buffer, 2> bytes{asio::buffer(head),
                                                request.body ? asio::buffer(*request.body) : asio::const_buffer()};
  connection.expires_at(deadline);
  co_await connection.write(bytes, ec);
  if (ec) co_return failure(request, Step::Send, ec);

  do {
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(body_limit);
    while (!ec && !parser->is_header_done()) ec = co_await parse_some(connection, buffer, *parser);
  } while (!ec && is_interim(parser->get().result_int()));
  if (!ec) co_return std::nullopt;
  Failure failed = failure(request, Step::Head, ec);
  if (ec == bhttp::error::body_limit) {
    // The announced length is judged once the head is whole.
    failed.status = parser->get().result_int();
    failed.too_large = true;
    if (const auto length = parser->content_length()) failed.announced = *length;
  }
  co_return failed;
}

struct Started {
  Url url;
  std::unique_ptr<Connection> connection;
  Clock::time_point deadline;
};

asio::awaitable<zu::Expected<Started, Failure>> start(const Request& request, const Limits& limits) {
  auto url = parse_url(request.url);
  if (!url) co_return zu::unexpected(failure(request, Step::Address, url.error()));
  for (const auto& [name, value] : request.headers) {
    if (auto problem = header_problem(name, value)) co_return zu::unexpected(failure(request, Step::Send, *problem));
  }
  const auto now = Clock::now();
  const auto deadline = now + limits.total;
  const auto connect_deadline = limits.connect ? std::min(now + *limits.connect, deadline) : deadline;
  auto connection = co_await detail::connect(*url, connect_deadline, deadline);
  if (!connection) co_return zu::unexpected(failure(request, connection.error()));
  co_return Started{std::move(*url), std::move(*connection), deadline};
}

}  // namespace

asio::awaitable<zu::Expected<Answer, Failure>> exchange(Request request, Limits limits) {
  auto started = co_await start(request, limits);
  if (!started) co_return zu::unexpected(std::move(started).error());
  Connection& connection = *started->connection;

  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::string_body>> read;
  if (auto failed = co_await send_and_read_head(request, started->url, connection, buffer, read, limits.max_body,
                                                started->deadline)) {
    co_return zu::unexpected(std::move(*failed));
  }
  auto& parser = *read;
  Answer answer;
  answer.status = parser.get().result_int();
  answer.reason = std::string(parser.get().reason());
  error_code ec;
  while (!ec && !parser.is_done()) ec = co_await parse_some(connection, buffer, parser);
  if (ec) {
    Failure failed = failure(request, Step::Body, ec);
    failed.status = answer.status;
    failed.too_large = ec == bhttp::error::body_limit;
    co_return zu::unexpected(std::move(failed));
  }
  answer.body = std::move(parser.get().body());
  co_return answer;
}

struct BodyReader::Impl {
  std::unique_ptr<Connection> connection;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::optional<Read> pending;  // what ended a read that also delivered bytes
  bool cancelled = false;
};

BodyReader::BodyReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BodyReader::~BodyReader() = default;

asio::awaitable<BodyReader::Read> BodyReader::read_some(std::span<char> into, std::chrono::milliseconds idle) {
  Impl& s = *impl_;
  if (into.empty()) co_return Read{Read::Kind::Data, 0, {}};  // nothing could be read into it
  for (;;) {
    if (s.cancelled) co_return Read{Read::Kind::Cancelled, 0, {}};
    if (s.pending) {
      Read read = std::move(*s.pending);
      s.pending.reset();
      co_return read;
    }
    if (s.parser->is_done()) co_return Read{};
    auto& body = s.parser->get().body();
    body.data = into.data();
    body.size = into.size();
    s.connection->expires_at(Clock::now() + idle);
    error_code ec = co_await parse_some(*s.connection, s.buffer, *s.parser);
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t got = into.size() - s.parser->get().body().size;

    std::optional<Read> after;
    if (s.cancelled || ec == asio::error::operation_aborted) {
      s.cancelled = true;
      after = Read{Read::Kind::Cancelled, 0, {}};
    } else if (ec == bhttp::error::end_of_stream) {
      after = Read{};
    } else if (ec == beast::error::timeout) {
      after = Read{Read::Kind::Stalled, 0, {}};
    } else if (ec) {
      after = Read{Read::Kind::Failed, 0, ec.message()};
    }
    if (got > 0) {
      s.pending = std::move(after);
      co_return Read{Read::Kind::Data, got, {}};
    }
    if (after) co_return std::move(*after);
  }
}

void BodyReader::cancel() {
  impl_->cancelled = true;
  impl_->connection->cancel();
}

asio::awaitable<zu::Expected<OpenAnswer, Failure>> open(Request request, Limits limits) {
  auto started = co_await start(request, limits);
  if (!started) co_return zu::unexpected(std::move(started).error());

  auto impl = std::make_unique<BodyReader::Impl>();
  // The body's bounds are the reader's. (Beast 1.74 compares a length
  // against boost::none as if none were smaller: use the maximum.)
  if (auto failed = co_await send_and_read_head(request, started->url, *started->connection, impl->buffer,
                                                impl->parser, std::numeric_limits<std::uint64_t>::max(),
                                                started->deadline)) {
    co_return zu::unexpected(std::move(*failed));
  }
  impl->connection = std::move(started->connection);
  OpenAnswer answer;
  answer.status = impl->parser->get().result_int();
  answer.reason = std::string(impl->parser->get().reason());
  answer.body = std::make_unique<BodyReader>(std::move(impl));
  co_return answer;
}

}  // namespace zu_http
