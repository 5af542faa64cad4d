// The ID token check past its signature: the fuzzed header and claims are
// signed with a fixed test key, so the claim checks are reached. Input:
//   header JSON "\n" claims JSON ["\n" key set JSON]
// An empty header line stands for {"alg":"RS256","kid":"k1"}; without a key
// set line the test key's own set is used. A token the check accepts must
// pass every check, read again from its claims on their own.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/text.hpp"
#include "zu_iam/attest/id_token.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/enc.hpp"

namespace {

// A 1024-bit key made for this harness: small, for speed; the check takes
// any RSA key the key set names.
constexpr std::string_view kTestKey = R"(
-----BEGIN PRIVATE KEY-----
MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAN0ycKw9OUJBFDDZ
hnOqHI+r48J9F+x+Fg1R7D2phy31oG4ABEVyMGfjkZTaaNncuQdk0tfFqg9Xz7UO
aqazUeULs99iuQd0gkW9cGocSuv9ojkYHWqZIHx83Sx25WdtRvPXTGD/b6TOIBsl
2uhk5kB7Wama3q+bo3XMcCtS2CtXAgMBAAECgYEAkL1kxQ/628PB9oUgWadCsTCF
BMreUL3gqC6nK2I3Nne31sLkCJ1D13ct1/1jBsxLtu7emJqbQRbwr0UTvKkyODsT
7wBO611DLvZr2yJdSN7U9GFyYTNOvG8J2jKjtz02VCwDIdfuAkhPBkHDvksFG1IW
gPCUnwyyWqqyrcThpIECQQDwFOO3iQ49f0z7EwDtqrqAJsYTPdaTvPpqH1fUfXYh
yIvp/BF+D/acIPZAe8Pgb3zf61vn0r9tSrA2nweF4KIxAkEA690BtV87EgJBB4wt
5xuHmElnqZf/ue71lg8U0QdwWJ4VlJX6AKV2tkZn3r7Sq3X8aylrk6MjZGxCp2Im
gGR8BwJAdUBOgoluKfytFQYP8wLpuMK3BBi0XkzyI7gRBhcMBa3TH0BbLq0PLOsw
OQf4/viUDSv+I7cahH7wloyOeQTfUQJBAOqEbi1zyd0nJpellwKiydjuq8biHmA2
rDOPPUh1mAxU6uo5kUHRQ88LBD5jCD956gh3P8KlRAyW5FNf8R5aS0MCQQC9cH1F
QQ6wf5ksrQ7+DH5kooUezcqGBXW2TNQK/g5g99TiR1NYnbeIGlDBE55LYyRN8Jh9
dzNdTRl6Z4iC/Cwa
-----END PRIVATE KEY-----
)";

constexpr std::string_view kClient = "fuzz-client.apps.googleusercontent.com";
constexpr std::string_view kNonce = "nonce-fuzz";
constexpr std::string_view kIssuer = "accounts.google.com";
constexpr std::uint64_t kNow = 1'700'000'000;

std::string b64u(std::string_view bytes) { return zu_secrets::enc::b64u_encode(zu::as_bytes(bytes)); }

EVP_PKEY* test_key() {
  static EVP_PKEY* key = [] {
    BIO* bio = BIO_new_mem_buf(kTestKey.data(), static_cast<int>(kTestKey.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (k == nullptr) std::abort();
    return k;
  }();
  return key;
}

std::string bn_b64u(const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(test_key(), name, &bn) != 1) std::abort();
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return b64u(bytes);
}

const std::string& test_key_set() {
  static const std::string jwks = R"({"keys":[{"kty":"RSA","kid":"k1","n":")" + bn_b64u(OSSL_PKEY_PARAM_RSA_N) +
                                  R"(","e":")" + bn_b64u(OSSL_PKEY_PARAM_RSA_E) + R"("}]})";
  return jwks;
}

std::string sign(std::string_view text) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t length = 0;
  if (md == nullptr || EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, test_key()) != 1 ||
      EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    std::abort();
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(md);
  signature.resize(length);
  return signature;
}

// The claims of an accepted token, read on their own.
void check_accepted(std::string_view claims_text, const zu_iam::attest::GoogleIdentity& identity) {
  auto claims = zu_json::parse(claims_text);
  if (!claims) __builtin_trap();
  const auto* iss = claims->member("iss").if_string();
  if (iss == nullptr || *iss != identity.iss ||
      (*iss != kIssuer && *iss != "https://" + std::string(kIssuer))) {
    __builtin_trap();
  }
  const auto* nonce = claims->member("nonce").if_string();
  if (nonce == nullptr || *nonce != kNonce) __builtin_trap();
  const auto* email = claims->member("email").if_string();
  if (email == nullptr || *email != identity.email || zu::trim_unicode(*email).empty()) __builtin_trap();
  const auto* verified = claims->member("email_verified").if_bool();
  if (verified == nullptr || !*verified) __builtin_trap();
  const zu_json::Value& exp = claims->member("exp");
  if (!exp.is_number() || (exp.if_unsigned() != nullptr ? *exp.if_unsigned() <= kNow : exp.as_double() <= kNow)) {
    __builtin_trap();
  }
  const zu_json::Value& aud = claims->member("aud");
  bool for_us = aud.if_string() != nullptr && *aud.if_string() == kClient;
  if (const auto* list = aud.if_array()) {
    for (const auto& id : *list) for_us = for_us || (id.if_string() != nullptr && *id.if_string() == kClient);
  }
  if (!for_us) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zu::as_text(zu::ByteView(data, size));
  const std::size_t first = input.find('\n');
  if (first == std::string_view::npos) return 0;
  std::string_view header = input.substr(0, first);
  std::string_view claims = input.substr(first + 1);
  std::string_view jwks = test_key_set();
  if (const std::size_t second = claims.find('\n'); second != std::string_view::npos) {
    jwks = claims.substr(second + 1);
    claims = claims.substr(0, second);
  }
  if (header.empty()) header = R"({"alg":"RS256","kid":"k1"})";

  const std::string signed_part = b64u(header) + "." + b64u(claims);
  const std::string token = signed_part + "." + b64u(sign(signed_part));
  auto identity = zu_iam::attest::verify_id_token(jwks, token, kClient, kNonce, kNow, kIssuer);
  if (identity && jwks == test_key_set()) check_accepted(claims, *identity);
  return 0;
}
