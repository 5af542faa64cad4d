/*
 * Turns a Google ID token into the identity it names, or into the first reason to refuse it. The
 * token is cut at its dots, its header picks an RSA key out of the given JWKS, that key checks the
 * signature, and then the payload is parsed and its claims are compared with the caller's client
 * id, nonce, issuer and time. The order matters: no claim is read from a payload whose signature
 * did not match. Nothing is fetched here, since the key set and the time are arguments.
 */
#include "zu_iam/attest/id_token.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>

#include "zu/saturating.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_iam::attest {
namespace {

using zu::saturating_add;

// The JWS algorithm names a header may carry; anything else (also "none")
// makes the header undecodable.
enum class Alg { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };
// Indexed by the enumerator's value when a refused algorithm is named, so the order must stay that
// of Alg: ES256 has the value 3 and reads kAlgNames[3].
constexpr std::array<std::string_view, 12> kAlgNames = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                        "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
constexpr auto json_form(zu_json::Tag<Alg>) {
  return zu_json::unit_enum<Alg>("Alg", "HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384", "RS512",
                                 "PS256", "PS384", "PS512", "EdDSA");
}

struct JwtHeader {
  Alg alg = Alg::RS256;
  std::optional<std::string> kid;
};
// The key id may be absent at this stage: verify_id_token then refuses the token with an error of
// its own instead of calling the header undecodable.
constexpr auto json_form(zu_json::Tag<JwtHeader>) {
  return zu_json::record<JwtHeader>("Header", zu_json::field("alg", &JwtHeader::alg),
                                    zu_json::field("kid", &JwtHeader::kid).with_default());
}

// Seconds by which iat and nbf may lie ahead of the local clock; exp gets no such allowance.
constexpr std::uint64_t kIatLeeway = 300;
// RS256 keys have at least this many bits: a smaller modulus can be factored.
constexpr int kMinRsaBits = 2048;

// These deleters let unique_ptr release the OpenSSL objects on the early error returns as well.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

zu::Error fail(std::string message) { return zu::Error(std::move(message)); }

// An RSA public key from its big-endian modulus and exponent.
zu::Expected<Pkey, zu::Error> rsa_public_key(const zu::Bytes& n, const zu::Bytes& e) {
  // The bytes 01 00 01 become 65537; no bytes at all become zero, which is refused further down.
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the two numbers until OSSL_PARAM_BLD_to_param copies them, so
  // bn_n and bn_e have to outlive that call.
  if (!bn_n || !bn_e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    ERR_clear_error();
    return zu::unexpected(fail("out of memory building the RSA key"));
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
  // OpenSSL queues errors per thread; emptying the queue keeps a failure here from showing up as
  // the cause of a later, unrelated call.
  ERR_clear_error();
  // raw has no owner yet, so it is freed by hand; EVP_PKEY_free accepts the null left by an
  // earlier failure.
  if (!ok || BN_is_zero(bn_n.get()) || BN_is_zero(bn_e.get())) {
    EVP_PKEY_free(raw);
    return zu::unexpected(fail("not an RSA public key"));
  }
  return Pkey(raw);
}

// RSASSA-PKCS1-v1_5 with SHA-256.
bool rs256_verifies(EVP_PKEY* key, std::string_view signed_text, const zu::Bytes& signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // With no padding set, OpenSSL uses PKCS #1 v1.5 for an RSA key. The result is compared with 1
  // because other errors than a mismatch may be negative, which would count as true.
  const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
  ERR_clear_error();
  return ok;
}

zu::Expected<zu::Bytes, zu::Error> b64u(std::string_view text) { return zu_secrets::enc::b64u_decode(text); }

bool is_blank(std::string_view text) { return zu::trim_unicode(text).empty(); }

}  // namespace

// The claim is either one string or a list; a list matches when one entry equals the client id
// exactly, and an empty list matches nothing.
bool Aud::contains(std::string_view client_id) const {
  if (const auto* one = std::get_if<std::string>(this)) return *one == client_id;
  for (const auto& id : std::get<std::vector<std::string>>(*this)) {
    if (id == client_id) return true;
  }
  return false;
}

zu::Expected<TokenResponse, zu::Error> TokenResponse::from_json(std::string_view text) {
  auto read = zu_json::from_text<TokenResponse>(text);
  if (!read) return zu::unexpected(read.error().to_error());
  return std::move(*read);
}

zu::Expected<GoogleIdentity, zu::Error> verify_id_token(std::string_view jwks, std::string_view id_token,
                                                        std::string_view client_id, std::string_view expected_nonce,
                                                        std::uint64_t now, std::string_view issuer_host) {
  // 1. The header.
  const std::size_t first = id_token.find('.');
  // For "aa.bb.cc" first is 2 and second is 5, so the parts start at 0, 3 and 6. Fewer than two
  // dots or a third one is refused; empty parts are left to the later steps.
  const std::size_t second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
  if (second == std::string_view::npos || id_token.find('.', second + 1) != std::string_view::npos) {
    return zu::unexpected(fail("the token is not three base64url segments joined by \".\"")
                              .context("ID token header is not decodable"));
  }
  const std::string_view header_part = id_token.substr(0, first);
  const std::string_view payload_part = id_token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = id_token.substr(second + 1);
  auto header_bytes = b64u(header_part);
  if (!header_bytes) return zu::unexpected(std::move(header_bytes).error().context("ID token header is not decodable"));
  auto header = zu_json::from_bytes<JwtHeader>(*header_bytes);
  if (!header) return zu::unexpected(header.error().to_error().context("ID token header is not decodable"));

  // 2, 3. RS256 only, and a key id to pick the key with.
  if (header->alg != Alg::RS256) {
    return zu::unexpected(fail("ID token alg is " + std::string(kAlgNames[static_cast<std::size_t>(header->alg)]) +
                               ", refusing: Google signs ID tokens with RS256 only (alg=none and HMAC downgrades are "
                               "rejected outright)"));
  }
  if (!header->kid) return zu::unexpected(fail("ID token header has no `kid`; cannot select a JWKS key"));
  const std::string& kid = *header->kid;
  const std::string quoted_kid = zu::debug_quote(kid);

  // 4-7. The key: the first RSA key of that id, whole.
  auto keys = zu_json::from_text<Jwks>(jwks);
  if (!keys) return zu::unexpected(keys.error().to_error().context("JWKS document is not valid JSON"));
  const Jwk* chosen = nullptr;
  // Keys of another type with the same kid are passed over. The first RSA match is final: if it
  // lacks n or e, a later duplicate is not tried.
  for (const auto& key : keys->keys) {
    if (key.kty == "RSA" && key.kid && *key.kid == kid) {
      chosen = &key;
      break;
    }
  }
  if (chosen == nullptr) {
    return zu::unexpected(fail("no RSA key with kid " + quoted_kid + " in the JWKS (stale JWKS or forged token)"));
  }
  if (!chosen->n || !chosen->e) {
    return zu::unexpected(fail("JWKS key " + quoted_kid + " is missing its RSA n/e components"));
  }
  const std::string undecodable = "JWKS key " + quoted_kid + " has undecodable RSA components";
  auto n = b64u(*chosen->n);
  if (!n) return zu::unexpected(std::move(n).error().context(undecodable));
  auto e = b64u(*chosen->e);
  if (!e) return zu::unexpected(std::move(e).error().context(undecodable));
  auto key = rsa_public_key(*n, *e);
  if (!key) return zu::unexpected(std::move(key).error().context(undecodable));
  // The size is that of the modulus as a number, so leading zero bytes do not help a short key
  // reach the minimum.
  if (const int bits = EVP_PKEY_get_bits(key->get()); bits < kMinRsaBits) {
    return zu::unexpected(fail("JWKS key " + quoted_kid + " is a " + std::to_string(bits) +
                               "-bit RSA key; RS256 keys have at least " + std::to_string(kMinRsaBits) + " bits"));
  }

  // 8. The signature over "header.payload", then the payload's form.
  const std::string invalid = "ID token signature is not valid for the named JWKS key";
  auto signature = b64u(signature_part);
  if (!signature) return zu::unexpected(std::move(signature).error().context(invalid));
  // The signature covers the encoded text as it was sent, so the slice up to the second dot is
  // checked, not the decoded bytes.
  if (!rs256_verifies(key->get(), id_token.substr(0, second), *signature)) {
    return zu::unexpected(fail("the RS256 signature does not match").context(invalid));
  }
  auto payload = b64u(payload_part);
  if (!payload) return zu::unexpected(std::move(payload).error().context(invalid));
  auto claims = zu_json::from_bytes<GoogleClaims>(*payload);
  if (!claims) return zu::unexpected(claims.error().to_error().context(invalid));

  // 9-16. The claims.
  const std::string https_host = "https://" + std::string(issuer_host);
  if (claims->iss != issuer_host && claims->iss != https_host) {
    return zu::unexpected(fail("ID token iss is " + zu::debug_quote(claims->iss) + ", expected one of [" +
                               zu::debug_quote(issuer_host) + ", " + zu::debug_quote(https_host) + "]"));
  }
  if (!claims->aud.contains(client_id)) {
    return zu::unexpected(fail("ID token aud does not include this client id (token minted for another app)"));
  }
  // The second named by exp is already too late: with exp 1000, now 999 passes and now 1000 does
  // not.
  if (now >= claims->exp) {
    return zu::unexpected(fail("ID token expired at " + std::to_string(claims->exp) + " (now " + std::to_string(now) +
                               "); run the flow again"));
  }
  // With now 1000 an iat of 1300 passes and 1301 is refused. A plain sum could wrap for a huge now
  // and turn a good token away.
  if (claims->iat > saturating_add(now, kIatLeeway)) {
    return zu::unexpected(fail("ID token iat " + std::to_string(claims->iat) + " is in the future (now " +
                               std::to_string(now) + "); refusing"));
  }
  // The same leeway for clocks a little apart.
  if (claims->nbf && *claims->nbf > saturating_add(now, kIatLeeway)) {
    return zu::unexpected(fail("ID token is not valid before " + std::to_string(*claims->nbf) + " (now " +
                               std::to_string(now) + "); refusing"));
  }
  // The nonce ties the token to the sign-in that asked for it: a token from another flow can have
  // a valid signature but not this value.
  if (!claims->nonce) return zu::unexpected(fail("ID token carries no nonce; this flow requires one"));
  if (*claims->nonce != expected_nonce) {
    return zu::unexpected(fail("ID token nonce does not match this flow's nonce (replayed token?)"));
  }
  if (!claims->email || is_blank(*claims->email)) {
    return zu::unexpected(fail("ID token carries no email (was the `email` scope granted?)"));
  }
  if (claims->email_verified != true) {
    return zu::unexpected(fail("Google reports this email as NOT verified; refusing to attest it"));
  }
  return GoogleIdentity{std::move(claims->iss), std::move(claims->sub), std::move(*claims->email)};
}

}  // namespace zu_iam::attest
