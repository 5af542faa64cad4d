/*
 * Performs one HTTP/1.1 GET or POST over a plain TCP connection and returns the status and body.
 * parse_url splits and checks the address; exchange then resolves the name if there is one,
 * connects, writes, reads and closes, using a new connection for each call. One deadline, counted
 * from the start, covers all steps, and resolving and connecting share a further bound of
 * kConnectLimit. A failure names the method, address, step and cause; an answer of any status is a
 * success.
 */
#include "node_http.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace zu_iam::kv_store::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

// `authority` stays as written in the URL, because it becomes the Host header; `host` has IPv6
// brackets removed, for the address parser. `port` is known to be digits no greater than 65535,
// which exchange relies on when it converts it.
struct Target {
  std::string host;
  std::string port;
  std::string authority;
  std::string path;
};

// "http://host[:port][/path]"; anything else is refused with a reason.
zu::Expected<Target, std::string> parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return zu::unexpected(std::string("only plain http:// addresses are supported"));
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  Target target;
  target.authority = std::string(authority);
  target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Only the part before the first slash is searched, so a path may contain '@'.
  if (authority.find('@') != std::string_view::npos) {
    return zu::unexpected(std::string("credentials in the address are not supported"));
  }
  std::string_view host = authority;
  std::string_view port = "80";
  // Handled apart from other hosts because an IPv6 address is itself full of colons. "[::1]:8080"
  // gives host "::1" and port "8080"; "[::1]" keeps port 80.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return zu::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return zu::unexpected(std::string("invalid port number"));
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return zu::unexpected(std::string("empty host"));
  // The order matters: std::stoul runs only on one to five digits, so it can neither throw nor
  // overflow. "70000" gets that far and fails the range test, while "host:" fails at once on its
  // empty port.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
      }) || std::stoul(std::string(port)) > 65535) {
    return zu::unexpected(std::string("invalid port number"));
  }
  target.host = std::string(host);
  target.port = std::string(port);
  return target;
}

std::string cause_text(const boost::system::error_code& ec) {
  // beast reports an expired stream deadline with its own error code; this gives it the same
  // wording as the resolver's timeout.
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

void close_quietly(beast::tcp_stream& stream) {
  // Errors are dropped because the outcome of the exchange is already settled when this is called.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

asio::awaitable<zu::Expected<Response, zu::Error>> exchange(std::string_view method, std::string url,
                                                            std::optional<std::string> authorization,
                                                            std::optional<std::string> json_body,
                                                            std::chrono::milliseconds limit) {
  // Built before the first suspension. `method` is only a view and is read again after connecting,
  // so the caller must keep its text alive until the exchange ends.
  const std::string prefix = std::string(method) + " " + url + ": ";
  auto fail = [&prefix](std::string_view step, std::string_view cause) {
    return zu::Error(prefix + std::string(step) + ": " + std::string(cause));
  };
  auto target = parse_url(url);
  if (!target) co_return zu::unexpected(fail("invalid URL", target.error()));

  auto executor = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  const auto deadline = start + limit;
  // A `limit` shorter than kConnectLimit also bounds connecting.
  const auto connect_deadline = std::min(start + kConnectLimit, deadline);
  beast::tcp_stream stream(executor);
  boost::system::error_code ec;

  // Doubles as a test: a numeric address needs no resolver, and an error here only means that the
  // host is a name.
  const auto address = asio::ip::make_address(target->host, ec);
  if (!ec) {
    const auto port = static_cast<std::uint16_t>(std::stoul(target->port));
    stream.expires_at(connect_deadline);
    co_await stream.async_connect(tcp::endpoint(address, port), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    // The resolver has no deadline of its own: a timer cancels it.
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, connect_deadline);
    bool timed_out = false;
    timer.async_wait([&resolver, &timed_out](const boost::system::error_code& e) {
      // An error here means that the timer was cancelled because the resolver finished first; only
      // a real expiry may set timed_out.
      if (e) return;
      timed_out = true;
      resolver.cancel();
    });
    // Clears the error left by make_address, which is no failure of the exchange.
    ec = {};
    auto results =
        co_await resolver.async_resolve(target->host, target->port, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    // Tested before ec, because a cancelled resolve ends in an error of its own that would hide
    // the real cause.
    if (timed_out) co_return zu::unexpected(fail("resolve", "timed out"));
    if (ec) co_return zu::unexpected(fail("resolve", ec.message()));
    // The same fixed point in time as the timer above, so time spent resolving is taken off the
    // time left to connect.
    stream.expires_at(connect_deadline);
    co_await stream.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return zu::unexpected(fail("connect", cause_text(ec)));

  // 11 stands for HTTP/1.1. Any method other than "POST" is sent as GET.
  bhttp::request<bhttp::string_body> req{method == "POST" ? bhttp::verb::post : bhttp::verb::get, target->path, 11};
  req.set(bhttp::field::host, target->authority);
  if (authorization) req.set(bhttp::field::authorization, *authorization);
  if (json_body) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = std::move(*json_body);
  }
  // Sets Content-Length from the body, so it must come after the body is in place.
  req.prepare_payload();
  stream.expires_at(deadline);
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return zu::unexpected(fail("sending request", cause_text(ec)));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  // A longer body makes the read fail with an error instead of being cut short.
  parser.body_limit(kMaxBodyBytes);
  stream.expires_at(deadline);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // Closed before ec is looked at, so success and failure both release the connection.
  close_quietly(stream);
  if (ec) co_return zu::unexpected(fail("reading response", cause_text(ec)));
  co_return Response{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace zu_iam::kv_store::http
