/*
 * Runs a browser sign-in against Google and ends with a verified identity. google_flow binds a
 * listener on the local machine, prints the authorization URL and suspends in wait_for_code, where
 * several serve coroutines take connections and pass each request to judge. The first deciding
 * redirect is stored in the shared Listener and wakes the wait; the servers are then wound down
 * before the code is exchanged for an id_token, which is checked against the fetched JWKS. The
 * listener must be bound before the URL is built, because the URL carries its port.
 */
#include "zu_iam/attest/google_flow.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "https.hpp"
#include "zu/sha.hpp"
#include "zu/text.hpp"
#include "zu_iam/attest/url.hpp"
#include "zu_node_client/events.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_iam::attest {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
namespace events = zu_node_client::events;

namespace {

constexpr std::string_view kTarget = "zu_iam::attest";
// Must stay equal to the path google_flow puts at the end of redirect_uri, or judge answers the
// real redirect with 404.
constexpr std::string_view kCallbackPath = "/callback";

void say(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Connections served at once: one that sends nothing holds up only its own
// server for connection_read, and the redirect is taken by another.
constexpr std::size_t kServers = 8;

// The listener, its servers' connections and the flow's outcome; shared
// with the servers and the timers' handlers so that one ending late touches
// nothing freed. Everything runs on the flow's executor, on one thread.
struct Listener {
  explicit Listener(const asio::any_io_executor& ex) : acceptor(ex), overall(ex), ended(ex) {}
  tcp::acceptor acceptor;
  asio::steady_timer overall;  // the redirect wait; cancelled once a redirect decides
  asio::steady_timer ended;    // cancelled when the last server ends
  // Set by wait_for_code once the wait is over; a server tests it after suspending, before it acts
  // on what it got.
  bool finished = false;
  // Stays empty until a server decides; still empty after the wait, it means the time ran out.
  std::optional<zu::Expected<std::string, zu::Error>> outcome;
  // A slot is filled while its server reads or answers, so that wait_for_code can cancel what that
  // connection is waiting for.
  std::array<std::shared_ptr<tcp::socket>, kServers> current;
  // Counted up before a server is spawned and down as its last act.
  std::size_t running = 0;

  // The first outcome counts.
  void decide(zu::Expected<std::string, zu::Error> result) {
    if (outcome) return;
    outcome = std::move(result);
    // Wakes wait_for_code. With no wait pending this does nothing, which is why wait_for_code
    // looks at the outcome before it waits.
    overall.cancel();
  }
};

// What one request to the listener comes to.
struct Judged {
  enum class Kind { Again, Code, ProviderError };
  // Again answers the browser but leaves the flow waiting; the other two kinds decide it.
  Kind kind = Kind::Again;
  std::string status;
  std::string message;
  std::string value;  // the code, or the provider's error
};

Judged again(std::string status, std::string message) {
  return Judged{Judged::Kind::Again, std::move(status), std::move(message), {}};
}

// Takes any char value and ignores the locale, unlike std::isspace, which is undefined for
// negative values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The second word of the request: its target.
std::optional<std::string_view> request_target(std::string_view request) {
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < request.size() && is_space(request[i])) ++i;
    const std::size_t start = i;
    while (i < request.size() && !is_space(request[i])) ++i;
    // No word left: an empty request, or one such as "GET " with nothing after the method.
    if (start == i) return std::nullopt;
    // For "GET /callback?code=x HTTP/1.1" the second word starts at index 4 and "/callback?code=x"
    // is returned, a view into the caller's request.
    if (word == 1) return request.substr(start, i - start);
  }
  return std::nullopt;
}

// Checks run from the outside in: target, path, state, then error or code. Whatever fails before
// the state matches gives Again, so a stray request such as one for a favicon cannot end the wait.
Judged judge(std::string_view request, const std::string& state) {
  const auto target = request_target(request);
  if (!target) return again("400 Bad Request", "Bad request.");
  const auto parsed = parse_request_target(*target);
  if (!parsed) return again("400 Bad Request", "Bad request.");
  if (parsed->path != kCallbackPath) return again("404 Not Found", "Not found.");
  std::optional<std::string> got_state, code, error;
  // A repeated name keeps its last value: "state=a&state=b" is judged by "b".
  for (auto& [name, value] : parse_form(parsed->query)) {
    if (name == "state") got_state = std::move(value);
    if (name == "code") code = std::move(value);
    if (name == "error") error = std::move(value);
  }
  // The state is checked first, an error included: the provider sends it
  // back with either, and any page that found the port could otherwise end
  // the sign-in.
  if (!got_state || *got_state != state) {
    events::emit(events::Event{events::Level::Warn, kTarget, "loopback redirect with a wrong/missing state ignored", {}});
    return again("400 Bad Request", "State mismatch; ignored.");
  }
  // An error wins over a code when the query holds both.
  if (error) {
    // The value ends up on the terminal: control characters are shown escaped.
    return Judged{Judged::Kind::ProviderError, "200 OK", "Sign-in was not completed. You can close this tab.",
                  zu::escape_label(*error)};
  }
  if (!code) return again("400 Bad Request", "Missing code.");
  return Judged{Judged::Kind::Code, "200 OK", "Signed in. You can close this tab and return to the terminal.",
                std::move(*code)};
}

// Call it with token.error set. An error "invalid_grant" described as "Bad Request" reads "Google
// refused the token exchange: invalid_grant — Bad Request".
zu::Error token_refusal(const TokenResponse& token) {
  std::string text = "Google refused the token exchange: " + token.error.value_or("");
  if (token.error_description) text += " \xE2\x80\x94 " + *token.error_description;
  return zu::Error(std::move(text));
}

zu::Error redirect_timeout(const FlowSettings& settings) {
  return zu::Error("no sign-in redirect arrived within " + https::limit_text(settings.redirect_wait) +
                   " (the browser did not complete the sign-in); run the command again");
}

// One of the listener's servers: answers one connection after another
// until a redirect decides the flow or the flow ends.
asio::awaitable<void> serve(std::shared_ptr<Listener> listener, std::size_t slot, std::string state,
                            std::chrono::milliseconds connection_read) {
  auto executor = co_await asio::this_coro::executor;
  while (!listener->finished) {
    auto socket = std::make_shared<tcp::socket>(executor);
    error_code ec;
    co_await listener->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    // Tested before ec: closing the acceptor makes the pending accept fail, and reporting that
    // here would turn a timeout into an accept error.
    if (listener->finished) break;
    if (ec) {
      // Any other accept failure ends the flow for all the servers, not just this one.
      listener->decide(zu::unexpected(zu::Error(ec.message()).context("accepting the redirect")));
      break;
    }
    listener->current[slot] = socket;

    asio::steady_timer read_limit(executor);
    read_limit.expires_after(connection_read);
    // The handler shares ownership of the socket, so it may still run after this pass of the loop
    // has let go of it. Cancelling makes the pending read return with an error instead of
    // destroying anything.
    read_limit.async_wait([socket](const error_code& e) {
      if (e) return;
      error_code ignored;
      socket->cancel(ignored);
    });
    std::string request(kLoopbackRequestBytes, '\0');
    // One read: a request whose first part comes later is judged by what came.
    std::size_t got = co_await socket->async_read_some(asio::buffer(request),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    // A read that failed, was closed or ran out of time becomes an empty request, which judge
    // turns into a 400 and Again.
    if (ec) got = 0;
    request.resize(got);
    Judged judged = judge(request, state);
    // After the flow has finished, wait_for_code has already done its one round of cancelling; a
    // reply begun now could hold it up.
    if (!listener->finished) {
      const std::string reply = loopback_reply(judged.status, judged.message);
      co_await asio::async_write(*socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    }
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    socket->close(ignored);
    read_limit.cancel();
    listener->current[slot].reset();

    // A redirect that arrives as the wait ends is dropped here; continue then leaves through the
    // loop's condition.
    if (listener->finished || judged.kind == Judged::Kind::Again) continue;
    if (judged.kind == Judged::Kind::ProviderError) {
      // The outcome is decided after the reply was written and the socket closed, since deciding
      // earlier would let wait_for_code cancel the page the browser is still receiving.
      listener->decide(zu::unexpected(zu::Error("Google returned an authorization error: " + judged.value)));
    } else {
      listener->decide(std::move(judged.value));
    }
    break;
  }
  // The last server out wakes wait_for_code, which is waiting for the count to reach zero.
  if (--listener->running == 0) listener->ended.cancel();
}

// Serves connections until a redirect decides the flow or the wait runs
// out, then closes every connection still open.
asio::awaitable<zu::Expected<std::string, zu::Error>> wait_for_code(std::shared_ptr<Listener> listener,
                                                                    const std::string& state,
                                                                    const FlowSettings& settings) {
  auto executor = co_await asio::this_coro::executor;
  listener->overall.expires_after(settings.redirect_wait);
  for (std::size_t slot = 0; slot < kServers; ++slot) {
    // Counted before the spawn, so a server that ended at once could not take the unsigned count
    // below zero.
    ++listener->running;
    asio::co_spawn(executor, serve(listener, slot, state, settings.connection_read), asio::detached);
  }
  error_code ec;
  // If a server has already decided, its cancel came before this wait and would not end it;
  // waiting would then last the whole redirect_wait.
  if (!listener->outcome) co_await listener->overall.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Must come before the close and the cancels, because the servers they wake read it to know that
  // they should end.
  listener->finished = true;
  listener->acceptor.close(ec);
  for (const auto& socket : listener->current) {
    if (socket) socket->cancel(ec);
  }
  // The servers end at once; the flow goes on without them holding the port.
  while (listener->running > 0) {
    // The expiry is never reached; the wait ends when the last server cancels the timer. All runs
    // on one thread, so no server can end between the test of the count and the wait.
    listener->ended.expires_at(asio::steady_timer::time_point::max());
    co_await listener->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!listener->outcome) co_return zu::unexpected(redirect_timeout(settings));
  co_return std::move(*listener->outcome);
}

}  // namespace

// The message goes into the page as it stands. judge passes fixed texts here and keeps the
// provider's error in Judged::value, out of the HTML. Content-Length counts the bytes of the body,
// not its characters.
std::string loopback_reply(std::string_view status, std::string_view message) {
  const std::string body = "<!doctype html><meta charset=\"utf-8\"><title>zu-iam</title><body style=\"font-family:"
                           "sans-serif\"><p>" +
                           std::string(message) + "</p>";
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Each step returns its own error at once, so a later step can rely on the earlier ones. The
// parameters are taken by value because the coroutine outlives the call that starts it.
asio::awaitable<zu::Expected<GoogleIdentity, zu::Error>> google_flow(std::string client_id,
                                                                    std::optional<std::string> client_secret,
                                                                    FlowSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(executor);
  error_code ec;
  // Port 0 lets the system pick a free port, and the loopback address keeps the listener out of
  // reach of other machines.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->acceptor.open(loopback.protocol(), ec);
  if (!ec) listener->acceptor.bind(loopback, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return zu::unexpected(zu::Error(ec.message()).context("binding the loopback redirect listener on 127.0.0.1"));
  }
  // The port is known only after the bind, so it is read back here.
  const auto local = listener->acceptor.local_endpoint(ec);
  if (ec) co_return zu::unexpected(zu::Error(ec.message()).context("reading the loopback port"));
  // Sent in the authorization URL and again in the token exchange; the two must be identical for
  // the provider to accept the code.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(local.port()) + "/callback";

  // 48 random bytes encode to 64 characters, within the 43 to 128 that PKCE allows for a verifier.
  auto verifier = random_b64u(48);
  if (!verifier) co_return zu::unexpected(std::move(verifier).error());
  // The hash covers the encoded text, not the 48 raw bytes, because the text is what the provider
  // receives and hashes.
  const auto digest = zu::sha256(zu::as_bytes(*verifier));
  const std::string challenge = zu_secrets::enc::b64u_encode(digest);
  // The state ties the redirect to this run and is compared in judge; the nonce ties the id_token
  // to it and is compared in verify_id_token.
  auto state = random_b64u(24);
  if (!state) co_return zu::unexpected(std::move(state).error());
  auto nonce = random_b64u(24);
  if (!nonce) co_return zu::unexpected(std::move(nonce).error());

  auto url = with_query(settings.provider.authorization_endpoint, {{"client_id", client_id},
                                                                   {"redirect_uri", redirect_uri},
                                                                   {"response_type", "code"},
                                                                   {"scope", "openid email"},
                                                                   {"code_challenge", challenge},
                                                                   {"code_challenge_method", "S256"},
                                                                   {"state", *state},
                                                                   {"nonce", *nonce}});
  if (!url) co_return zu::unexpected(zu::Error(url.error()).context("building the authorization URL"));
  say("open this URL in your browser to continue with Google:\n  " + *url + "\n");
  // Optional, as the URL is already printed. The listener is listening by now, so a browser that
  // comes back quickly finds the port open.
  if (settings.open_browser) settings.open_browser(*url);
  say("waiting for the redirect on " + redirect_uri + " \xE2\x80\xA6\n");

  auto code = co_await wait_for_code(listener, *state, settings);
  if (!code) co_return zu::unexpected(std::move(code).error());

  // The verifier leaves the program here for the first time; until now the provider has seen just
  // its hash.
  FormPairs form = {{"client_id", client_id},
                    {"code", *code},
                    {"code_verifier", *verifier},
                    {"grant_type", "authorization_code"},
                    {"redirect_uri", redirect_uri}};
  if (client_secret) form.emplace_back("client_secret", *client_secret);
  auto answer = co_await https::request(settings.provider.token_endpoint, form_urlencode(form), settings.request_timeout);
  if (!answer) co_return zu::unexpected(std::move(answer).error().context("POST to Google's token endpoint failed"));
  // Parsed before the status is looked at, because a refusal with an error status may carry its
  // reason in the body. A body that fails to parse matters only for a successful status.
  auto token = TokenResponse::from_json(answer->body);
  // Nothing of a failed exchange is taken, an id_token included; the
  // provider's own refusal, when it sent one, is kept below the status.
  if (answer->status < 200 || answer->status > 299) {
    const std::string failed =
        "Google's token endpoint answered with HTTP status " + std::to_string(answer->status);
    if (token && token->error) co_return zu::unexpected(token_refusal(*token).context(failed));
    co_return zu::unexpected(zu::Error(failed));
  }
  if (!token) co_return zu::unexpected(std::move(token).error().context("Google's token response is not decodable JSON"));
  // A refusal can also come with a 2xx status, so the error field is checked before the id_token
  // is used.
  if (token->error) co_return zu::unexpected(token_refusal(*token));
  if (!token->id_token) co_return zu::unexpected(zu::Error("Google's token response carries no id_token"));

  // Without a form this is a GET.
  auto jwks = co_await https::request(settings.provider.jwks_endpoint, std::nullopt, settings.request_timeout);
  if (!jwks) co_return zu::unexpected(std::move(jwks).error().context("fetching Google's JWKS"));
  auto verified = verify_id_token(jwks->body, *token->id_token, client_id, *nonce, now_secs(),
                                  settings.provider.issuer_host);
  if (!verified) co_return zu::unexpected(std::move(verified).error());
  // Logs the issuer alone, leaving the subject and the email out of the event.
  events::emit(events::Event{events::Level::Info, kTarget, "Google ID token verified", {{"iss", verified->iss}}});
  co_return std::move(*verified);
}

}  // namespace zu_iam::attest
