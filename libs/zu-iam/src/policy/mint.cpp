/*
 * Mints single grants: a root from a policy or a role, a narrower child of a held grant, or a
 * known root signed again by another issuer. Policies pass through compile_scope, which reduces
 * them to one scope or fails, and issue_one then signs and encodes the link. attenuate also
 * compares that scope with the parent's last link before signing, so a child cannot exceed what
 * was held.
 */
#include "zu_iam/policy/mint.hpp"

#include <algorithm>

#include "zu_iam/grant/actions.hpp"

namespace zu_iam::policy {
namespace {

// ["a", "b"]: how the amplification message shows ability lists.
std::string quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

// Appends the new link to chain and encodes the whole of it. With the default empty chain the
// result is a root; otherwise parent must be the id of the link that chain ends with.
Minted issue_one(const zu_identity::Identity& issuer, const NodeId& audience, GrantScope scope,
                 std::uint64_t nonce, std::optional<zu_cap::LinkId> parent, zu_cap::Chain chain = {}) {
  chain.push_back(zu_cap::SignedCapability::issue(issuer, audience, std::move(scope.abilities),
                                                  std::move(scope.resource), std::move(scope.caveats), nonce,
                                                  parent));
  std::string token = zu_cap::encode_chain(chain);
  return {std::move(chain), std::move(token)};
}

}  // namespace

// Unset bounds count as 0, and a not_after of 0 means no end. A window from 200 to 100 is refused,
// one from 200 to 200 passes, and so does a not_before of 200 with no end.
zu::Expected<void, GrantError> check_validity_window(const Conditions& conditions) {
  const std::uint64_t not_after = conditions.not_after.value_or(0);
  if (not_after != 0 && not_after < conditions.not_before.value_or(0)) {
    return zu::unexpected(
        GrantError::bad_policy("not_after is before not_before (the grant would never be valid)"));
  }
  return {};
}

// Unlike compile, which splits a policy into several grants, this demands that all statements
// share one resource and one set of conditions, and merges only their actions.
zu::Expected<GrantScope, GrantError> compile_scope(std::span<const std::string> universe,
                                                   std::span<const Statement> statements) {
  for (const auto& s : statements) {
    if (s.effect == Effect::Deny) return zu::unexpected(GrantError::deny_not_expressible());
  }
  // Must come before front(), which needs at least one statement.
  if (statements.empty()) return zu::unexpected(GrantError::bad_policy("policy grants nothing"));
  const Statement& first = statements.front();
  std::vector<std::string> actions = first.actions;
  for (const auto& s : statements.subspan(1)) {
    if (!(s.resource == first.resource)) {
      return zu::unexpected(GrantError::bad_policy(
          "all Allow statements must target the same resource to compile to one grant"));
    }
    if (!(s.conditions == first.conditions)) {
      return zu::unexpected(GrantError::bad_policy(
          "all Allow statements must share the same conditions to compile to one grant"));
    }
    actions.insert(actions.end(), s.actions.begin(), s.actions.end());
  }
  auto abilities = grant::expand_actions(universe, actions);
  if (!abilities) return zu::unexpected(std::move(abilities).error());
  // An empty expansion is an error, so no grant without abilities gets signed.
  if (abilities->empty()) return zu::unexpected(GrantError::bad_action("policy expanded to no actions"));
  auto resource = first.resource.to_resource();
  if (!resource) return zu::unexpected(std::move(resource).error());
  if (auto window = check_validity_window(first.conditions); !window) return zu::unexpected(std::move(window).error());
  return GrantScope{std::move(*abilities), std::move(*resource), first.conditions.to_caveats()};
}

// The nonce is the caller's to choose and is used as given; keeping it from repeating is up to the
// caller.
zu::Expected<Minted, GrantError> mint_root(std::span<const std::string> universe,
                                           const zu_identity::Identity& issuer, const NodeId& audience,
                                           const Policy& policy, std::uint64_t nonce) {
  auto scope = compile_scope(universe, policy.statements);
  if (!scope) return zu::unexpected(std::move(scope).error());
  return issue_one(issuer, audience, std::move(*scope), nonce, std::nullopt);
}

// The role only supplies its policy: the grant does not carry the role's name, and a later change
// to the catalog leaves grants already minted as they are.
zu::Expected<Minted, GrantError> mint_from_role(std::span<const std::string> universe,
                                                const zu_identity::Identity& issuer, const NodeId& audience,
                                                const std::map<std::string, Role>& roles,
                                                std::string_view role_name, std::uint64_t nonce) {
  auto found = roles.find(std::string(role_name));
  if (found == roles.end()) {
    return zu::unexpected(GrantError::bad_policy("no such role '" + std::string(role_name) + "' in catalog"));
  }
  return mint_root(universe, issuer, audience, found->second.policy, nonce);
}

// The delegator must be the audience of the parent's last link, and the child is measured against
// that link alone. Abilities, resource and conditions must each be no broader than the parent's;
// one that is broader refuses the grant, and nothing is trimmed to fit.
zu::Expected<Minted, GrantError> attenuate(std::span<const std::string> universe,
                                           const zu_identity::Identity& delegator,
                                           std::span<const zu_cap::SignedCapability> parent, const NodeId& audience,
                                           const Policy& child, std::uint64_t nonce) {
  // Every caller decodes the parent through decode_token, which refuses an
  // empty chain; an empty one here is treated as held by nobody.
  if (parent.empty() || parent.back().cap.audience != delegator.public_key()) {
    return zu::unexpected(
        GrantError::amplification("delegating identity does not hold the parent grant (not its audience)"));
  }
  const zu_cap::SignedCapability& leaf = parent.back();
  // Compiled first, so that the comparison works on expanded abilities and not on the action
  // patterns of the child policy.
  auto scope = compile_scope(universe, child.statements);
  if (!scope) return zu::unexpected(std::move(scope).error());
  const auto& held = leaf.cap.abilities;
  for (const std::string& ability : scope->abilities) {
    // Abilities are compared as whole strings, so each one must appear in the parent exactly as
    // written.
    if (std::find(held.begin(), held.end(), ability) == held.end()) {
      return zu::unexpected(GrantError::amplification("child abilities " + quoted_list(scope->abilities) +
                                                      " exceed parent " + quoted_list(held)));
    }
  }
  if (!scope->resource.is_subset_of(leaf.cap.resource)) {
    return zu::unexpected(GrantError::amplification("child resource is broader than the parent resource"));
  }
  if (!scope->caveats.is_narrower_or_equal(leaf.cap.caveats)) {
    return zu::unexpected(GrantError::amplification("child conditions are broader than the parent conditions"));
  }
  // The new chain is a copy of the parent's links with the child added at the end. leaf refers to
  // the caller's span and not to this copy, so its id can still be read in the call that moves the
  // chain away.
  zu_cap::Chain chain(parent.begin(), parent.end());
  return issue_one(delegator, audience, std::move(*scope), nonce, leaf.id(), std::move(chain));
}

// Keeps the audience, abilities, resource and caveats of the old grant and changes only the issuer
// and nonce. No policy is compiled, so the abilities are carried over without being checked
// against a universe.
zu::Expected<Minted, GrantError> reissue_root(const zu_identity::Identity& issuer,
                                              std::span<const zu_cap::SignedCapability> chain, std::uint64_t nonce) {
  // Refuses an empty chain as well, which makes the front() below valid.
  if (chain.size() != 1) {
    return zu::unexpected(
        GrantError::amplification("only a single-link root grant can be re-issued under a new root"));
  }
  const zu_cap::Capability& old = chain.front().cap;
  // A single link can still name a parent, for instance when it was cut out of a longer chain.
  // Signing it as a root would drop that tie, so the length check alone is not enough.
  if (old.parent) {
    return zu::unexpected(GrantError::amplification("grant is not a root (it names a parent); cannot re-root"));
  }
  return issue_one(issuer, old.audience, GrantScope{old.abilities, old.resource, old.caveats}, nonce, std::nullopt);
}

}  // namespace zu_iam::policy
