#include "bramble_native/http_get.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

#include "zu/text.hpp"

namespace bramble_native {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Url {
  bool secure = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string target;
};

std::optional<Url> parse_url(const std::string& text) {
  Url url;
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    url.secure = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? std::string_view("/") : rest.substr(path_at);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  url.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    url.port = after.empty() ? "" : std::string(after.substr(1));
  } else {
    auto colon = authority.find(':');
    url.host = authority.substr(0, colon);
    url.port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
  }
  if (url.port.empty()) url.port = url.secure ? "443" : "80";
  if (url.host.empty()) return std::nullopt;
  return url;
}

// Runs the io_context until the step's handler ran or the deadline passed;
// a late step is cancelled and reported as timed out.
template <class Cancel>
beast::error_code finish_step(net::io_context& io, const bool& done, const beast::error_code& result,
                              Clock::time_point deadline, Cancel cancel) {
  io.restart();
  while (!done) {
    if (io.run_one_until(deadline) == 0) break;  // deadline passed or nothing left to run
  }
  if (done) return result;
  cancel();
  io.restart();
  io.run();
  return net::error::timed_out;
}

std::string step_error(const std::string& step, const Url& url, const beast::error_code& ec) {
  std::string text = step + " " + url.host + ":" + url.port + ": ";
  if (ec == net::error::timed_out || ec == beast::error::timeout) return text + "no answer in time";
  return text + ec.message();
}

class Request {
 public:
  Request(Url url, Clock::time_point deadline) : url_(std::move(url)), deadline_(deadline) {}

  zu::Expected<std::string, std::string> run() {
    tcp::resolver::results_type endpoints;
    if (auto ec = resolve(endpoints)) return zu::unexpected(step_error("resolve", url_, ec));
    if (url_.secure) {
      ssl::context context(ssl::context::tls_client);
      context.set_default_verify_paths();
      context.set_verify_mode(ssl::verify_peer);
      beast::ssl_stream<beast::tcp_stream> stream(io_, context);
      if (auto failed = prepare_tls(stream)) return zu::unexpected(*failed);
      if (auto ec = connect(beast::get_lowest_layer(stream), endpoints)) {
        return zu::unexpected(step_error("connect to", url_, ec));
      }
      beast::error_code handshake_ec;
      bool done = false;
      beast::get_lowest_layer(stream).expires_at(deadline_);
      stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        handshake_ec = ec;
        done = true;
      });
      if (auto ec = finish_step(io_, done, handshake_ec, deadline_,
                                [&] { beast::get_lowest_layer(stream).cancel(); })) {
        return zu::unexpected(step_error("secure connection to", url_, ec));
      }
      return exchange(stream, beast::get_lowest_layer(stream));
    }
    beast::tcp_stream stream(io_);
    if (auto ec = connect(stream, endpoints)) return zu::unexpected(step_error("connect to", url_, ec));
    return exchange(stream, stream);
  }

 private:
  beast::error_code resolve(tcp::resolver::results_type& endpoints) {
    tcp::resolver resolver(io_);
    beast::error_code result;
    bool done = false;
    resolver.async_resolve(url_.host, url_.port, [&](beast::error_code ec, tcp::resolver::results_type found) {
      result = ec;
      endpoints = std::move(found);
      done = true;
    });
    return finish_step(io_, done, result, deadline_, [&] { resolver.cancel(); });
  }

  beast::error_code connect(beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints) {
    beast::error_code result;
    bool done = false;
    stream.expires_at(deadline_);
    stream.async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
      result = ec;
      done = true;
    });
    return finish_step(io_, done, result, deadline_, [&] { stream.cancel(); });
  }

  std::optional<std::string> prepare_tls(beast::ssl_stream<beast::tcp_stream>& stream) {
    SSL* ssl_handle = stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    beast::error_code ec;
    (void)net::ip::make_address(url_.host, ec);
    if (!ec) {
      // Certificates name addresses in their IP entries; SNI carries names only.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str()) != 1) return "bad address " + url_.host;
      return std::nullopt;
    }
    if (SSL_set_tlsext_host_name(ssl_handle, url_.host.c_str()) != 1 || SSL_set1_host(ssl_handle, url_.host.c_str()) != 1) {
      return "cannot name " + url_.host + " for a secure connection";
    }
    return std::nullopt;
  }

  template <class Stream>
  zu::Expected<std::string, std::string> exchange(Stream& stream, beast::tcp_stream& lowest) {
    http::request<http::empty_body> request{http::verb::get, url_.target, 11};
    std::string host_header = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    if (url_.port != (url_.secure ? "443" : "80")) host_header += ":" + url_.port;
    request.set(http::field::host, host_header);
    request.set(http::field::user_agent, "zu-net");
    request.set(http::field::accept, "application/json");
    request.set(http::field::connection, "close");

    beast::error_code result;
    bool done = false;
    lowest.expires_at(deadline_);
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (auto ec = finish_step(io_, done, result, deadline_, [&] { lowest.cancel(); })) {
      return zu::unexpected(step_error("send to", url_, ec));
    }

    // The header first: a length from the server is not an allocation size,
    // so a body announced over the limit is refused before any is read.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxHttpBody);
    done = false;
    lowest.expires_at(deadline_);
    http::async_read_header(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (auto ec = finish_step(io_, done, result, deadline_, [&] { lowest.cancel(); })) {
      if (ec == http::error::body_limit) {
        const auto announced = parser.content_length();
        return zu::unexpected(too_large(announced ? std::optional<std::uint64_t>(*announced) : std::nullopt));
      }
      return zu::unexpected(step_error("read from", url_, ec));
    }
    if (!parser.is_done()) {
      done = false;
      lowest.expires_at(deadline_);
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
      });
      if (auto ec = finish_step(io_, done, result, deadline_, [&] { lowest.cancel(); })) {
        if (ec == http::error::body_limit) return zu::unexpected(too_large(std::nullopt));
        return zu::unexpected(step_error("read from", url_, ec));
      }
    }
    const auto& response = parser.get();
    const unsigned status = response.result_int();
    if (status >= 400) {
      return zu::unexpected(url_.host + ":" + url_.port + " answered with HTTP status " + std::to_string(status) +
                            " " + std::string(response.reason()));
    }
    if (!zu::is_valid_utf8(response.body())) {
      return zu::unexpected(url_.host + ":" + url_.port + " answered with a body that is not UTF-8 text");
    }
    return response.body();
  }

  std::string too_large(std::optional<std::uint64_t> announced) const {
    const std::string size = announced ? "of " + std::to_string(*announced) + " bytes" : "still going";
    return url_.host + ":" + url_.port + " answered with a body " + size + ", larger than the limit of " +
           std::to_string(kMaxHttpBody) + " bytes; it is not a status this program reads";
  }

  Url url_;
  Clock::time_point deadline_;
  net::io_context io_;
};

}  // namespace

zu::Expected<std::string, std::string> http_get_text(const std::string& url, std::chrono::milliseconds limit) {
  auto parsed = parse_url(url);
  if (!parsed) return zu::unexpected("not an http or https address: " + url);
  Request request(std::move(*parsed), Clock::now() + limit);
  return request.run();
}

}  // namespace bramble_native
