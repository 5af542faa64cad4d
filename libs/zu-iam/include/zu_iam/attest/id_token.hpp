#pragma once
// What the sign-in reads from the identity provider, and the check of its
// ID token: a JSON Web Token (RFC 7519) in compact form,
//   base64url(header) "." base64url(payload) "." base64url(signature),
// signed with RS256 (RSASSA-PKCS1-v1_5 over SHA-256) by a key of the
// provider's key set (JWKS), selected by the header's `kid`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_json/form.hpp"

namespace zu_iam::attest {

// One client id, or a list of them.
struct Aud : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
  // Byte-for-byte; an empty list contains nothing.
  bool contains(std::string_view client_id) const;
};

// Tries the one-text form, then the list of texts; anything else is "data
// did not match any variant of untagged enum Aud".
struct AudCodec {
  template <class Src>
  static bool read(Src& src, Aud& out) {
    zu_json::Value value;
    if (!src.read_value(value)) return false;
    if (const auto* text = value.if_string()) {
      out = *text;
      return true;
    }
    if (const auto* list = value.if_array()) {
      std::vector<std::string> texts;
      for (const auto& element : *list) {
        const auto* text = element.if_string();
        if (text == nullptr) break;
        texts.push_back(*text);
      }
      if (texts.size() == list->size()) {
        out = std::move(texts);
        return true;
      }
    }
    return src.fail("data did not match any variant of untagged enum Aud");
  }
  template <class Sink>
  static void write(Sink& w, const Aud& v) {
    if (const auto* text = std::get_if<std::string>(&v)) {
      w.string(*text);
      return;
    }
    w.begin_array();
    for (const auto& text : std::get<std::vector<std::string>>(v)) w.string(text);
    w.end_array();
  }
};

// The ID token's payload.
struct GoogleClaims {
  std::string iss;
  Aud aud;
  std::string sub;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;  // 0 when absent
  std::optional<std::uint64_t> nbf;
  std::optional<std::string> nonce;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
};
constexpr auto json_form(zu_json::Tag<GoogleClaims>) {
  using C = GoogleClaims;
  return zu_json::record<C>("GoogleClaims", zu_json::field("iss", &C::iss),
                            zu_json::field("aud", &C::aud).with_codec(AudCodec{}), zu_json::field("sub", &C::sub),
                            zu_json::field("exp", &C::exp), zu_json::field("iat", &C::iat).with_default(),
                            zu_json::field("nbf", &C::nbf).with_default(),
                            zu_json::field("nonce", &C::nonce).with_default(),
                            zu_json::field("email", &C::email).with_default(),
                            zu_json::field("email_verified", &C::email_verified).with_default());
}

struct Jwk {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> n;  // base64url, big-endian modulus
  std::optional<std::string> e;  // base64url, big-endian exponent
};
constexpr auto json_form(zu_json::Tag<Jwk>) {
  return zu_json::record<Jwk>("Jwk", zu_json::field("kty", &Jwk::kty), zu_json::field("kid", &Jwk::kid).with_default(),
                              zu_json::field("n", &Jwk::n).with_default(), zu_json::field("e", &Jwk::e).with_default());
}

struct Jwks {
  std::vector<Jwk> keys;
};
constexpr auto json_form(zu_json::Tag<Jwks>) { return zu_json::record<Jwks>("Jwks", zu_json::field("keys", &Jwks::keys)); }

// The token endpoint's answer.
struct TokenResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> error;
  std::optional<std::string> error_description;

  // The whole text must be one value.
  static zu::Expected<TokenResponse, zu::Error> from_json(std::string_view text);
};
constexpr auto json_form(zu_json::Tag<TokenResponse>) {
  using T = TokenResponse;
  return zu_json::record<T>("TokenResponse", zu_json::field("id_token", &T::id_token),
                            zu_json::field("error", &T::error).with_default(),
                            zu_json::field("error_description", &T::error_description).with_default());
}

// A verified sign-in: the token's texts unchanged.
struct GoogleIdentity {
  std::string iss;
  std::string sub;
  std::string email;
  friend bool operator==(const GoogleIdentity&, const GoogleIdentity&) = default;
};

// Pure: no clock, no input or output. The checks run in this order and the
// first failure decides: header (alg among the JWS names, else "not
// decodable"; RS256 only; a kid), key set, key selection by kid among RSA
// keys, n and e, a modulus of at least 2048 bits, the signature and the
// payload's form, iss (the host or "https://" + host), aud, exp > now,
// iat <= now + 300, nbf (when present) <= now + 300, nonce present and
// equal, a non-blank email, email_verified true.
zu::Expected<GoogleIdentity, zu::Error> verify_id_token(std::string_view jwks, std::string_view id_token,
                                                        std::string_view client_id, std::string_view expected_nonce,
                                                        std::uint64_t now, std::string_view issuer_host);

}  // namespace zu_iam::attest
