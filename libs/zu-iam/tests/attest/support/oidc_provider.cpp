/*
 * Runs a small OpenID provider on a loopback port so that a whole sign-in can be played through
 * over HTTPS. One thread accepts connections and hands each to a worker thread, which answers one
 * request and closes. An authorization request records the client, redirect, nonce and PKCE
 * challenge and issues a code; the token request is then checked against that record, so it has to
 * come second. The record, the counters and the stop flag are shared between the workers and the
 * test under one mutex. The destructor sets the flag, wakes whoever waits and joins the threads.
 */
#include "oidc_provider.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "wire_ws_testing/test_pki.hpp"
#include "zu/sha.hpp"
#include "zu_iam/attest/url.hpp"
#include "zu_json/json.hpp"

namespace zu_iam_testing {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct OidcProvider::Impl {
  explicit Impl(ProviderOptions o)
      : options(std::move(o)), pki(wire_ws_testing::make_test_pki()), ctx(asio::ssl::context::tls_server),
        acceptor(io) {}

  ProviderOptions options;
  wire_ws_testing::TestPki pki;
  RsaKey key;
  // Declared before the acceptor, which is built from it and must be destroyed first.
  asio::io_context io;
  asio::ssl::context ctx;
  tcp::acceptor acceptor;
  std::thread server;
  // Needs no lock: the accept thread alone appends, and the destructor reads it after joining that
  // thread.
  std::vector<std::thread> workers;

  // Guards the fields from stopped to token_form. It is not recursive, so code running under it
  // must not call the accessors that lock.
  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::size_t requests = 0;
  int next_code = 0;
  // What the latest authorization asked for. An empty code means that none is waiting to be
  // redeemed.
  std::string code, challenge, redirect_uri, nonce, client_id;
  std::vector<std::pair<std::string, std::string>> token_form;

  // Also the iss of the tokens, so the issuer a client expects has to include the port. The port
  // is known once the acceptor is bound.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  std::string token_answer(const std::string& body, unsigned& status) {
    std::unique_lock lock(mutex);
    // Stored before any branch, so the test can read the form even when the request is stalled,
    // refused or given a fixed answer.
    token_form = zu_iam::attest::parse_form(body);
    if (options.stall_token) {
      // Waiting releases the mutex, so the accessors keep working and the destructor can set the
      // flag that ends the wait.
      stopped_cv.wait(lock, [this] { return stopped; });
      status = 500;
      return "{}";
    }
    // Skips the checks and leaves the code unredeemed.
    if (options.token_answer) return *options.token_answer;
    std::map<std::string, std::string> form(token_form.begin(), token_form.end());
    // PKCE with S256: the challenge must be the base64url of the verifier's SHA-256, so 32 bytes
    // become 43 characters.
    const std::string expected_challenge = b64u(std::string_view(
        reinterpret_cast<const char*>(zu::sha256(zu::as_bytes(form["code_verifier"])).data()), 32));
    // A field missing from the form reads as an empty string. Without the code.empty() test, a
    // request that names no code would match once the real code had been used up.
    if (form["code"] != code || code.empty() || expected_challenge != challenge ||
        form["redirect_uri"] != redirect_uri || form["client_id"] != client_id ||
        form["grant_type"] != "authorization_code") {
      status = 400;
      return "{\"error\":\"invalid_grant\",\"error_description\":\"code, verifier or redirect does not match\"}";
    }
    code.clear();  // one use
    // Real time, so that the token is current for a client that uses the system clock; it lasts an
    // hour.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    zu_json::Value claims = zu_json::Value::object();
    claims["iss"] = base();
    claims["aud"] = client_id;
    claims["sub"] = options.sub;
    claims["email"] = options.email;
    claims["email_verified"] = true;
    claims["iat"] = now;
    claims["exp"] = now + 3600;
    claims["nonce"] = nonce;
    claims["picture"] = "https://example.invalid/p.png";
    // Runs last, so it can override or remove any claim set above, and with the mutex held, so it
    // must not call token_form(), requests() or authorized_redirect_uri().
    if (options.edit_claims) options.edit_claims(claims);
    const std::string token =
        make_jwt(key, "{\"alg\":\"RS256\",\"kid\":\"k1\",\"typ\":\"JWT\"}", zu_json::to_compact(claims));
    // Joined without escaping, which works because a token consists of base64url characters and
    // dots.
    return "{\"access_token\":\"at\",\"expires_in\":3599,\"id_token\":\"" + token + "\",\"token_type\":\"Bearer\"}";
  }

  void handle(tcp::socket socket) {
    boost::system::error_code ec;
    // Holds a reference to socket, which therefore has to outlive the stream.
    asio::ssl::stream<tcp::socket&> stream(socket, ctx);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(stream, buffer, req, ec);
    if (ec) return;
    {
      // Counted once a request is read completely, whatever its path; a failed handshake or a
      // broken request does not count.
      std::lock_guard lock(mutex);
      ++requests;
    }
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.set(bhttp::field::connection, "close");
    const std::string target(req.target());
    unsigned status = 200;
    if (req.method() == bhttp::verb::get && target.rfind("/o/oauth2/v2/auth?", 0) == 0) {
      status = 302;
      res.set(bhttp::field::location, authorize_target(target));
    } else if (req.method() == bhttp::verb::post && target == "/token") {
      res.set(bhttp::field::content_type, "application/json");
      res.body() = token_answer(req.body(), status);
      // Applied after the answer is made, so it also replaces a 400, and a valid code is used up
      // even if the client is told of a failure.
      if (options.token_status) status = *options.token_status;
    } else if (req.method() == bhttp::verb::get && target == "/oauth2/v3/certs") {
      res.set(bhttp::field::content_type, "application/json");
      // The kid must equal the one in the token header above, or the client finds no key.
      res.body() = jwks_of(key, "k1");
    } else {
      status = 404;
    }
    res.result(status);
    res.prepare_payload();
    bhttp::write(stream, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  // Each call overwrites the previous record, so an older code stops working as soon as a new
  // authorization arrives.
  std::string authorize_target(const std::string& target) {
    std::lock_guard lock(mutex);
    std::map<std::string, std::string> q;
    for (auto& [k, v] : zu_iam::attest::parse_form(target.substr(target.find('?') + 1))) q[k] = v;
    client_id = q["client_id"];
    redirect_uri = q["redirect_uri"];
    nonce = q["nonce"];
    // Any other method leaves the challenge empty. No verifier hashes to an empty text, so the
    // token request is then refused.
    challenge = q["code_challenge_method"] == "S256" ? q["code_challenge"] : "";
    code = "code-" + std::to_string(++next_code);
    if (options.authorization_error) {
      // state goes back on the error path as well, so the client can match the refusal to its own
      // request.
      return redirect_uri + "?" +
             zu_iam::attest::form_urlencode({{"error", *options.authorization_error}, {"state", q["state"]}});
    }
    return redirect_uri + "?" + zu_iam::attest::form_urlencode({{"code", code}, {"state", q["state"]}});
  }

  void serve() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      {
        // Looked at before ec, so the destructor's wake-up connection ends the loop whether or not
        // the accept succeeded, and gets no worker.
        std::lock_guard lock(mutex);
        if (stopped) return;
      }
      if (ec) continue;
      workers.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
    }
  }
};

// Certificate and key are in place before the port opens. The thread starts last: by then the port
// is bound, so port() and base_url() are valid when the constructor returns, and an exception from
// bind or listen leaves no thread running.
OidcProvider::OidcProvider(ProviderOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  boost::system::error_code ec;
  impl_->ctx.use_certificate_chain(asio::buffer(impl_->pki.local.cert_pem), ec);
  if (!ec) impl_->ctx.use_private_key(asio::buffer(impl_->pki.local.key_pem), asio::ssl::context::pem, ec);
  if (ec) std::abort();
  // Port 0 lets the system choose a free one, so several providers can run side by side.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->server = std::thread([this] { impl_->serve(); });
}

OidcProvider::~OidcProvider() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
  }
  // Releases token requests held by stall_token; their workers could not be joined otherwise.
  impl_->stopped_cv.notify_all();
  // Wakes the blocking accept.
  boost::system::error_code ec;
  tcp::socket poke(impl_->io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
  // The accept thread goes first: after that no worker can be added while the list is walked.
  impl_->server.join();
  for (auto& worker : impl_->workers) worker.join();
}

std::uint16_t OidcProvider::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string OidcProvider::base_url() const { return impl_->base(); }
const std::string& OidcProvider::ca_pem() const { return impl_->pki.root_pem; }
// Does the endpoint's work without a connection, so requests() does not count it. A url without
// the authorization path makes substr throw.
std::string OidcProvider::authorize(const std::string& url) {
  return impl_->authorize_target(url.substr(url.find("/o/oauth2/v2/auth?")));
}
// Returns a copy, since a worker may replace the form once the lock is gone.
std::vector<std::pair<std::string, std::string>> OidcProvider::token_form() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token_form;
}
std::string OidcProvider::authorized_redirect_uri() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->redirect_uri;
}
std::size_t OidcProvider::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}
const RsaKey& OidcProvider::key() const { return impl_->key; }

std::string loopback_exchange(std::uint16_t port, std::string_view raw) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // A refused connection comes back as text, so a test can tell it from a peer that closed without
  // answering, which gives an empty string.
  if (ec) return "connect: " + ec.message();
  if (!raw.empty()) asio::write(socket, asio::buffer(raw), ec);
  std::string out;
  // Ends when the peer closes; ec then holds end of file and is ignored, and out keeps what
  // arrived. A peer that stays open blocks this call.
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

std::string loopback_get(std::uint16_t port, std::string_view target) {
  return loopback_exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(port) + "\r\n\r\n");
}

}  // namespace zu_iam_testing
