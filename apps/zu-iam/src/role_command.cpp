/*
 * Manages the role catalog: storing, showing and removing roles, attaching them to principals, and
 * reporting effective grants and the audit log. role_command works out the actor once and passes
 * it to the handlers that commit an operation. Those handlers check their input, open the catalog
 * for update, commit and then print; the reading handlers open it without update. Errors travel
 * back as zu::Error, and success text is written after the work is done.
 */
#include "zu_iam/main/role_command.hpp"

#include <optional>

#include "zu/hex.hpp"
#include "zu/overload.hpp"
#include "zu/text.hpp"
#include "zu_iam/catalog/catalog.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/main/open_catalog.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/policy/language.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::main {
namespace {

using catalog::Catalog;
using catalog::CatalogOp;
using catalog::NodeId;

using zu::escape_label;

// Names and actions come from the catalog file, which may have been planted:
// the text listings show control characters in them as escapes.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  // The separator goes before every item but the first, so an empty list gives an empty string and
  // one item gives no separator. The separator itself is not escaped.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += escape_label(items[i]);
  }
  return out;
}

// Unlike joined, this keeps the strings unescaped, so JSON readers get the names as stored.
zu_json::Value string_array(const std::vector<std::string>& items) {
  zu_json::Value out = zu_json::Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

zu::Expected<NodeId, zu::Error> parse_principal_arg(std::string_view text) {
  auto principal = grant::parse_principal(text);
  // The context tells the user that the principal argument is at fault, not the catalog.
  if (!principal) return zu::unexpected(zu::Error(principal.error()).context("parsing principal"));
  return *principal;
}

// The catalog error of a commit, a compaction or effective grants is shown
// by its display alone.
zu::Expected<void, zu::Error> commit(Catalog& catalog, CatalogOp op, const std::optional<NodeId>& actor) {
  // The operation is moved into the catalog, so callers must take any text they print afterwards
  // from their own arguments.
  if (auto done = catalog.commit(std::move(op), actor); !done) return zu::unexpected(display_error(done.error()));
  return {};
}

zu::Expected<void, zu::Error> role_put(const Cli& cli, const RolePutArgs& args, const std::optional<NodeId>& actor) {
  // The policy is read and parsed before the catalog is opened for update, so waiting on standard
  // input does not hold an open catalog and a malformed document never reaches it.
  auto input = read_input(args.policy);
  if (!input) return zu::unexpected(std::move(input).error());
  auto policy = policy::parse_policy(zu::as_text(*input));
  if (!policy) return zu::unexpected(display_error(policy.error()));
  policy::Role role{args.name, args.description, std::move(*policy)};
  auto catalog = open_catalog_for_update(cli);
  if (!catalog) return zu::unexpected(std::move(catalog).error());
  if (auto done = commit(*catalog, CatalogOp::PutRole{std::move(role)}, actor); !done) return done;
  // The version is read after the commit, so it reflects the catalog with this change in it.
  return write_stdout("put role '" + escape_label(args.name) + "' (catalog version " +
                      std::to_string(catalog->version()) + ")\n");
}

zu::Expected<void, zu::Error> role_get(const Cli& cli, const RoleGetArgs& args) {
  auto catalog = open_catalog(cli);
  if (!catalog) return zu::unexpected(std::move(catalog).error());
  // The pointer refers to the role inside the catalog, so the catalog must outlive its use; null
  // means that no role has this name.
  const policy::Role* role = catalog->role(args.name);
  if (role == nullptr) return zu::unexpected(no_such_role_error(args.name));
  return write_stdout(policy::role_to_json(*role) + "\n");
}

zu::Expected<void, zu::Error> role_list(const Cli& cli, const RoleListArgs& args) {
  auto catalog = open_catalog(cli);
  if (!catalog) return zu::unexpected(std::move(catalog).error());
  const auto roles = catalog->role_names();
  const auto policies = catalog->policy_names();
  // The JSON form has both keys even when a list is empty, while the text form drops the policies
  // heading when there are none.
  if (args.json) {
    zu_json::Value out = zu_json::Value::object();
    out["policies"] = string_array(policies);
    out["roles"] = string_array(roles);
    return write_stdout(zu_json::to_compact(out) + "\n");
  }
  std::string out = "roles:\n";
  for (const auto& name : roles) out += "  " + escape_label(name) + "\n";
  if (!policies.empty()) {
    out += "policies:\n";
    for (const auto& name : policies) out += "  " + escape_label(name) + "\n";
  }
  return write_stdout(out);
}

// Whether removing an unknown role is an error is left to the commit; nothing is checked here
// beforehand.
zu::Expected<void, zu::Error> role_rm(const Cli& cli, const RoleRmArgs& args, const std::optional<NodeId>& actor) {
  auto catalog = open_catalog_for_update(cli);
  if (!catalog) return zu::unexpected(std::move(catalog).error());
  if (auto done = commit(*catalog, CatalogOp::RemoveRole{args.name}, actor); !done) return done;
  return write_stdout("removed role '" + escape_label(args.name) + "'\n");
}

// Serves both attach and detach, which take the same arguments; the flag picks the operation and
// the wording of the message.
zu::Expected<void, zu::Error> role_attach(const Cli& cli, const RoleAttachArgs& args, bool attach,
                                          const std::optional<NodeId>& actor) {
  // A principal that does not parse ends the command before the catalog is opened.
  auto principal = parse_principal_arg(args.principal);
  if (!principal) return zu::unexpected(std::move(principal).error());
  auto catalog = open_catalog_for_update(cli);
  if (!catalog) return zu::unexpected(std::move(catalog).error());
  // Both branches are wrapped in CatalogOp because the conditional operator needs a common type,
  // and the two operations are different structs.
  CatalogOp op = attach ? CatalogOp{CatalogOp::AttachRole{*principal, args.role}}
                        : CatalogOp{CatalogOp::DetachRole{*principal, args.role}};
  if (auto done = commit(*catalog, std::move(op), actor); !done) return done;
  // Prints the parsed key in hex rather than the argument as typed, so the message shows which
  // principal the operation used.
  const std::string who = zu::hex_encode(*principal);
  if (attach) return write_stdout("attached role '" + escape_label(args.role) + "' to " + who + "\n");
  return write_stdout("detached role '" + escape_label(args.role) + "' from " + who + "\n");
}

zu::Expected<void, zu::Error> role_effective_grants(const Cli& cli, const EffectiveGrantsArgs& args) {
  auto principal = parse_principal_arg(args.principal);
  if (!principal) return zu::unexpected(std::move(principal).error());
  auto catalog = open_catalog(cli);
  if (!catalog) return zu::unexpected(std::move(catalog).error());
  auto grants = catalog->effective_grants(*principal);
  if (!grants) return zu::unexpected(display_error(grants.error()));
  if (args.json) return write_stdout(catalog::EffectiveGrant::to_json_pretty(*grants) + "\n");
  // The text form says so when there is nothing to list; the JSON branch above has already
  // returned with the serialised list.
  if (grants->empty()) return write_stdout("(no effective grants)\n");
  std::string out;
  for (const auto& grant : *grants) {
    // One line per grant, naming the roles it came from so that a permission can be traced back to
    // its attachment.
    out += "abilities: " + joined(grant.abilities, ", ") + "  resource: " + resource_diagnostic(grant.resource) +
           "  from-roles: " + joined(grant.from_roles, ", ") + "\n";
  }
  return write_stdout(out);
}

zu::Expected<void, zu::Error> role_audit(const Cli& cli, const AuditArgs& args) {
  auto catalog = open_catalog(cli);
  if (!catalog) return zu::unexpected(std::move(catalog).error());
  const auto entries = catalog->audit_since(args.since);
  if (args.json) return write_stdout(catalog::AuditEntry::to_json_pretty(entries) + "\n");
  std::string out;
  for (const auto& entry : entries) {
    // An entry committed without an actor shows "-", which is what happens when role_command could
    // not load an identity.
    out += "v" + std::to_string(entry.version) + "  " + entry.action + "  " + escape_label(entry.target) +
           "  actor=" + entry.actor.value_or("-") + "\n";
  }
  // No entries means no text output at all and still success; with --json the serialised list is
  // written even then.
  if (out.empty()) return {};
  return write_stdout(out);
}

zu::Expected<void, zu::Error> role_compact(const Cli& cli) {
  auto catalog = open_catalog_for_update(cli);
  if (!catalog) return zu::unexpected(std::move(catalog).error());
  // Compaction goes straight to the catalog rather than through commit, so no actor is passed for
  // it.
  if (auto done = catalog->compact(); !done) return zu::unexpected(display_error(done.error()));
  // The log is counted after compaction, so the number is what remains and not what was removed.
  return write_stdout("compacted catalog op-log to " + std::to_string(catalog->log().entries.size()) + " ops\n");
}

}  // namespace

// The name goes in as given; error_report escapes control characters when the message is printed.
zu::Error no_such_role_error(std::string_view name) { return zu::Error("no such role '" + std::string(name) + "'"); }

// Writes a resource in a compact constructor-like form for the text listing. Any has no operand,
// Node and Tag have one quoted string, and AllOf has a bracketed list: two tags come out quoted,
// separated by ", " and enclosed in "AllOf([" and "])".
std::string resource_diagnostic(const policy::ResourceMatch& resource) {
  if (std::holds_alternative<policy::ResourceMatch::Any>(resource)) return "Any";
  if (const auto* node = std::get_if<policy::ResourceMatch::Node>(&resource)) {
    return "Node(" + zu::debug_quote(node->id) + ")";
  }
  if (const auto* tag = std::get_if<policy::ResourceMatch::Tag>(&resource)) {
    return "Tag(" + zu::debug_quote(tag->tag) + ")";
  }
  std::string out = "AllOf([";
  // Reached once the other three kinds are ruled out. std::get throws if the variant holds
  // something else, so a new kind of resource needs its own branch above.
  const auto& tags = std::get<policy::ResourceMatch::AllOf>(resource).tags;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += zu::debug_quote(tags[i]);
  }
  return out + "])";
}

zu::Expected<void, zu::Error> role_command(const Cli& cli, const RoleCommands& command) {
  // Writes are attributed to this node when its key loads; a key that cannot
  // be loaded or made only leaves them without an actor.
  std::optional<NodeId> actor;
  // Loaded before the command is chosen, so reading commands go through this step too, although
  // they do not use the actor.
  if (auto identity = store::load_identity(cli.data_dir)) actor = identity->public_key();

  // RoleAttach and RoleDetach are distinct types leading to the same handler, and the literal true
  // or false is what tells them apart there.
  return std::visit(zu::Overload{
                        [&](const RolePutArgs& a) { return role_put(cli, a, actor); },
                        [&](const RoleGetArgs& a) { return role_get(cli, a); },
                        [&](const RoleListArgs& a) { return role_list(cli, a); },
                        [&](const RoleRmArgs& a) { return role_rm(cli, a, actor); },
                        [&](const RoleAttach& a) { return role_attach(cli, a, true, actor); },
                        [&](const RoleDetach& a) { return role_attach(cli, a, false, actor); },
                        [&](const EffectiveGrantsArgs& a) { return role_effective_grants(cli, a); },
                        [&](const AuditArgs& a) { return role_audit(cli, a); },
                        [&](const RoleCompact&) { return role_compact(cli); },
                    },
                    command.args);
}

}  // namespace zu_iam::main
