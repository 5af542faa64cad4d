/*
 * Reads policies, roles and resource expressions from text and compiles a policy into signed root
 * grants. Parsing yields the document types, to_resource and to_caveats turn them into capability
 * terms, and compile groups statements by scope before it signs one grant for each group. Errors
 * come back as GrantError values, and compile signs nothing until all scopes have passed.
 */
#include "zu_iam/policy/language.hpp"

#include <limits>
#include <map>

#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_iam/grant/actions.hpp"

namespace zu_iam::policy {
namespace {

// Matches "any" in any mix of ASCII case and without a copy; "ANY" fits, "anyone" fails on its
// length.
bool is_any_word(std::string_view text) {
  if (text.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(text[0]) == 'a' && lower(text[1]) == 'n' && lower(text[2]) == 'y';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Checks what the document form leaves open, since a ResourceMatch can also come straight from
// JSON and not through parse_resource.
zu::Expected<zu_cap::Resource, GrantError> ResourceMatch::to_resource() const {
  if (std::holds_alternative<Any>(*this)) return zu_cap::Resource::any();
  if (const auto* node = std::get_if<Node>(this)) {
    auto bytes = zu::hex_decode(zu::trim_unicode(node->id));
    if (!bytes) return zu::unexpected(GrantError::bad_resource("node '" + node->id + "' is not hex"));
    // The copy below fills a 32-byte id, so a shorter or longer value must be turned away first.
    if (bytes->size() != 32) {
      return zu::unexpected(GrantError::bad_resource("node '" + node->id + "' is not 32 bytes"));
    }
    zu_cap::NodeId id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return zu_cap::Resource::node(id);
  }
  if (const auto* tag = std::get_if<Tag>(this)) {
    if (tag->tag.empty()) return zu::unexpected(GrantError::bad_resource("empty tag"));
    return zu_cap::Resource::tag(tag->tag);
  }
  const auto& all = std::get<AllOf>(*this);
  if (all.tags.empty()) return zu::unexpected(GrantError::bad_resource("all_of with no tags"));
  return zu_cap::Resource::all_of(all.tags);
}

// An unset time bound becomes 0, which check_validity_window reads as no end for not_after. The
// other limits stay optional, so an unset one remains distinct from a limit of 0.
zu_cap::Caveats Conditions::to_caveats() const {
  zu_cap::Caveats c;
  c.not_before = not_before.value_or(0);
  c.not_after = not_after.value_or(0);
  c.max_cpu = max_cpu;
  c.max_mem_mb = max_mem_mb;
  c.max_credits = max_credits;
  c.allowed_ports = allowed_ports;
  c.path_prefix = path_prefix;
  return c;
}

Policy Policy::single_allow(std::vector<std::string> actions, ResourceMatch resource, Conditions conditions) {
  Statement s;
  s.effect = Effect::Allow;
  s.actions = std::move(actions);
  s.resource = std::move(resource);
  s.conditions = std::move(conditions);
  Policy p;
  p.statements.push_back(std::move(s));
  return p;
}

// Tries the forms in a fixed order: any or "*", then the two prefixes, then a hex node id. Only
// the word "any" ignores case; the prefixes must be in lower case.
zu::Expected<ResourceMatch, GrantError> parse_resource(std::string_view raw) {
  const std::string_view text = zu::trim_unicode(raw);
  if (is_any_word(text) || text == "*") return ResourceMatch{ResourceMatch::Any{}};
  // A bare "tag:" is accepted here with an empty tag and refused later by to_resource.
  if (text.size() > 3 && text.starts_with("tag:")) {
    return ResourceMatch{ResourceMatch::Tag{std::string(zu::trim_unicode(text.substr(4)))}};
  }
  // Empty pieces are skipped, so "all-of:a, ,b" gives the tags a and b; only a list with nothing
  // left is an error.
  if (text.size() > 6 && text.starts_with("all-of:")) {
    std::vector<std::string> tags;
    std::string_view rest = text.substr(7);
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string_view piece = zu::trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) tags.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (tags.empty()) return zu::unexpected(GrantError::bad_resource("all-of: with no tags"));
    return ResourceMatch{ResourceMatch::AllOf{std::move(tags)}};
  }
  // Hex takes two digits a byte, so an odd length cannot be a node id. Valid hex of the wrong
  // length gets its own message, and 64 digits make the 32 bytes needed.
  if (text.size() % 2 == 0) {
    if (auto bytes = zu::hex_decode(text)) {
      // Kept in lower case, so that one node written in two ways yields equal matches and the same
      // scope_key.
      if (bytes->size() == 32) return ResourceMatch{ResourceMatch::Node{ascii_lower(text)}};
      return zu::unexpected(
          GrantError::bad_resource("resource '" + std::string(text) + "' is not a 32-byte node id"));
    }
  }
  return zu::unexpected(GrantError::bad_resource("resource '" + std::string(text) + "' is not a known form"));
}

// A policy that passes has the supported version and at least one statement. Its actions and
// resources are not looked into until it is compiled.
zu::Expected<Policy, GrantError> parse_policy(std::string_view text) {
  auto policy = Policy::from_json(text);
  if (!policy) {
    return zu::unexpected(GrantError::bad_policy("policy JSON did not parse: " + policy.error().to_string()));
  }
  if (policy->version != kPolicyVersion) {
    return zu::unexpected(GrantError::bad_policy("unsupported policy version '" + policy->version +
                                                 "' (expected '" + std::string(kPolicyVersion) + "')"));
  }
  if (policy->statements.empty()) return zu::unexpected(GrantError::bad_policy("policy has no statements"));
  return std::move(*policy);
}

zu::Expected<Role, GrantError> parse_role(std::string_view text) {
  auto role = Role::from_json(text);
  if (!role) return zu::unexpected(GrantError::bad_policy("role JSON did not parse: " + role.error().to_string()));
  if (zu::trim_unicode(role->name).empty()) return zu::unexpected(GrantError::bad_policy("role has an empty name"));
  return std::move(*role);
}

std::string policy_to_json(const Policy& policy) { return policy.to_json_pretty(); }
std::string role_to_json(const Role& role) { return role.to_json_pretty(); }

// Two statements share a key when their resource and conditions print as the same JSON; effect and
// actions play no part.
std::string scope_key(const Statement& statement) {
  return "[" + statement.resource.to_json() + "," + statement.conditions.to_json() + "]";
}

// Returns one root grant for each distinct scope. Statements with scopes A, B, A give two grants,
// the one for A holding the actions of both its statements. Nonces follow the sorted order of the
// keys, not the order of the statements.
zu::Expected<std::vector<Minted>, GrantError> compile(std::span<const std::string> universe,
                                                             const zu_identity::Identity& issuer,
                                                             const NodeId& audience, const Policy& policy,
                                                             std::uint64_t first_nonce) {
  // A Deny anywhere refuses the whole policy; skipping it would grant more than the policy says.
  for (const auto& s : policy.statements) {
    if (s.effect == Effect::Deny) return zu::unexpected(GrantError::deny_not_expressible());
  }
  struct Group {
    // Points into policy.statements, which stays unchanged for the whole call.
    const Statement* first;
    std::vector<std::string> actions;
  };
  // The JSON writers cannot fail, so keying a scope cannot either.
  std::map<std::string, Group> groups;
  for (const auto& s : policy.statements) {
    // try_emplace leaves an existing group alone, so first remains the earliest statement of its
    // scope and only the actions grow.
    auto [it, inserted] = groups.try_emplace(scope_key(s), Group{&s, {}});
    it->second.actions.insert(it->second.actions.end(), s.actions.begin(), s.actions.end());
  }
  if (groups.empty()) return zu::unexpected(GrantError::bad_policy("policy grants nothing"));

  std::vector<GrantScope> scopes;
  scopes.reserve(groups.size());
  for (auto& [key, group] : groups) {
    auto abilities = grant::expand_actions(universe, group.actions);
    if (!abilities) return zu::unexpected(std::move(abilities).error());
    if (abilities->empty()) {
      return zu::unexpected(GrantError::bad_action("a policy scope expanded to no actions"));
    }
    auto resource = group.first->resource.to_resource();
    if (!resource) return zu::unexpected(std::move(resource).error());
    if (auto window = check_validity_window(group.first->conditions); !window) {
      return zu::unexpected(std::move(window).error());
    }
    scopes.push_back({std::move(*abilities), std::move(*resource), group.first->conditions.to_caveats()});
  }
  // There is at least one scope here, so the subtraction cannot wrap. The last nonce is
  // first_nonce plus the count less one: three scopes starting at the maximum less 2 just fit, and
  // starting one higher is refused.
  if (scopes.size() - 1 > std::numeric_limits<std::uint64_t>::max() - first_nonce) {
    return zu::unexpected(GrantError::bad_policy("nonce range overflows u64"));
  }

  std::vector<Minted> grants;
  grants.reserve(scopes.size());
  std::uint64_t nonce = first_nonce;
  for (auto& scope : scopes) {
    zu_cap::Chain chain;
    // No parent is named, so each chain is a single root link, with a nonce one above the last.
    chain.push_back(zu_cap::SignedCapability::issue(issuer, audience, std::move(scope.abilities),
                                                    std::move(scope.resource), std::move(scope.caveats), nonce++,
                                                    std::nullopt));
    std::string token = zu_cap::encode_chain(chain);
    grants.emplace_back(std::move(chain), std::move(token));
  }
  return grants;
}

}  // namespace zu_iam::policy
