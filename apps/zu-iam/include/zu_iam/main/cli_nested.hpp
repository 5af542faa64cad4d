/*
 * Describes two-level commands as data: a group's form points cli::subcommands at its variant, the
 * parse fills one alternative through that alternative's own form, and a handler then visits the
 * variant. Adding a subcommand takes a record, its form and a place in the variant; that place
 * also sets its position in help. Leaf records hold text and numbers as typed, and the few checks
 * stated here are required and non_empty, so ids, keys and names still need checking by the
 * handler. Defaulted equality runs through all levels, so whole parse results can be compared.
 */
#pragma once
// Commands with subcommands: policy, role, wallet, root, device and name
// (secret, attest and account are in cli_vault.hpp). Each holds the chosen
// subcommand's argument record in a variant, in the order help lists them,
// and each record declares its command-line form beside it (zu_cli/form.hpp).
//
// A subcommand that shares its argument record with another (attach and
// detach, approve and revoke, init and recover, rotate and rm), or that has
// none (compact, ls), is a type of its own over it, so that every subcommand
// is one alternative and a handler tells them apart by type alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zu_iam/main/cli_args.hpp"

namespace zu_iam::main {

// ---- policy -----------------------------------------------------------------

struct PolicyNewArgs {
  // Marked required in the form, because a list would otherwise accept being empty and no role can
  // stand in for it here as it can in grant.
  std::vector<std::string> actions;
  std::string resource;
  // The same set that grant embeds, so a condition added to ConditionArgs appears in both commands
  // and has to be handled in both.
  ConditionArgs conditions;
  bool operator==(const PolicyNewArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<PolicyNewArgs>) {
  using A = PolicyNewArgs;
  return cli::command<A>("new", "Build a single-statement Allow policy document from flags and print it as JSON",
                         cli::option("actions", &A::actions, "action").required(),
                         cli::option("resource", &A::resource, "resource").default_to("*"),
                         cli::embed(&A::conditions));
}

struct PolicyValidateArgs {
  // Unset means standard input, so a handler must not treat a missing path as an error.
  std::optional<std::filesystem::path> file;
  bool operator==(const PolicyValidateArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<PolicyValidateArgs>) {
  return cli::command<PolicyValidateArgs>(
      "validate", "Validate a policy document (from a file or stdin) and report what it grants",
      cli::positional("file", &PolicyValidateArgs::file, "Path to a policy JSON file. Reads stdin if omitted"));
}

struct PolicyInspectArgs {
  // Only decoded, so the scope printed for it proves nothing about who issued the token or whether
  // it still holds; that is what verify is for.
  std::string token;
  bool json = false;
  bool operator==(const PolicyInspectArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<PolicyInspectArgs>) {
  using A = PolicyInspectArgs;
  return cli::command<A>("inspect",
                         "Inspect a grant token: decode it and print its scope (does not verify against a node)",
                         cli::positional("token", &A::token, "The grant token (hex capability chain)"),
                         cli::flag("json", &A::json, "json", cli_help::kJson));
}

struct PolicyCommands {
  // A default-constructed value holds the first alternative, here a PolicyNewArgs with no actions.
  // Moving the alternatives changes that as well as the help order.
  std::variant<PolicyNewArgs, PolicyValidateArgs, PolicyInspectArgs> args;
  bool operator==(const PolicyCommands&) const = default;
};
constexpr auto cli_form(cli::Tag<PolicyCommands>) {
  // The member pointer leads to the variant, and the names and help of the subcommands come from
  // the forms of its alternatives, so nothing about them is repeated here.
  return cli::command<PolicyCommands>("policy", "Author, validate, or inspect policy documents and grant tokens",
                                      cli::subcommands(&PolicyCommands::args));
}

// ---- role -------------------------------------------------------------------

struct RolePutArgs {
  std::string name;
  // Unset reads standard input. The form refuses an empty path, so `--policy ""`, for instance
  // from an unset shell variable, is neither opened as a file nor taken for standard input.
  std::optional<std::filesystem::path> policy;
  std::optional<std::string> description;
  bool operator==(const RolePutArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RolePutArgs>) {
  using A = RolePutArgs;
  return cli::command<A>(
      "put", "Create or replace a role from a policy file (or stdin) under a name",
      cli::positional("name", &A::name, "Role name"),
      cli::option("policy", &A::policy, "policy", "Policy JSON file. Reads stdin if omitted").non_empty(),
      cli::option("description", &A::description, "description", "Optional description"));
}

// Holds the same single name as RoleRmArgs, but the two stay separate types so that reading a role
// and removing it are different alternatives of the variant.
struct RoleGetArgs {
  std::string name;
  bool operator==(const RoleGetArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RoleGetArgs>) {
  return cli::command<RoleGetArgs>("get", "Print a role as JSON", cli::positional("name", &RoleGetArgs::name));
}

struct RoleListArgs {
  bool json = false;
  bool operator==(const RoleListArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RoleListArgs>) {
  return cli::command<RoleListArgs>("list", "List role (and policy) names in the catalog",
                                    cli::flag("json", &RoleListArgs::json, "json", cli_help::kJson));
}

struct RoleRmArgs {
  std::string name;
  bool operator==(const RoleRmArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RoleRmArgs>) {
  return cli::command<RoleRmArgs>("rm", "Remove a role", cli::positional("name", &RoleRmArgs::name));
}

// Both values are positional strings, so their order carries the meaning: principal first, then
// role. The types cannot catch a swap; only a check that the principal is 64 hex digits can.
struct RoleAttachArgs {
  std::string principal;
  std::string role;
  bool operator==(const RoleAttachArgs&) const = default;
};
// An arg_set without a command name, since attach and detach each supply their own around it.
constexpr auto cli_form(cli::Tag<RoleAttachArgs>) {
  return cli::arg_set<RoleAttachArgs>(
      cli::positional("principal", &RoleAttachArgs::principal, "Principal (64-hex node id)"),
      cli::positional("role", &RoleAttachArgs::role, "Role name"));
}
// Adds no members, so the inherited comparison covers all of it. As an aggregate with a base it
// can be built as RoleAttach{{principal, role}}.
struct RoleAttach : RoleAttachArgs {};
constexpr auto cli_form(cli::Tag<RoleAttach>) {
  // This embed takes no member pointer: the arguments go into the base part of the record, not
  // into a member.
  return cli::command<RoleAttach>("attach", "Attach a role to a principal", cli::embed<RoleAttachArgs>());
}
// Differs from RoleAttach in type alone. A handler overload that takes RoleAttachArgs would accept
// both and lose which one was asked for, so handlers should name the derived types.
struct RoleDetach : RoleAttachArgs {};
constexpr auto cli_form(cli::Tag<RoleDetach>) {
  return cli::command<RoleDetach>("detach", "Detach a role from a principal", cli::embed<RoleAttachArgs>());
}

struct EffectiveGrantsArgs {
  std::string principal;
  bool json = false;
  bool operator==(const EffectiveGrantsArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<EffectiveGrantsArgs>) {
  using A = EffectiveGrantsArgs;
  return cli::command<A>("effective-grants", "Show the effective grants the catalog would mint for a principal",
                         cli::positional("principal", &A::principal, "Principal (64-hex node id)"),
                         cli::flag("json", &A::json, "json", cli_help::kJson));
}

struct AuditArgs {
  // An exclusive bound: `--since 5` leaves out the entry at version 5. The last version already
  // seen can therefore be passed back to continue from there.
  std::uint64_t since = 0;
  bool json = false;
  bool operator==(const AuditArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<AuditArgs>) {
  return cli::command<AuditArgs>(
      "audit", "Print the catalog audit trail",
      cli::option("since", &AuditArgs::since, "since", "Only entries after this version").default_to("0"),
      cli::flag("json", &AuditArgs::json, "json", cli_help::kJson));
}

// Carries no data; being the chosen alternative is all it says, and two of them always compare
// equal.
struct RoleCompact {
  bool operator==(const RoleCompact&) const = default;
};
constexpr auto cli_form(cli::Tag<RoleCompact>) {
  return cli::command<RoleCompact>("compact",
                                   "Compact the durable catalog op-log (snapshot current state, discard history)");
}

struct RoleCommands {
  // No type may appear twice here, or std::get and std::holds_alternative by type would not
  // compile. That is why attach and detach are two types and not RoleAttachArgs listed twice.
  std::variant<RolePutArgs, RoleGetArgs, RoleListArgs, RoleRmArgs, RoleAttach, RoleDetach, EffectiveGrantsArgs,
               AuditArgs, RoleCompact>
      args;
  bool operator==(const RoleCommands&) const = default;
};
constexpr auto cli_form(cli::Tag<RoleCommands>) {
  return cli::command<RoleCommands>("role", "Manage the durable role/policy catalog",
                                    cli::subcommands(&RoleCommands::args));
}

// ---- wallet -----------------------------------------------------------------

struct WalletAddArgs {
  std::string alias;
  // Given beside the token and not taken from it, so nothing at this level ensures that the
  // token's scope covers this node.
  std::string node_id;
  // The optional positional comes last: if it stood before a required one, a shorter command line
  // could not show which was left out. Unset means the token is read from standard input.
  std::optional<std::string> token;
  // `--org a --org b` gives {a, b} in that order; the list is empty when the option is not used.
  std::vector<std::string> orgs;
  std::vector<std::string> workspaces;
  bool operator==(const WalletAddArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<WalletAddArgs>) {
  using A = WalletAddArgs;
  return cli::command<A>(
      "add", "Store a grant token under a label",
      cli::positional("alias", &A::alias, "Alias to store the capability under"),
      cli::positional("node_id", &A::node_id, "The target node id (64 hex) this capability acts on"),
      cli::positional("token", &A::token, "The capability token (hex). Reads stdin if omitted"),
      cli::option("orgs", &A::orgs, "org", "Enrol into an organization (repeatable) — for `--on org=<x>`"),
      cli::option("workspaces", &A::workspaces, "workspace",
                  "Put into a named workspace (repeatable) — for `--on workspace=<x>`"));
}

// Looks like RoleListArgs but cannot be shared with it, because a form belongs to a type and the
// two commands have different help.
struct WalletListArgs {
  bool json = false;
  bool operator==(const WalletListArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<WalletListArgs>) {
  return cli::command<WalletListArgs>("list", "List stored grant labels",
                                      cli::flag("json", &WalletListArgs::json, "json", cli_help::kJson));
}

struct WalletShowArgs {
  std::string alias;
  bool json = false;
  bool operator==(const WalletShowArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<WalletShowArgs>) {
  return cli::command<WalletShowArgs>("show", "Show a stored grant: its token and decoded scope",
                                      cli::positional("alias", &WalletShowArgs::alias, "Alias to show"),
                                      cli::flag("json", &WalletShowArgs::json, "json", cli_help::kJson));
}

// Takes the alias only, the same one wallet add stored the token under.
struct WalletRmArgs {
  std::string alias;
  bool operator==(const WalletRmArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<WalletRmArgs>) {
  return cli::command<WalletRmArgs>("rm", "Remove a stored grant by label",
                                    cli::positional("alias", &WalletRmArgs::alias, "Alias to remove"));
}

struct WalletCommands {
  std::variant<WalletAddArgs, WalletListArgs, WalletShowArgs, WalletRmArgs> args;
  bool operator==(const WalletCommands&) const = default;
};
constexpr auto cli_form(cli::Tag<WalletCommands>) {
  return cli::command<WalletCommands>("wallet", "Store and manage held grant tokens",
                                      cli::subcommands(&WalletCommands::args));
}

// ---- root -------------------------------------------------------------------

namespace cli_help {
// Reopens the namespace of shared help texts for the two commands that describe the key the same
// way, add and retire.
inline constexpr const char* kRootKey = "Root node id (64-hex)";
}  // namespace cli_help

// Adding a key that is already configured replaces its entry, so the label and window given here
// are the new ones and are not merged with the old.
struct RootAddArgs {
  std::string key;
  std::optional<std::string> label;
  // Delay before the key is accepted, counted from now.
  std::uint64_t valid_in = 0;
  // Counted from the start of the window, not from now: with valid_in 60 and valid_for 3600 the
  // key retires 3660 seconds from now. This differs from ConditionArgs, where both times count
  // from now. Since 0 means no end, a window of zero length cannot be expressed.
  std::uint64_t valid_for = 0;
  bool operator==(const RootAddArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RootAddArgs>) {
  using A = RootAddArgs;
  return cli::command<A>(
      "add", "Add (or replace) an accepted root key with an optional validity window",
      cli::positional("key", &A::key, cli_help::kRootKey), cli::option("label", &A::label, "label", "Optional label"),
      cli::option("valid_in", &A::valid_in, "valid-in",
                  "Accepted starting this many seconds from now (0 = immediately)")
          .default_to("0"),
      cli::option("valid_for", &A::valid_for, "valid-for",
                  "Accepted for this many seconds from the start (0 = never retires)")
          .default_to("0"));
}

struct RootListArgs {
  bool json = false;
  bool operator==(const RootListArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RootListArgs>) {
  return cli::command<RootListArgs>("list", "List configured roots (and whether each is accepted now)",
                                    cli::flag("json", &RootListArgs::json, "json", cli_help::kJson));
}

struct RootRetireArgs {
  std::string key;
  // Here 0 means at once, the opposite of valid_for, where 0 means never. A later time leaves an
  // overlap in which the old and the new root are both accepted.
  std::uint64_t in_secs = 0;
  bool operator==(const RootRetireArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RootRetireArgs>) {
  using A = RootRetireArgs;
  return cli::command<A>(
      "retire", "Retire a root at a given time (sets its not_after; overlap-safe)",
      cli::positional("key", &A::key, cli_help::kRootKey),
      cli::option("in_secs", &A::in_secs, "in-secs", "Retire this many seconds from now (0 = now)").default_to("0"));
}

// Drops the entry outright with no time to give, where retire keeps it and sets an end; use retire
// when holders of old grants need time to move over.
struct RootRmArgs {
  std::string key;
  bool operator==(const RootRmArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RootRmArgs>) {
  return cli::command<RootRmArgs>("rm", "Hard-remove a root", cli::positional("key", &RootRmArgs::key));
}

struct RootReissueArgs {
  // Must be a chain of one link, that is, a root grant that was never delegated further. The form
  // takes any text, so the handler has to refuse longer chains.
  std::string token;
  // Names the new grant, which has this node as its issuer. Nonces are unique per issuer, so it
  // has to be unused among this node's own grants, whatever number the old one carried.
  std::uint64_t nonce = 0;
  bool json = false;
  bool operator==(const RootReissueArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RootReissueArgs>) {
  using A = RootReissueArgs;
  return cli::command<A>(
      "reissue", "Re-issue a single-link root grant under this node's key (root-rotation migration)",
      cli::positional("token", &A::token, "The single-link root grant token to migrate under this node's key"),
      cli::option("nonce", &A::nonce, "nonce", "Nonce for the re-issued grant"),
      cli::flag("json", &A::json, "json", "Emit JSON instead of just the token"));
}

struct RootCommands {
  // In this group the order also puts add first, so a default-constructed RootCommands holds a
  // RootAddArgs with an empty key.
  std::variant<RootAddArgs, RootListArgs, RootRetireArgs, RootRmArgs, RootReissueArgs> args;
  bool operator==(const RootCommands&) const = default;
};
constexpr auto cli_form(cli::Tag<RootCommands>) {
  return cli::command<RootCommands>("root", "Manage and rotate accepted root keys",
                                    cli::subcommands(&RootCommands::args));
}

// ---- device -----------------------------------------------------------------

struct DeviceClaimArgs {
  std::string device_id;
  // For a P-256 key 04||x||y is 1 + 32 + 32 = 65 bytes, which is 87 base64url characters without
  // padding. The form refuses only an empty value; length and encoding are not checked here. The
  // option is typed as --pub.
  std::string pub_b64;
  // Unset means this machine's node id. When claiming for a device that runs elsewhere it must be
  // given, or grants made for the device would be bound to this machine.
  std::optional<std::string> node_id;
  bool operator==(const DeviceClaimArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<DeviceClaimArgs>) {
  using A = DeviceClaimArgs;
  return cli::command<A>(
      "claim", "TOFU first claim: become the admin device if no admin exists yet (binds this node id)",
      // Empty ones would take the one admin place for a device nothing names.
      cli::positional("device_id", &A::device_id, "The device id to claim as admin").non_empty(),
      cli::option("pub_b64", &A::pub_b64, "pub",
                  "The device's compact ECDSA pub (base64url of 04||x||y) used to authenticate it")
          .non_empty(),
      cli::option("node_id", &A::node_id, "node-id",
                  "The device's ZU NodeId (64-hex) — the cap principal a minted grant binds to. Defaults to this "
                  "machine's node id"));
}

// Takes the same identifying values as claim, but the outcome is a pending entry that waits for an
// admin, where claim works only while there is no admin.
struct DeviceRequestArgs {
  std::string device_id;
  std::string pub_b64;
  std::optional<std::string> node_id;
  // Has an empty default, so it is a plain string and a missing label looks the same as an empty
  // one.
  std::string label;
  bool operator==(const DeviceRequestArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<DeviceRequestArgs>) {
  using A = DeviceRequestArgs;
  return cli::command<A>(
      "request", "Request enrollment as a pending device (an admin approves it)",
      cli::positional("device_id", &A::device_id, "The device id requesting enrollment").non_empty(),
      cli::option("pub_b64", &A::pub_b64, "pub", "The device's compact ECDSA pub (base64url of 04||x||y)").non_empty(),
      cli::option("node_id", &A::node_id, "node-id",
                  "The device's ZU NodeId (64-hex). Defaults to this machine's node id"),
      cli::option("label", &A::label, "label", "A human label for the device").default_to(""));
}

struct DeviceListArgs {
  bool json = false;
  bool operator==(const DeviceListArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<DeviceListArgs>) {
  return cli::command<DeviceListArgs>("list", "List enrolled/pending devices",
                                      cli::flag("json", &DeviceListArgs::json, "json", cli_help::kJson));
}

// The id is the one given at claim or request; the key and node id are not asked for again, so the
// registry entry has to supply them.
struct DeviceIdArgs {
  std::string device_id;
  bool operator==(const DeviceIdArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<DeviceIdArgs>) {
  return cli::arg_set<DeviceIdArgs>(cli::positional("device_id", &DeviceIdArgs::device_id, "The device id"));
}
// Approval leads straight to admin, so a device approved this way can go on to approve and revoke
// others.
struct DeviceApprove : DeviceIdArgs {};
constexpr auto cli_form(cli::Tag<DeviceApprove>) {
  return cli::command<DeviceApprove>("approve", "Approve a pending device, promoting it to admin",
                                     cli::embed<DeviceIdArgs>());
}
// Carries the same id as DeviceApprove with the opposite effect, so the type is the only thing
// that keeps them apart. The refusal to remove the last admin depends on the registry's state and
// cannot be decided while parsing.
struct DeviceRevoke : DeviceIdArgs {};
constexpr auto cli_form(cli::Tag<DeviceRevoke>) {
  return cli::command<DeviceRevoke>("revoke", "Revoke (remove) a device. The last admin cannot be revoked",
                                    cli::embed<DeviceIdArgs>());
}

struct DeviceCommands {
  // Approve and revoke are listed as their derived types; DeviceIdArgs itself is not an
  // alternative and cannot be asked for by type.
  std::variant<DeviceClaimArgs, DeviceRequestArgs, DeviceListArgs, DeviceApprove, DeviceRevoke> args;
  bool operator==(const DeviceCommands&) const = default;
};
constexpr auto cli_form(cli::Tag<DeviceCommands>) {
  return cli::command<DeviceCommands>(
      "device", "Enroll and manage this operator's devices (the P-256<->NodeId device registry)",
      cli::subcommands(&DeviceCommands::args));
}

// ---- name -------------------------------------------------------------------

struct NameBindArgs {
  // The allowed characters and the 63-byte limit are stated only in the help text, so the form
  // lets `Camera_1` through to the handler.
  std::string name;
  // A node id, whereas Cli::node, which has the same name, is the base URL of a node's HTTP API.
  std::string node;
  // In days, while the other durations of these commands are in seconds; 365 days are 31,536,000
  // seconds. The initializer and the form's default_to both say 365 and have to be changed
  // together. As with --expires-in, 0 means no expiry.
  std::uint64_t days = 365;
  bool operator==(const NameBindArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<NameBindArgs>) {
  using A = NameBindArgs;
  return cli::command<A>(
      "bind",
      "Bind a name to a node id, signed by this identity (a name others resolve iff they trust you as a root). "
      "Re-binding the same name supersedes the old binding",
      cli::positional("name", &A::name, "The human name: lowercase `[a-z0-9-]`, up to 63 bytes, e.g. `camera-1`"),
      // Its own positional: the global --node keeps its place in Cli.
      cli::positional("node", &A::node, "The node id (64-hex) the name points to"),
      cli::option("days", &A::days, "days",
                  "Lease length in days; `0` = no expiry. A finite lease keeps a stale name from outliving its node")
          .default_to("365"));
}

// Only the name is given: which node it leads to depends on the bindings held and the roots
// accepted here, so two machines can get different answers.
struct NameResolveArgs {
  std::string name;
  bool operator==(const NameResolveArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<NameResolveArgs>) {
  return cli::command<NameResolveArgs>(
      "resolve", "Resolve a name to a node id using held bindings + your accepted roots (and your own key)",
      cli::positional("name", &NameResolveArgs::name, "The name to resolve"));
}

// Empty like RoleCompact. This listing is typed as `ls`, not `list`, and offers no --json.
struct NameLs {
  bool operator==(const NameLs&) const = default;
};
constexpr auto cli_form(cli::Tag<NameLs>) {
  return cli::command<NameLs>("ls", "List the name bindings held in this data dir");
}

struct NameCommands {
  // The alternatives have no arguments in common, so each is its own record and no derived types
  // are needed.
  std::variant<NameBindArgs, NameResolveArgs, NameLs> args;
  bool operator==(const NameCommands&) const = default;
};
constexpr auto cli_form(cli::Tag<NameCommands>) {
  return cli::command<NameCommands>(
      "name",
      "Human-readable node names: signed `name -> node id` bindings, resolved through trusted roots (chain-free; "
      "replaces the on-chain NameClaim). Bind your own nodes, or an org root's fleet",
      cli::subcommands(&NameCommands::args));
}

}  // namespace zu_iam::main
