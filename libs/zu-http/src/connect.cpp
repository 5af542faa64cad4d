/*
 * Opens the connection an exchange runs over, plain TCP or TLS, and hands it back as a Connection
 * or as the step that failed. connect first tests whether the host is an IP literal, since that
 * decides both the lookup and the certificate check. For TLS, the context and the peer check are
 * set up before any lookup or TCP traffic; the handshake comes last. One deadline covers lookup
 * and connect, another the handshake, and Beast's timeout error is the sign that one has passed.
 */
#include "connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "zu_http/lookup.hpp"

namespace zu_http::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Called from destructors, so errors go into a variable instead of being thrown; shutdown fails,
// for one, on a socket that was never connected.
void close_quietly(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// Plain TCP for http. The stream's own timer enforces the deadline: a read or write still pending
// when it passes ends with beast::error::timeout.
class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(const asio::any_io_executor& executor) : stream_(executor) {}
  ~PlainConnection() override { close_quietly(stream_); }

  beast::tcp_stream& tcp() { return stream_; }

  void expires_at(Clock::time_point deadline) override { stream_.expires_at(deadline); }
  // Errors, the end of the stream included, arrive in ec instead of being thrown. redirect_error
  // keeps a reference, so ec must live until the co_await ends.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer into, error_code& ec) override {
    co_return co_await stream_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> write(std::span<const asio::const_buffer> bytes, error_code& ec) override {
    co_await asio::async_write(stream_, bytes, asio::redirect_error(asio::use_awaitable, ec));
  }
  void cancel() override { stream_.cancel(); }

 private:
  beast::tcp_stream stream_;
};

// TLS over the same kind of TCP stream. Deadlines and cancellation go to the TCP layer underneath,
// since ssl_stream has no timer of its own.
class TlsConnection final : public Connection {
 public:
  // Members are built in declaration order, so the stream is made from context_, already filled,
  // and not from the moved-from parameter.
  TlsConnection(const asio::any_io_executor& executor, ssl::context context)
      : context_(std::move(context)), stream_(executor, context_) {}
  ~TlsConnection() override { close_quietly(tcp()); }

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }
  SSL* native() { return stream_.native_handle(); }

  asio::awaitable<error_code> handshake() {
    error_code ec;
    co_await stream_.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  void expires_at(Clock::time_point deadline) override { tcp().expires_at(deadline); }
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer into, error_code& ec) override {
    co_return co_await stream_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> write(std::span<const asio::const_buffer> bytes, error_code& ec) override {
    co_await asio::async_write(stream_, bytes, asio::redirect_error(asio::use_awaitable, ec));
  }
  void cancel() override { tcp().cancel(); }

 private:
  ssl::context context_;  // outlives the stream that uses it
  beast::ssl_stream<beast::tcp_stream> stream_;
};

// The TLS policy: the system's authorities, TLS 1.2 or later, the peer
// checked against the host (its name, or the address of an IP literal).
zu::Expected<std::unique_ptr<TlsConnection>, StepFailure> tls_connection(
    const asio::any_io_executor& executor, const Url& url, const std::optional<asio::ip::address>& address) {
  ssl::context context(ssl::context::tls_client);
  if (::SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    return zu::unexpected(StepFailure{Step::TlsSetup, "cannot require TLS 1.2"});
  }
  // OpenSSL's client default is to go on with a certificate that failed its check; verify_peer
  // makes the handshake fail instead.
  context.set_verify_mode(ssl::verify_peer);
  error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) return zu::unexpected(step_failure(Step::Trust, ec));

  // The SSL object takes the minimum version and verify mode from the context when it is created,
  // so both are set above; the peer's name or address is set afterwards, on the SSL object itself.
  auto connection = std::make_unique<TlsConnection>(executor, std::move(context));
  SSL* ssl = connection->native();
  if (address) {
    // Certificates name addresses in their IP entries; SNI carries names only.
    if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), url.host.c_str()) != 1) {
      return zu::unexpected(StepFailure{Step::TlsSetup, "cannot check the peer's address"});
    }
  } else if (::SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 ||
             // A DNS name only: SSL_set1_host would read "0177.0.0.1" as the
             // address 177.0.0.1, where the resolver connects to 127.0.0.1.
             ::X509_VERIFY_PARAM_set1_host(::SSL_get0_param(ssl), url.host.c_str(), 0) != 1) {
    return zu::unexpected(StepFailure{Step::TlsSetup, "cannot check the peer's name"});
  }
  // Only the certificate's DNS entries name it: OpenSSL would also take the
  // subject's common name of one that has none.
  ::X509_VERIFY_PARAM_set_hostflags(::SSL_get0_param(ssl), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  return connection;
}

// The handshake's failure: the certificate check's own reason when that failed.
StepFailure handshake_failure(SSL* ssl, const error_code& ec) {
  // Tested first so that a passed deadline is reported as one, whatever the verify result holds.
  // Errors unrelated to the certificate leave X509_V_OK and keep their own text.
  if (ec == beast::error::timeout) return step_failure(Step::Handshake, ec);
  const long verify = ::SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return StepFailure{Step::Handshake,
                       std::string("certificate verify failed: ") + ::X509_verify_cert_error_string(verify)};
  }
  return step_failure(Step::Handshake, ec);
}

// Looks the host up (an address needs none) and connects before `deadline`.
asio::awaitable<std::optional<StepFailure>> connect_tcp(beast::tcp_stream& stream, const Url& url,
                                                        std::optional<asio::ip::address> address,
                                                        Clock::time_point deadline) {
  error_code ec;
  if (address) {
    stream.expires_at(deadline);
    co_await stream.async_connect(tcp::endpoint(*address, url.port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return step_failure(Step::Connect, ec);
    co_return std::nullopt;
  }

  auto results = co_await look_up(stream.get_executor(), url.host, url.port, deadline);
  // look_up reports a passed deadline as asio's timed_out, while step_failure knows Beast's
  // timeout; the swap gets the failure marked as timed out.
  if (!results && results.error() == asio::error::timed_out) {
    co_return step_failure(Step::Resolve, beast::error::timeout);
  }
  if (!results) co_return step_failure(Step::Resolve, results.error());

  stream.expires_at(deadline);
  // Tries the resolved addresses in turn until one connects; the single deadline covers all the
  // attempts together.
  co_await stream.async_connect(*results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return step_failure(Step::Connect, ec);
  co_return std::nullopt;
}

}  // namespace

// Beast's timeout becomes a fixed text with the third field set; other errors keep their own
// message. A timed_out from the network during connect is thus not counted as a passed deadline.
StepFailure step_failure(Step step, const error_code& ec) {
  if (ec == beast::error::timeout) return StepFailure{step, "timed out", true};
  return StepFailure{step, ec.message()};
}

asio::awaitable<zu::Expected<std::unique_ptr<Connection>, StepFailure>> connect(const Url& url,
                                                                                Clock::time_point connect_deadline,
                                                                                Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // An IP literal is connected to as it is, and named so to the TLS check.
  std::optional<asio::ip::address> address;
  error_code not_an_address;
  if (auto parsed = asio::ip::make_address(url.host, not_an_address); !not_an_address) address = parsed;
  if (!url.secure) {
    auto plain = std::make_unique<PlainConnection>(executor);
    if (auto failed = co_await connect_tcp(plain->tcp(), url, address, connect_deadline)) {
      co_return zu::unexpected(*failed);
    }
    co_return std::unique_ptr<Connection>(std::move(plain));
  }
  auto tls = tls_connection(executor, url, address);
  if (!tls) co_return zu::unexpected(std::move(tls).error());
  auto& connection = **tls;
  if (auto failed = co_await connect_tcp(connection.tcp(), url, address, connect_deadline)) {
    co_return zu::unexpected(*failed);
  }
  // The stream still carries connect_deadline from the connect; without this the handshake would
  // be held to it.
  connection.tcp().expires_at(deadline);
  if (const auto ec = co_await connection.handshake()) {
    co_return zu::unexpected(handshake_failure(connection.native(), ec));
  }
  co_return std::unique_ptr<Connection>(std::move(*tls));
}

}  // namespace zu_http::detail
