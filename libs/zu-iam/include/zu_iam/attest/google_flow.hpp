#pragma once
// Signing the operator in with Google as OpenID Connect provider: the
// authorization-code flow of a native program. A one-shot HTTP listener on
// 127.0.0.1 (a port the system picks) receives the browser's redirect to
// "/callback"; PKCE (S256) binds the code to this run, `state` ties the
// redirect to it and `nonce` the ID token. Then the code is exchanged at
// the token endpoint, the key set fetched and the ID token verified.
//
// Every wait is bounded: the redirect (redirect_wait, for all the
// browser's requests together), each request read from the browser
// (connection_read) and each HTTPS request (request_timeout).
//
// Loopback answers, one request per connection, the connection closed after;
// up to eight connections are served at once, so one that sends nothing
// holds up no other, and those still open when the flow ends are closed:
//   path other than /callback                 404 "Not found."
//   no request target / not "/..."             400 "Bad request."
//   error=...                                 200 "Sign-in was not completed. You can close this tab." -> flow fails
//   state missing or not this run's           400 "State mismatch; ignored."
//   no code                                   400 "Missing code."
//   code and this run's state                 200 "Signed in. You can close this tab and return to the terminal."

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/attest/helpers.hpp"
#include "zu_iam/attest/id_token.hpp"
#include "zu_iam/attest/provider.hpp"

namespace zu_iam::attest {

inline constexpr std::size_t kLoopbackRequestBytes = 8192;

struct FlowSettings {
  ProviderSettings provider = ProviderSettings::google();
  std::chrono::milliseconds redirect_wait{std::chrono::minutes(5)};
  std::chrono::milliseconds connection_read{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Shows the authorization URL to the user; called once, must not block.
  std::function<void(const std::string&)> open_browser = attest::open_browser;
};

// The verified identity of the signed-in user. Writes the URL and the wait
// to standard error. Runs on the caller's executor.
boost::asio::awaitable<zu::Expected<GoogleIdentity, zu::Error>> google_flow(std::string client_id,
                                                                           std::optional<std::string> client_secret,
                                                                           FlowSettings settings = {});

// The whole HTTP answer the listener writes: status line, Content-Type,
// Content-Length, "Connection: close", then a small HTML page holding
// `message`.
std::string loopback_reply(std::string_view status, std::string_view message);

}  // namespace zu_iam::attest
