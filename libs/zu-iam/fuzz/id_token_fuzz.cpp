// The ID token check past its signature: the fuzzed header and claims are
// signed with a key made for the run, so the claim checks are reached. Input:
//   header JSON "\n" claims JSON ["\n" key set JSON]
// An empty header line stands for {"alg":"RS256","kid":"k1"}; without a key
// set line the test key's own set is used. A token the check accepts must
// pass every check, read again from its claims on their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jwt.hpp"
#include "zu/bytes.hpp"
#include "zu/text.hpp"
#include "zu_iam/attest/id_token.hpp"
#include "zu_json/json.hpp"

namespace {

constexpr std::string_view kClient = "fuzz-client.apps.googleusercontent.com";
constexpr std::string_view kNonce = "nonce-fuzz";
constexpr std::string_view kIssuer = "accounts.google.com";
constexpr std::uint64_t kNow = 1'700'000'000;

// The smallest size the check takes: the faster to sign with.
const zu_iam_testing::RsaKey& test_key() {
  static const zu_iam_testing::RsaKey key(2048);
  return key;
}

const std::string& test_key_set() {
  static const std::string jwks = zu_iam_testing::jwks_of(test_key(), "k1");
  return jwks;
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

  const std::string token = zu_iam_testing::make_jwt(test_key(), header, claims);
  auto identity = zu_iam::attest::verify_id_token(jwks, token, kClient, kNonce, kNow, kIssuer);
  if (identity && jwks == test_key_set()) check_accepted(claims, *identity);
  return 0;
}
