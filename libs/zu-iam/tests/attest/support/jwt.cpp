/*
 * Makes RSA keys with OpenSSL and builds from them RS256 tokens and the key sets that verify them.
 * make_jwt signs through RsaKey::sign, and jwks_of publishes the public half of the same key, so a
 * token checks out when both calls get the same RsaKey and the header names the kid given to
 * jwks_of. A failure in key generation or signing aborts the run instead of returning an error.
 */
#include "jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "zu/bytes.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_iam_testing {

std::string b64u(std::string_view bytes) { return zu_secrets::enc::b64u_encode(zu::as_bytes(bytes)); }

struct RsaKey::Impl {
  // Owned here and freed in ~RsaKey; the class cannot be copied, so it is freed once.
  EVP_PKEY* key = nullptr;
};

RsaKey::RsaKey(unsigned bits) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_RSA_gen(bits);
  if (impl_->key == nullptr) std::abort();
}
// Defined here because unique_ptr can delete Impl only where the type is complete.
RsaKey::~RsaKey() { EVP_PKEY_free(impl_->key); }

namespace {
std::string bn_b64u(EVP_PKEY* key, const char* name) {
  // Must start as null: OpenSSL then allocates the number, and BN_free below releases it.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) std::abort();
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  // Writes big-endian bytes without leading zeros, the form a JWKS expects. An exponent of 65537
  // becomes 01 00 01, which encodes as "AQAB".
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return b64u(bytes);
}
}  // namespace

std::string RsaKey::n_b64u() const { return bn_b64u(impl_->key, OSSL_PKEY_PARAM_RSA_N); }
std::string RsaKey::e_b64u() const { return bn_b64u(impl_->key, OSSL_PKEY_PARAM_RSA_E); }

std::string RsaKey::sign(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string out;
  // The call without an output buffer just asks for the largest signature size, 256 bytes for a
  // 2048-bit key; the second call signs.
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->key) != 1 ||
      EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    std::abort();
  }
  out.resize(length);
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(out.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    std::abort();
  }
  // The second call sets length to the bytes really written, which may be fewer than the size
  // first reported.
  out.resize(length);
  EVP_MD_CTX_free(md);
  return out;
}

std::string make_jwt(const RsaKey& key, std::string_view header_json, std::string_view payload_json) {
  // The signature covers the encoded text including the dot, not the JSON.
  const std::string signed_part = b64u(header_json) + "." + b64u(payload_json);
  return signed_part + "." + b64u(key.sign(signed_part));
}

std::string jwks_of(const RsaKey& key, std::string_view kid) {
  zu_json::Value jwk = zu_json::Value::object();
  jwk["kty"] = "RSA";
  jwk["kid"] = kid;
  jwk["n"] = key.n_b64u();
  jwk["e"] = key.e_b64u();
  jwk["alg"] = "RS256";
  jwk["use"] = "sig";
  zu_json::Value keys = zu_json::Value::object();
  keys["keys"].push_back(std::move(jwk));
  return zu_json::to_compact(keys);
}

}  // namespace zu_iam_testing
