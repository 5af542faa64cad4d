#pragma once
// The policy language: the resource text of the command line, reading and
// writing policy and role documents, and compiling a policy into one root
// grant per scope.
//
// A scope is the statements that share a resource and conditions. Its key is
// "[" + compact resource + "," + compact conditions + "]" (["any",{}] for an
// unconditioned statement on any node); keys compare as bytes, so a node id
// in upper case is a scope apart from the same id in lower case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/expected.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/policy/documents.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_identity/identity.hpp"

namespace zu_iam::policy {

using grant::GrantError;

// "any" (any case) or "*"; "tag:<t>"; "all-of:a,b"; 64 hex digits (kept in
// lower case). Errors are BadResource.
zu::Expected<ResourceMatch, GrantError> parse_resource(std::string_view text);

// A policy document: it must read, carry the version literal and hold at
// least one statement. Nothing else is checked until it is compiled.
zu::Expected<Policy, GrantError> parse_policy(std::string_view text);

// A role document whose name is not blank; its policy is not checked.
zu::Expected<Role, GrantError> parse_role(std::string_view text);

// Pretty JSON, two spaces per level.
std::string policy_to_json(const Policy& policy);
std::string role_to_json(const Role& role);

std::string scope_key(const Statement& statement);

// One root grant per scope, in ascending key order, scope k with nonce
// first_nonce + k. Every scope is built and converted (an empty validity
// window refused) before the first grant is signed, so a failure returns no
// grant.
zu::Expected<std::vector<Minted>, GrantError> compile(std::span<const std::string> universe,
                                                             const zu_identity::Identity& issuer,
                                                             const NodeId& audience, const Policy& policy,
                                                             std::uint64_t first_nonce);

}  // namespace zu_iam::policy
