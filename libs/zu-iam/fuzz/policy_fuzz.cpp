// Policy documents and resource texts come from users; reading and compiling
// them must fail with an error, never crash, and what reads writes back.
#include <cstddef>
#include <cstdint>

#include "zu/bytes.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/policy/language.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zu::as_text(zu::ByteView(data, size));
  (void)zu_iam::policy::parse_resource(text);
  (void)zu_iam::policy::parse_role(text);
  auto policy = zu_iam::policy::parse_policy(text);
  if (!policy) return 0;
  auto again = zu_iam::policy::parse_policy(zu_iam::policy::policy_to_json(*policy));
  if (!again || !(*again == *policy)) __builtin_trap();
  if (policy->statements.size() > 64) return 0;  // signing dominates beyond a few scopes
  static const auto checker = zu_iam::grant::GrantChecker::standard();
  static const auto issuer = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return zu_identity::Identity::from_secret_bytes(seed);
  }();
  (void)zu_iam::policy::compile(checker.universe, issuer, issuer.public_key(), *policy, 0);
  (void)zu_iam::policy::compile_scope(checker.universe, policy->statements);
  return 0;
}
