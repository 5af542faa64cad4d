#pragma once
// Policy and role documents as JSON: the file `policy validate` reads, what
// `policy new` prints, the roles and policies inside the catalog's log and
// `role get`'s output. What the members mean is the policy language's.
//
//   Policy     {"version": "zu-iam-policy-v1", "statements": [...]}   version defaults to the literal
//   Statement  {"sid"?, "effect": "Allow"|"Deny", "actions": [...], "resource": ..., "conditions"?}
//   Resource   "any" | {"node": "<hex>"} | {"tag": "t"} | {"all_of": ["a", "b"]}
//   Conditions {"not_before"?, "not_after"?, "max_cpu"?, "max_mem_mb"?, "max_credits"?,
//               "allowed_ports"?, "path_prefix"?}                      "{}" when empty
//   Role       {"name", "description"?, "policy"}
//
// Files and outputs are pretty; the compact ResourceMatch and Conditions are
// the two halves of a grant's scope key, so their bytes matter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/expected.hpp"
#include "zu_cap/capability.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_json/form.hpp"

namespace zu_iam::policy {

inline constexpr std::string_view kPolicyVersion = "zu-iam-policy-v1";

enum class Effect : std::uint8_t { Allow, Deny };
constexpr auto json_form(zu_json::Tag<Effect>) { return zu_json::unit_enum<Effect>("Effect", "Allow", "Deny"); }

// "\"Allow\"" / "\"Deny\"".
std::string effect_to_json(Effect effect);
zu::Expected<Effect, zu_json::ReadError> effect_from_json(std::string_view text);

namespace resource_match {
struct Any {
  friend bool operator==(const Any&, const Any&) = default;
};
struct Node {
  std::string id;  // hexadecimal node id; checked when the policy is converted, not here
  friend bool operator==(const Node&, const Node&) = default;
};
struct Tag {
  std::string tag;
  friend bool operator==(const Tag&, const Tag&) = default;
};
struct AllOf {
  std::vector<std::string> tags;
  friend bool operator==(const AllOf&, const AllOf&) = default;
};
}  // namespace resource_match

struct ResourceMatch : std::variant<resource_match::Any, resource_match::Node, resource_match::Tag,
                                    resource_match::AllOf> {
  using Any = resource_match::Any;
  using Node = resource_match::Node;
  using Tag = resource_match::Tag;
  using AllOf = resource_match::AllOf;
  using variant::variant;

  // The capability resource; refuses a node id that is not 32 bytes of hex,
  // an empty tag and an empty all_of (kind BadResource).
  zu::Expected<zu_cap::Resource, grant::GrantError> to_resource() const;

  std::string to_json() const;
  std::string to_json_pretty() const;
  static zu::Expected<ResourceMatch, zu_json::ReadError> from_json(std::string_view text);
};
constexpr auto json_form(zu_json::Tag<ResourceMatch>) {
  using namespace resource_match;
  return zu_json::tagged_enum<ResourceMatch>(
      "ResourceMatch", zu_json::unit_variant<Any>("any"), zu_json::newtype_variant("node", &Node::id),
      zu_json::newtype_variant("tag", &Tag::tag), zu_json::newtype_variant("all_of", &AllOf::tags));
}

struct Conditions {
  std::optional<std::uint64_t> not_before;
  std::optional<std::uint64_t> not_after;
  std::optional<std::uint32_t> max_cpu;
  std::optional<std::uint32_t> max_mem_mb;
  std::optional<std::uint64_t> max_credits;
  std::optional<std::vector<std::uint16_t>> allowed_ports;
  std::optional<std::string> path_prefix;

  // No member present.
  bool is_empty() const;
  // Absent time bounds become 0 (no bound); the rest is copied.
  zu_cap::Caveats to_caveats() const;
  std::string to_json() const;
  std::string to_json_pretty() const;
  static zu::Expected<Conditions, zu_json::ReadError> from_json(std::string_view text);

  friend bool operator==(const Conditions&, const Conditions&) = default;
};
constexpr auto json_form(zu_json::Tag<Conditions>) {
  using C = Conditions;
  return zu_json::record<C>("Conditions",
                            zu_json::field("not_before", &C::not_before).with_default().omit_if_absent(),
                            zu_json::field("not_after", &C::not_after).with_default().omit_if_absent(),
                            zu_json::field("max_cpu", &C::max_cpu).with_default().omit_if_absent(),
                            zu_json::field("max_mem_mb", &C::max_mem_mb).with_default().omit_if_absent(),
                            zu_json::field("max_credits", &C::max_credits).with_default().omit_if_absent(),
                            zu_json::field("allowed_ports", &C::allowed_ports).with_default().omit_if_absent(),
                            zu_json::field("path_prefix", &C::path_prefix).with_default().omit_if_absent());
}

struct Statement {
  std::optional<std::string> sid;
  Effect effect = Effect::Allow;
  std::vector<std::string> actions;
  ResourceMatch resource;
  Conditions conditions;  // written only when not empty

  std::string to_json_pretty() const;
  static zu::Expected<Statement, zu_json::ReadError> from_json(std::string_view text);
  // A JSON array of statements.
  static zu::Expected<std::vector<Statement>, zu_json::ReadError> read_list(std::string_view text);

  friend bool operator==(const Statement&, const Statement&) = default;
};
inline bool conditions_are_empty(const Conditions& c) { return c.is_empty(); }
constexpr auto json_form(zu_json::Tag<Statement>) {
  using S = Statement;
  return zu_json::record<S>("Statement", zu_json::field("sid", &S::sid).with_default().omit_if_absent(),
                            zu_json::field("effect", &S::effect).with_default(), zu_json::field("actions", &S::actions),
                            zu_json::field("resource", &S::resource),
                            zu_json::field("conditions", &S::conditions).with_default().omit_if(&conditions_are_empty));
}

struct Policy {
  std::string version{kPolicyVersion};
  std::vector<Statement> statements;

  // The version literal and one Allow statement without sid.
  static Policy single_allow(std::vector<std::string> actions, ResourceMatch resource, Conditions conditions);

  std::string to_json_pretty() const;
  static zu::Expected<Policy, zu_json::ReadError> from_json(std::string_view text);

  friend bool operator==(const Policy&, const Policy&) = default;
};
constexpr auto json_form(zu_json::Tag<Policy>) {
  return zu_json::record<Policy>("Policy", zu_json::field("version", &Policy::version).with_default(),
                                 zu_json::field("statements", &Policy::statements));
}

struct Role {
  std::string name;
  std::optional<std::string> description;
  Policy policy;

  std::string to_json_pretty() const;
  static zu::Expected<Role, zu_json::ReadError> from_json(std::string_view text);

  friend bool operator==(const Role&, const Role&) = default;
};
constexpr auto json_form(zu_json::Tag<Role>) {
  return zu_json::record<Role>("Role", zu_json::field("name", &Role::name),
                               zu_json::field("description", &Role::description).with_default().omit_if_absent(),
                               zu_json::field("policy", &Role::policy));
}

}  // namespace zu_iam::policy
