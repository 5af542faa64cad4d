#pragma once
// Turning policies into grant tokens: a root grant this identity signs for an
// audience, an attenuated grant that appends one narrower link to a held
// chain, and a single-link root copied under this identity's key. All three
// start from one scope compiled from the policy's statements, so the whole
// policy must share one resource and one set of conditions. The nonce is
// always the caller's.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/expected.hpp"
#include "zu_cap/capability.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/policy/documents.hpp"
#include "zu_identity/identity.hpp"

namespace zu_iam::policy {

using grant::GrantError;
using NodeId = zu_cap::NodeId;

// What one capability link grants.
struct GrantScope {
  std::vector<std::string> abilities;  // sorted by bytes, each once, never empty
  zu_cap::Resource resource;
  zu_cap::Caveats caveats;

  bool operator==(const GrantScope&) const = default;
};

// A new grant: its chain, and the token text of that chain.
using Minted = std::pair<zu_cap::Chain, std::string>;

// Refuses a not_after (0 is none) before not_before: a grant with such
// bounds would be signed and handed out, yet no moment makes it valid.
zu::Expected<void, GrantError> check_validity_window(const Conditions& conditions);

// One scope from all statements: no Deny, at least one statement, every
// statement with the first one's resource and conditions (compared as
// values), at least one action after expansion, and a validity window that
// is not empty.
zu::Expected<GrantScope, GrantError> compile_scope(std::span<const std::string> universe,
                                                   std::span<const Statement> statements);

// A one-link root grant issued by `issuer` for `audience`. The policy's
// version is not examined.
zu::Expected<Minted, GrantError> mint_root(std::span<const std::string> universe,
                                           const zu_identity::Identity& issuer, const NodeId& audience,
                                           const Policy& policy, std::uint64_t nonce);

// mint_root with the policy of the role named exactly `role_name`.
zu::Expected<Minted, GrantError> mint_from_role(std::span<const std::string> universe,
                                                const zu_identity::Identity& issuer, const NodeId& audience,
                                                const std::map<std::string, Role>& roles,
                                                std::string_view role_name, std::uint64_t nonce);

// The parent chain with one more link from `delegator` to `audience`. The
// delegator must be the parent leaf's audience, and the child may only ask
// for abilities the leaf lists verbatim (wildcards are not interpreted), a
// resource within the leaf's and caveats no looser. The parent chain itself
// is not verified here; that happens when the new token is verified.
zu::Expected<Minted, GrantError> attenuate(std::span<const std::string> universe,
                                           const zu_identity::Identity& delegator,
                                           std::span<const zu_cap::SignedCapability> parent, const NodeId& audience,
                                           const Policy& child, std::uint64_t nonce);

// A single-link root grant re-signed by `issuer` with a new nonce; audience,
// abilities, resource and caveats unchanged.
zu::Expected<Minted, GrantError> reissue_root(const zu_identity::Identity& issuer,
                                              std::span<const zu_cap::SignedCapability> chain, std::uint64_t nonce);

}  // namespace zu_iam::policy
