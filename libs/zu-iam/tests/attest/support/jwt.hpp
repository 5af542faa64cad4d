#pragma once
// Signed ID tokens for the sign-in tests and the token check's fuzz target:
// base64url, an RSA key pair made for the run, RS256 tokens and key sets.

#include <memory>
#include <string>
#include <string_view>

namespace zu_iam_testing {

std::string b64u(std::string_view bytes);

// An RSA key pair of `bits` bits (the token check refuses fewer than 2048).
class RsaKey {
 public:
  explicit RsaKey(unsigned bits = 2048);
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  std::string n_b64u() const;
  std::string e_b64u() const;
  // RSASSA-PKCS1-v1_5 over SHA-256.
  std::string sign(std::string_view data) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// header.payload.signature with both parts given as JSON text.
std::string make_jwt(const RsaKey& key, std::string_view header_json, std::string_view payload_json);

// {"keys":[{"kty":"RSA","kid":kid,"n":..,"e":..,"alg":"RS256","use":"sig"}]}
std::string jwks_of(const RsaKey& key, std::string_view kid);

}  // namespace zu_iam_testing
