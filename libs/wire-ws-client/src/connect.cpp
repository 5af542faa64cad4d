/*
 * Opens a websocket connection to a ws or wss URL and starts the wire client on top of it. connect
 * checks and parses the URL, then runs open_here on a new strand, which resolves the host,
 * connects TCP, does the TLS handshake for wss and ends with the websocket upgrade, all against
 * one deadline. The opened session goes to bridge with one end of a pipe, while AsyncClient speaks
 * over the other end. Failures travel inside as OpenError and become a WireError only in connect.
 */
#include "wire_ws_client/connect.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "bridge.hpp"
#include "wire_ws_client/url.hpp"
#include "zu/error.hpp"
#include "zu_http/lookup.hpp"
#include "zu_http/url.hpp"

namespace wire_ws_client {
namespace {

using namespace detail;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

Clock::time_point deadline_from_now(std::chrono::nanoseconds limit) {
  const auto now = Clock::now();
  // Adding a huge limit to now would overflow, so the room left on the clock is compared first:
  // nanoseconds::max() gives time_point::max(), in effect no deadline.
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return zu::os_error_text(ec.value());
  return ec.message();
}

// Only parses, so nothing is looked up. An IPv6 host is expected without its brackets, which is
// how parse_url stores it.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Why the open failed: ran out of time, or the websocket client's error text.
struct OpenError {
  // When set, text stays empty; connect tests this first and then reports a timeout without any
  // text.
  bool timeout = false;
  std::string text;
};

using Opened = std::variant<std::shared_ptr<PlainSession>, std::shared_ptr<TlsSession>>;
using OpenResult = zu::Expected<Opened, OpenError>;

OpenError failed(std::string text) { return OpenError{false, std::move(text)}; }
OpenError ran_out() { return OpenError{true, {}}; }

// The context for one wss connection: TLS 1.2 or later, the peer's chain
// checked against the trusted roots.
zu::Expected<asio::ssl::context, std::string> tls_context(const Tls& tls) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (::SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    return zu::unexpected(std::string("TLS: cannot require TLS 1.2"));
  }
  // An OpenSSL client does not verify by default: without this the handshake would succeed with a
  // chain that leads to no trusted root.
  ctx.set_verify_mode(asio::ssl::verify_peer);
  error_code ec;
  // The two sources of roots add up. With system_roots off and no extra PEM the context trusts no
  // root, so verification has nothing to end a chain at.
  if (tls.system_roots) {
    ctx.set_default_verify_paths(ec);
    if (ec) return zu::unexpected("TLS: system certificate authorities: " + ec.message());
  }
  for (const std::string& pem : tls.extra_roots_pem) {
    ctx.add_certificate_authority(asio::buffer(pem), ec);
    if (ec) return zu::unexpected("TLS: trusted root: " + ec.message());
  }
  return ctx;
}

// Resolves host and port within the limit, each name on a lookup thread of
// its own (zu_http::look_up): a name the resolver sits on holds up no other.
asio::awaitable<zu::Expected<tcp::resolver::results_type, OpenError>> resolve(
    const Strand& strand, const WsUrl& url, const std::map<std::string, std::string>& hosts,
    Clock::time_point deadline) {
  // Wraps one known address in the type a real lookup returns, so that the callers treat both
  // alike.
  const auto only = [&](const asio::ip::address& ip) {
    return tcp::resolver::results_type::create(tcp::endpoint(ip, url.port), url.host, std::to_string(url.port));
  };
  // An entry in hosts wins over both the literal and the lookup. It changes only the address
  // connected to: url.host stays as it was, so the TLS check and the Host header still use the
  // name from the URL.
  if (auto known = hosts.find(url.host); known != hosts.end()) {
    error_code ec;
    const auto ip = asio::ip::make_address(known->second, ec);
    if (ec) co_return zu::unexpected(failed("hosts: " + known->second + ": not an IP address"));
    co_return only(ip);
  }
  // An address needs no lookup.
  error_code not_literal;
  if (const auto ip = asio::ip::make_address(url.host, not_literal); !not_literal) co_return only(ip);
  auto found = co_await zu_http::look_up(strand, url.host, url.port, deadline);
  // Running out of time is kept apart from other lookup errors so that connect can report it as a
  // timeout.
  if (!found && found.error() == asio::error::timed_out) co_return zu::unexpected(ran_out());
  if (!found) co_return zu::unexpected(failed(error_text(found.error())));
  co_return std::move(*found);
}

// The TLS failure's text: the certificate check's own reason when that failed.
std::string tls_error(SSL* ssl, const error_code& ec) {
  // The result starts as X509_V_OK, so a handshake that broke before or beside the certificate
  // check falls through to the text of ec.
  const long verify = ::SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("TLS: certificate verify failed: ") + ::X509_verify_cert_error_string(verify);
  return "TLS: " + error_text(ec);
}

// Does the websocket handshake on a connected stream, then swaps the open deadline for the limits
// of normal use. The caller must have set the expiry on the TCP stream already, since that is what
// bounds the handshake here.
template <class Session>
asio::awaitable<zu::Expected<void, OpenError>> upgrade(Session& session, const WsUrl& url, const Options& options) {
  session.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "zu-net"); }));
  error_code ec;
  co_await session.ws.async_handshake(url.host_header(), url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return zu::unexpected(ran_out());
  if (ec) co_return zu::unexpected(failed(error_text(ec)));

  auto& tcp_stream = beast::get_lowest_layer(session.ws);
  // The open deadline is still set on the TCP stream. Left there, it would cut off a healthy
  // connection once that moment came; from here on the websocket's own timeouts apply.
  tcp_stream.expires_never();
  // As the wire client behind the pipe does: a server that takes nothing
  // for a call's deadline is given up.
  tcp_stream.limit_writes(std::chrono::duration_cast<Clock::duration>(options.deadline));
  websocket::stream_base::timeout limits{};
  // The opening handshake is over, so this limit now covers the closing one.
  limits.handshake_timeout = kCloseLimit;
  limits.idle_timeout = std::chrono::duration_cast<Clock::duration>(options.idle_limit);
  // Beast pings a quiet peer before idle_limit is up, so a connection without traffic lives on as
  // long as the peer answers.
  limits.keep_alive_pings = true;
  session.ws.set_option(limits);
  session.ws.read_message_max(kMaxMessage);
  session.ws.binary(true);
  co_return zu::Expected<void, OpenError>{};
}

// The arguments are taken by value so that the coroutine owns them across its suspensions. Every
// co_return fills the optional, which is why connect dereferences it without a test.
asio::awaitable<std::optional<OpenResult>> open_here(Strand strand, WsUrl url, Options options) {
  // One point in time for all the steps, not a fresh limit for each: with a limit of 10 s, a
  // lookup that takes 4 s leaves 6 s for the connect and the handshakes together.
  const auto deadline = deadline_from_now(options.open_limit);
  auto endpoints = co_await resolve(strand, url, options.hosts, deadline);
  if (!endpoints) co_return OpenResult(zu::unexpected(std::move(endpoints.error())));

  error_code ec;
  if (!url.tls) {
    // Plain websockets reach this machine only, whatever the name service
    // makes of "localhost".
    std::vector<tcp::endpoint> local;
    for (const auto& entry : *endpoints) {
      if (entry.endpoint().address().is_loopback()) local.push_back(entry.endpoint());
    }
    if (local.empty()) co_return OpenResult(zu::unexpected(failed(url.host + " has no loopback address here")));
    auto session = std::make_shared<PlainSession>(strand);
    auto& tcp_stream = beast::get_lowest_layer(session->ws);
    tcp_stream.expires_at(deadline);
    co_await tcp_stream.async_connect(local, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return OpenResult(zu::unexpected(ran_out()));
    if (ec) co_return OpenResult(zu::unexpected(failed(error_text(ec))));
    auto upgraded = co_await upgrade(*session, url, options);
    if (!upgraded) co_return OpenResult(zu::unexpected(std::move(upgraded.error())));
    co_return OpenResult(Opened(std::move(session)));
  }

  auto ctx = tls_context(options.tls);
  if (!ctx) co_return OpenResult(zu::unexpected(failed(std::move(ctx.error()))));
  auto session = std::make_shared<TlsSession>(strand, std::move(*ctx));
  auto& tcp_stream = beast::get_lowest_layer(session->ws);
  tcp_stream.expires_at(deadline);
  // Tries the endpoints one after another until one connects; the deadline covers the whole
  // series, not each attempt.
  co_await tcp_stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return OpenResult(zu::unexpected(ran_out()));
  if (ec) co_return OpenResult(zu::unexpected(failed(error_text(ec))));

  // The certificate must name the host: a DNS name (also sent as the server
  // name) or an IP address.
  SSL* ssl = session->ws.next_layer().native_handle();
  // An address is matched against the certificate's IP entries and no server name is sent for it,
  // as that extension carries DNS names only.
  if (is_ip_literal(url.host)) {
    if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), url.host.c_str()) != 1) {
      co_return OpenResult(zu::unexpected(failed("TLS: cannot check the address " + url.host)));
    }
  } else if (::SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 ||
             // A DNS name only: SSL_set1_host would read "0177.0.0.1" as the
             // address 177.0.0.1, where the resolver connects to 127.0.0.1.
             ::X509_VERIFY_PARAM_set1_host(::SSL_get0_param(ssl), url.host.c_str(), 0) != 1) {
    co_return OpenResult(zu::unexpected(failed("TLS: cannot check the host name " + url.host)));
  }
  // Only the certificate's DNS entries name it: OpenSSL would also take the
  // subject's common name of one that has none.
  ::X509_VERIFY_PARAM_set_hostflags(::SSL_get0_param(ssl), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  co_await session->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return OpenResult(zu::unexpected(ran_out()));
  if (ec) co_return OpenResult(zu::unexpected(failed(tls_error(ssl, ec))));
  auto upgraded = co_await upgrade(*session, url, options);
  if (!upgraded) co_return OpenResult(zu::unexpected(std::move(upgraded.error())));
  co_return OpenResult(Opened(std::move(session)));
}

WireError io(const std::string& url, const std::string& text) { return WireError{WireError::Io{url + ": " + text}}; }

}  // namespace

// The proof and api are used only once the websocket is open, so a failed open sends neither.
asio::awaitable<zu::Expected<zu_wire::net::AsyncClient, WireError>> connect(std::string url, zu_wire::net::ApiInfo api,
                                                                       zu::Bytes proof, Options options) {
  // A password in user information (refused) is not repeated in the failure.
  if (!allowed(url)) co_return zu::unexpected(WireError{WireError::Io{wss_only(zu_http::without_credentials(url))}});
  auto parsed = parse_url(url);
  if (!parsed) co_return zu::unexpected(io(zu_http::without_credentials(url), parsed.error()));

  const auto executor = co_await asio::this_coro::executor;
  // The session's work runs on this strand, one handler at a time, while this coroutine resumes on
  // the caller's executor.
  Strand strand = asio::make_strand(executor);
  auto opened = co_await asio::co_spawn(strand, open_here(strand, std::move(*parsed), options), asio::use_awaitable);
  // The first star opens the optional, and the test is then on the Expected inside; the two stars
  // further down reach the session variant itself.
  if (!*opened) {
    const OpenError& why = opened->error();
    if (why.timeout) co_return zu::unexpected(WireError{WireError::Timeout{}});
    // parse_url has refused user information by now, so the URL can be quoted as given.
    co_return zu::unexpected(io(url, why.text));
  }

  auto ends = pipe(executor);
  if (!ends) co_return zu::unexpected(io(url, "pipe: " + error_text(ends.error())));
  // The variant's type selects the plain or the TLS bridge. The session is moved out, so opened
  // must not be used after this.
  std::visit([&](auto& session) { bridge(std::move(session), std::move(ends->second)); }, **opened);
  // options.deadline is a limit of its own, not what is left of open_limit.
  co_return co_await zu_wire::net::AsyncClient::connect_stream(std::move(ends->first), std::move(api),
                                                               std::move(proof), false, options.deadline);
}

namespace detail {
// Emits the bridge for both session types in this translation unit, for others to link against.
template void bridge<PlainSession>(std::shared_ptr<PlainSession>, zu_wire::net::Stream);
template void bridge<TlsSession>(std::shared_ptr<TlsSession>, zu_wire::net::Stream);
}  // namespace detail

}  // namespace wire_ws_client
