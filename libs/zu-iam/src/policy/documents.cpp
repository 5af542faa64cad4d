/*
 * Turns the policy types into JSON text and back through zu_json. The readers report bad text as a
 * ReadError, and they check form only: rules such as the policy version or a non-empty role name
 * are applied by parse_policy and parse_role on top of them.
 */
#include "zu_iam/policy/documents.hpp"

#include "zu_json/json.hpp"

namespace zu_iam::policy {

std::string effect_to_json(Effect effect) { return zu_json::to_compact(effect); }

zu::Expected<Effect, zu_json::ReadError> effect_from_json(std::string_view text) {
  return zu_json::from_text<Effect>(text);
}

// scope_key builds its grouping key from this compact text, so a change to the output also changes
// which statements are merged.
std::string ResourceMatch::to_json() const { return zu_json::to_compact(*this); }
std::string ResourceMatch::to_json_pretty() const { return zu_json::to_pretty(*this); }
zu::Expected<ResourceMatch, zu_json::ReadError> ResourceMatch::from_json(std::string_view text) {
  return zu_json::from_text<ResourceMatch>(text);
}

// Looks at whether a field is set, not at its value: a not_before of 0 counts as a condition,
// although to_caveats makes the same caveat of it as of an unset one.
bool Conditions::is_empty() const {
  return !not_before && !not_after && !max_cpu && !max_mem_mb && !max_credits && !allowed_ports && !path_prefix;
}
std::string Conditions::to_json() const { return zu_json::to_compact(*this); }
std::string Conditions::to_json_pretty() const { return zu_json::to_pretty(*this); }
zu::Expected<Conditions, zu_json::ReadError> Conditions::from_json(std::string_view text) {
  return zu_json::from_text<Conditions>(text);
}

std::string Statement::to_json_pretty() const { return zu_json::to_pretty(*this); }
zu::Expected<Statement, zu_json::ReadError> Statement::from_json(std::string_view text) {
  return zu_json::from_text<Statement>(text);
}
zu::Expected<std::vector<Statement>, zu_json::ReadError> Statement::read_list(std::string_view text) {
  return zu_json::from_text<std::vector<Statement>>(text);
}

std::string Policy::to_json_pretty() const { return zu_json::to_pretty(*this); }
zu::Expected<Policy, zu_json::ReadError> Policy::from_json(std::string_view text) {
  return zu_json::from_text<Policy>(text);
}

std::string Role::to_json_pretty() const { return zu_json::to_pretty(*this); }
zu::Expected<Role, zu_json::ReadError> Role::from_json(std::string_view text) {
  return zu_json::from_text<Role>(text);
}

}  // namespace zu_iam::policy
