#include "https.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>

#include "zu_iam/attest/url.hpp"

namespace zu_iam::attest::https {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

class Failure {
 public:
  Failure(std::string_view method, std::string_view url, std::chrono::milliseconds limit)
      : prefix_(std::string(method) + " " + std::string(url) + ": "), limit_(limit) {}

  zu::Error operator()(std::string_view step, std::string_view cause) const {
    return zu::Error(prefix_ + std::string(step) + ": " + std::string(cause));
  }
  zu::Error operator()(std::string_view step, const error_code& ec) const {
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
      return (*this)(step, "timed out after " + limit_text(limit_));
    }
    return (*this)(step, ec.message());
  }

 private:
  std::string prefix_;
  std::chrono::milliseconds limit_;
};

// The handshake's failure: the certificate check's own reason when that failed.
std::string handshake_error(SSL* ssl, const error_code& ec) {
  const long verify = ::SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("certificate verify failed: ") + ::X509_verify_cert_error_string(verify);
  return ec.message();
}

// The resolver has no time limit of its own: a timer cancels it. Shared, so
// a timer that fires after the lookup ended touches nothing freed.
struct ResolveRace {
  explicit ResolveRace(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool expired = false;
};

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

asio::awaitable<zu::Expected<Response, zu::Error>> request(std::string url, std::optional<std::string> form,
                                                           std::chrono::milliseconds limit) {
  const std::string_view method = form ? "POST" : "GET";
  const Failure failed(method, url, limit);
  auto target = parse_https_url(url);
  if (!target) co_return zu::unexpected(failed("parsing the address", target.error()));
  const auto deadline = Clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (::SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    co_return zu::unexpected(failed("TLS set-up", "cannot require TLS 1.2"));
  }
  ctx.set_verify_mode(asio::ssl::verify_peer);
  error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) co_return zu::unexpected(failed("loading the system's certificate authorities", ec));

  auto race = std::make_shared<ResolveRace>(executor);
  race->timer.expires_at(deadline);
  race->timer.async_wait([race](const error_code& e) {
    if (e) return;
    race->expired = true;
    race->resolver.cancel();
  });
  auto results = co_await race->resolver.async_resolve(target->host, std::to_string(target->port),
                                                       asio::redirect_error(asio::use_awaitable, ec));
  race->timer.cancel();
  if (race->expired) co_return zu::unexpected(failed("resolving " + target->host, beast::error::timeout));
  if (ec) co_return zu::unexpected(failed("resolving " + target->host, ec));

  beast::ssl_stream<beast::tcp_stream> stream(executor, ctx);
  SSL* ssl = stream.native_handle();
  error_code ip_ec;
  asio::ip::make_address(target->host, ip_ec);
  const bool named = static_cast<bool>(ip_ec);
  if (!named) {
    if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), target->host.c_str()) != 1) {
      co_return zu::unexpected(failed("TLS set-up", "cannot check the peer's address"));
    }
  } else if (::SSL_set_tlsext_host_name(ssl, target->host.c_str()) != 1 ||
             ::SSL_set1_host(ssl, target->host.c_str()) != 1) {
    co_return zu::unexpected(failed("TLS set-up", "cannot check the peer's name"));
  }

  // One deadline for every step that follows.
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await beast::get_lowest_layer(stream).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return zu::unexpected(failed("connecting to " + target->authority(), ec));
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == beast::error::timeout) co_return zu::unexpected(failed("TLS handshake", ec));
    co_return zu::unexpected(failed("TLS handshake", handshake_error(ssl, ec)));
  }

  bhttp::request<bhttp::string_body> req{form ? bhttp::verb::post : bhttp::verb::get, target->target, 11};
  req.set(bhttp::field::host, target->authority());
  req.set(bhttp::field::user_agent, "zu-iam");
  req.set(bhttp::field::accept, "application/json");
  if (form) {
    req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
    req.body() = std::move(*form);
  }
  req.prepare_payload();
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return zu::unexpected(failed("sending the request", ec));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return zu::unexpected(failed("reading the answer", ec));

  // No TLS goodbye: the answer is complete, and a peer that never answers
  // the close must not hold the sign-in up.
  error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
  auto response = parser.release();
  co_return Response{response.result_int(), std::move(response.body())};
}

}  // namespace zu_iam::attest::https
