#include "zu_iam/main/grant_command.hpp"

#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/main/open_catalog.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/policy/language.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::main {

zu::Error decoding_parent_context(const grant::GrantError& error) {
  return zu::Error("decoding --parent: " + error.display());
}

namespace {

// The new grant from the command line's actions, resource and conditions:
// a root grant, or a child of --parent.
zu::Expected<policy::Minted, zu::Error> mint_from_args(const GrantArgs& args, const grant::GrantChecker& checker,
                                                      const zu_identity::Identity& identity,
                                                      const grant::NodeId& audience) {
  auto resource = policy::parse_resource(args.resource);
  if (!resource) return zu::unexpected(display_error(resource.error()));
  const auto policy =
      policy::Policy::single_allow(args.actions, std::move(*resource), conditions_from_args(args.conditions));
  if (!args.parent) {
    auto minted = policy::mint_root(checker.universe, identity, audience, policy, args.nonce);
    if (!minted) return zu::unexpected(display_error(minted.error()));
    return std::move(*minted);
  }
  auto parent = grant::normalize_token(checker, *args.parent);
  if (!parent) return zu::unexpected(decoding_parent_context(parent.error()));
  auto minted = policy::attenuate(checker.universe, identity, parent->first, audience, policy, args.nonce);
  if (!minted) return zu::unexpected(display_error(minted.error()));
  return std::move(*minted);
}

// A root grant from the policy of the catalog role --role; the actions,
// resource and conditions of the command line play no part.
zu::Expected<policy::Minted, zu::Error> mint_from_catalog_role(const Cli& cli, const GrantArgs& args,
                                                              const grant::GrantChecker& checker,
                                                              const zu_identity::Identity& identity,
                                                              const grant::NodeId& audience) {
  auto catalog = open_catalog(cli);
  if (!catalog) return zu::unexpected(std::move(catalog).error());
  auto minted = policy::mint_from_role(checker.universe, identity, audience, catalog->roles(), *args.role, args.nonce);
  if (!minted) return zu::unexpected(display_error(minted.error()));
  return std::move(*minted);
}

// True when the command line asks for a resource or a condition that a
// grant minted from a role would drop, leaving it wider than asked.
bool narrows_the_role(const GrantArgs& args) {
  if (args.conditions != ConditionArgs{}) return true;
  auto resource = policy::parse_resource(args.resource);
  return !resource || !std::holds_alternative<policy::ResourceMatch::Any>(*resource);
}

}  // namespace

zu::Expected<void, zu::Error> grant_command(const Cli& cli, const GrantArgs& args) {
  auto identity = store::load_identity(cli.data_dir);
  if (!identity) return zu::unexpected(std::move(identity).error());
  const auto checker = grant::GrantChecker::standard();
  auto audience = grant::parse_principal(args.to);
  if (!audience) return zu::unexpected(zu::Error(audience.error()).context("parsing --to"));

  if (args.role && args.parent) {
    return zu::unexpected(zu::Error("--role mints a root grant and cannot be combined with --parent"));
  }
  if (args.role && narrows_the_role(args)) {
    return zu::unexpected(
        zu::Error("--role mints the role's own policy; --resource and the condition options cannot narrow it"));
  }
  if (!args.role && args.actions.empty()) {
    return zu::unexpected(zu::Error("provide --action (one or more) or --role"));
  }

  auto minted = args.role ? mint_from_catalog_role(cli, args, checker, *identity, *audience)
                          : mint_from_args(args, checker, *identity, *audience);
  if (!minted) return zu::unexpected(std::move(minted).error());
  const std::string& token = minted->second;
  // A child one link past the depth limit is a token no checker takes:
  // refused now rather than when it is first presented.
  auto view = grant::inspect(checker, token);
  if (!view) return zu::unexpected(display_error(view.error()));
  if (!args.json) return write_stdout(token + "\n");

  zu_json::Value out = zu_json::Value::object();
  out["scope"] = scope_value(*view);
  out["token"] = token;
  return write_stdout(zu_json::to_compact(out) + "\n");
}

}  // namespace zu_iam::main
