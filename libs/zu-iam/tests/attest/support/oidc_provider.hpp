#pragma once
// An OpenID provider of our own for the sign-in tests, on 127.0.0.1 over
// HTTPS with a certificate authority made for the run, signing ID tokens
// with an RSA key made for the run:
//
//   GET  /o/oauth2/v2/auth?...   302 to redirect_uri?code=..&state=.. (or ?error=..&state=..)
//   POST /token                  checks code, PKCE verifier and redirect_uri; answers {"id_token": ...}
//   GET  /oauth2/v3/certs        {"keys": [{"kty": "RSA", "kid": "k1", "n": .., "e": ..}]}
//
// Plus the pieces tests build tokens from: base64url and RS256 signing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jwt.hpp"
#include "zu_json/value.hpp"

namespace zu_iam_testing {

struct ProviderOptions {
  std::string client_id = "test-client.apps.example";
  std::string sub = "sub-123";
  std::string email = "Ann@Example.com";
  // Turns the redirect into "?error=<this>&state=..".
  std::optional<std::string> authorization_error;
  // Changes the ID token's claims before they are signed.
  std::function<void(zu_json::Value& claims)> edit_claims;
  // Answers the token request with this text instead.
  std::optional<std::string> token_answer;
  // Answers the token request with this status (the body as it would be).
  std::optional<unsigned> token_status;
  // Holds the token request unanswered until the provider stops.
  bool stall_token = false;
};

class OidcProvider {
 public:
  explicit OidcProvider(ProviderOptions options = {});
  ~OidcProvider();
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:{port}"
  std::string base_url() const;
  // The PEM of the authority that signed the server's certificate.
  const std::string& ca_pem() const;

  // What the authorization endpoint does with `url`: records the request
  // and returns the URL the browser is sent to.
  std::string authorize(const std::string& url);

  // The form of the last token request, in order; and the redirect_uri the
  // last authorization named.
  std::vector<std::pair<std::string, std::string>> token_form() const;
  std::string authorized_redirect_uri() const;
  std::size_t requests() const;

  const RsaKey& key() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain HTTP/1.1 exchange with a listener on 127.0.0.1: sends `raw`
// (nothing at all when empty) and returns everything read until the peer
// closes.
std::string loopback_exchange(std::uint16_t port, std::string_view raw);
// GET `target` in one packet.
std::string loopback_get(std::uint16_t port, std::string_view target);

}  // namespace zu_iam_testing
