/*
 * Turns the text of the `secret`, `attest` and `account` commands into plain records. Each record
 * has a constexpr `cli_form` overload, picked by the type inside an unnamed `cli::Tag`, that ties
 * its members to options, flags and positionals through member pointers. A group command holds one
 * `std::variant`, so a parsed command line ends up as exactly one alternative of it, with any
 * vault options nested inside. Nothing here runs a command: optionals left empty and strings such
 * as ids, name lists or timestamps go to the reader of the record, which has to apply fallbacks
 * and check formats. A new member needs an entry in its form as well, because nothing else
 * connects it to the command line.
 */
#pragma once
// The commands with subcommands that open a vault (secret, attest, account)
// and the vault options they embed, each record with its command-line form
// (zu_cli/form.hpp), laid out as in cli_nested.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zu_iam/main/cli_args.hpp"

namespace zu_iam::main {

// The vault options: global within the command that embeds them, which has
// no subcommands, so they are accepted only after its name.
struct VaultArgs {
  // All three members are optional so that an option left out stays distinct from one given as an
  // empty string. The fallbacks named in the help texts depend on run-time state, so they can't be
  // written as defaults in the form.
  std::optional<std::string> ns;
  std::optional<std::string> kv_node;
  std::optional<std::string> caps;
  bool operator==(const VaultArgs&) const = default;
};
// The return type is deduced, so this function has to be defined before code that uses it, and it
// therefore stands above the forms that embed it. Being an `arg_set`, it has no command name or
// description of its own and serves only as a part of other forms.
constexpr auto cli_form(cli::Tag<VaultArgs>) {
  using A = VaultArgs;
  // In each entry the first string is the argument's id, the member pointer says where the value
  // goes, and the next string is the spelling after `--`. So `--kv-node URL` fills `kv_node` under
  // the id `kv_node`.
  return cli::arg_set<A>(
      cli::option("ns", &A::ns, "ns",
                  "Vault namespace (folds into the owner-master derivation salt and the zu-kv topic). Defaults to "
                  "this device id, giving each operator a private vault")
          .global(),
      cli::option("kv_node", &A::kv_node, "kv-node",
                  "The ZU node HTTP base to reach the mesh zu-kv service through. Defaults to --node")
          .global(),
      cli::option("caps", &A::caps, "caps",
                  "Capability to present on every vault op: a wallet ALIAS or a raw hex chain. A namespace hosted by "
                  "ANOTHER node enforces `kv:read`/`kv:write`, and without a capability the write is refused while "
                  "the read still succeeds — which reads as \"the vault is broken\" rather than \"you were not "
                  "authorized\". Omit it and the wallet is searched for the single entry that grants a `kv:` action")
          .global());
}

// ---- secret: every subcommand takes the vault options first -----------------

namespace cli_help {
// Shared by `gen`, `put`, `get` and the record behind `rotate` and `rm`, so that their help stays
// the same. `inline` lets the header be included in many source files without duplicate
// definitions.
inline constexpr const char* kSecretName = "Secret name";
}  // namespace cli_help

// Holds the arguments `init` and `recover` have in common; it isn't a variant alternative itself,
// only the base of the two types that are.
struct SecretInitArgs {
  VaultArgs vault;
  std::string label;
  bool operator==(const SecretInitArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<SecretInitArgs>) {
  using A = SecretInitArgs;
  // The empty default means that `label` can't tell an omitted `--label` from `--label ""`; a
  // reader must treat both as no label given.
  return cli::arg_set<A>(
      cli::embed(&A::vault),
      cli::option("label", &A::label, "label", "A label for this device in the vault").default_to(""));
}
// An empty derived type, needed because `init` and `recover` carry the same data and a variant
// tells its alternatives apart by type. Comparison uses the base's `operator==`. As an aggregate
// with a base, it is built with the base's values in their own braces, as in `SecretInit{{vault,
// label}}`.
struct SecretInit : SecretInitArgs {};
constexpr auto cli_form(cli::Tag<SecretInit>) {
  // The type form of `embed` takes in the arguments of a base class, whereas `embed(&A::vault)`
  // takes in a record held as a member. The inherited members are thus filled directly on the
  // `SecretInit` object.
  return cli::command<SecretInit>(
      "init", "Establish the vault on this (owner) device, or re-enroll the owner. Idempotent",
      cli::embed<SecretInitArgs>());
}
// Differs from `SecretInit` in type alone, so code handling the variant must branch on the
// alternative; the members give no hint which command was typed.
struct SecretRecover : SecretInitArgs {};
constexpr auto cli_form(cli::Tag<SecretRecover>) {
  return cli::command<SecretRecover>(
      "recover",
      "Re-establish the vault from THIS owner key alone (re-derives the master). Owner is never locked out, even "
      "after a store wipe",
      cli::embed<SecretInitArgs>());
}

struct SecretGenArgs {
  VaultArgs vault;
  std::string name;
  // Has no initializer, so a record built in code starts with an empty `kind`; `token` comes only
  // from the form's default on the command line.
  std::string kind;
  // Empty means that no length was asked for, which is not the same as 0. The form doesn't tie it
  // to `kind`: `--type uuid --length 16` fills both members, and the reader decides what the
  // length means for that type.
  std::optional<std::size_t> length;
  bool operator==(const SecretGenArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<SecretGenArgs>) {
  using A = SecretGenArgs;
  // The id `kind` and the spelling `--type` differ on purpose of the interface: users type `--type
  // hex`, while code reads `kind`. The list of types is help text only, since the member is a
  // plain string and not an enumeration.
  return cli::command<A>(
      "gen", "Generate + store a secret under a name by type (the value is never displayed)", cli::embed(&A::vault),
      cli::positional("name", &A::name, cli_help::kSecretName),
      cli::option("kind", &A::kind, "type",
                  "Secret type: token, hex, password, base64, uuid, aes-256 (key-pair types — not yet supported by "
                  "this command line; see the gap notes)")
          .default_to("token"),
      cli::option("length", &A::length, "length",
                  "Length in bytes for length-bearing types (token/hex/password/base64)"));
}

// There is no member for the secret value. It arrives on standard input, which keeps it out of the
// process arguments that other programs may be able to list.
struct SecretPutArgs {
  VaultArgs vault;
  std::string name;
  std::string kind;
  bool operator==(const SecretPutArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<SecretPutArgs>) {
  using A = SecretPutArgs;
  // Here `--type` is a label to record rather than a choice of generator, hence a default of
  // `opaque` instead of the `token` used by `gen`.
  return cli::command<A>(
      "put", "Store an existing secret value from stdin under a name (never echoed)", cli::embed(&A::vault),
      cli::positional("name", &A::name, cli_help::kSecretName),
      cli::option("kind", &A::kind, "type", "Type label recorded with the secret").default_to("opaque"));
}

struct SecretGetArgs {
  VaultArgs vault;
  std::string name;
  // Starts as false so that a record built in code also keeps the refusal to print to a terminal.
  // The record only carries the request; the terminal test belongs to the handler.
  bool force = false;
  bool operator==(const SecretGetArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<SecretGetArgs>) {
  using A = SecretGetArgs;
  return cli::command<A>(
      "get", "Reveal a secret's raw value — for piping/injection only. Refuses a TTY unless --force",
      cli::embed(&A::vault), cli::positional("name", &A::name, cli_help::kSecretName),
      cli::flag("force", &A::force, "force",
                "Emit the raw value to a TTY anyway (by default revealing to a terminal is refused)"));
}

// The common base of `rotate` and `rm`, which both need just a vault and one name. A change to its
// members or form changes both commands.
struct SecretNameArgs {
  VaultArgs vault;
  std::string name;
  bool operator==(const SecretNameArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<SecretNameArgs>) {
  return cli::arg_set<SecretNameArgs>(cli::embed(&SecretNameArgs::vault),
                                      cli::positional("name", &SecretNameArgs::name, cli_help::kSecretName));
}
// A separate type from `SecretRm` although the data is identical: the type is the only thing that
// separates renewing a secret from deleting it.
struct SecretRotate : SecretNameArgs {};
constexpr auto cli_form(cli::Tag<SecretRotate>) {
  return cli::command<SecretRotate>("rotate", "Generate a fresh value for an existing secret, bumping its version",
                                    cli::embed<SecretNameArgs>());
}
struct SecretRm : SecretNameArgs {};
constexpr auto cli_form(cli::Tag<SecretRm>) {
  return cli::command<SecretRm>("rm", "Delete a named secret", cli::embed<SecretNameArgs>());
}

struct SecretListArgs {
  VaultArgs vault;
  bool json = false;
  bool operator==(const SecretListArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<SecretListArgs>) {
  return cli::command<SecretListArgs>("list", "List secret names + type + version + fingerprint (never values)",
                                      cli::embed(&SecretListArgs::vault),
                                      cli::flag("json", &SecretListArgs::json, "json", cli_help::kJson));
}

struct SecretGrantArgs {
  VaultArgs vault;
  std::string audience;
  // Kept as the single string that was typed: `--read db,api` gives "db,api", not two entries. The
  // reader has to split it and deal with blanks, empty parts and repeated names.
  std::string read;
  // The timestamp stays text at this level, so a malformed date is found only when the handler
  // parses it. Empty means that no expiry was asked for.
  std::optional<std::string> expires;
  bool operator==(const SecretGrantArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<SecretGrantArgs>) {
  using A = SecretGrantArgs;
  return cli::command<A>(
      "grant", "Issue a signed read-grant to an app/audience for one or more secrets", cli::embed(&A::vault),
      cli::positional("audience", &A::audience, "The app/audience receiving read access"),
      cli::option("read", &A::read, "read", "Comma-separated secret names to grant read access to"),
      cli::option("expires", &A::expires, "expires",
                  "Optional ISO-8601 expiry timestamp (e.g. 2026-12-31T00:00:00.000Z)"));
}

struct SecretUseArgs {
  VaultArgs vault;
  std::vector<std::string> rest;  // secret names, "--", the command and its arguments
  bool operator==(const SecretUseArgs&) const = default;
};
// Takes the names and the command as one list because both have variable length. For `secret use
// db api -- run -v` the list is `db`, `api`, `--`, `run`, `-v`, and the reader splits it at the
// first `--`. `trailing` belongs with this: the words after the separator, such as `-v`, are meant
// for the launched program and not for this parser.
constexpr auto cli_form(cli::Tag<SecretUseArgs>) {
  using A = SecretUseArgs;
  return cli::command<A>(
      "use", "Run a command with named secrets injected as environment variables", cli::embed(&A::vault),
      cli::positional("rest", &A::rest, "Secret names to inject, followed by `--` and the command to run")
          .required()
          .trailing());
}

struct SecretEnrolIssueArgs {
  VaultArgs vault;
  std::string label;
  // In seconds, 60 * 60 = 3600 for one hour. The same default is written as text in the form: this
  // one serves records built in code, the other the command line, so change both together. The
  // type also admits 0 and very large values, which matters when the window is added to a clock.
  std::uint64_t ttl = 3600;
  bool operator==(const SecretEnrolIssueArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<SecretEnrolIssueArgs>) {
  using A = SecretEnrolIssueArgs;
  return cli::command<A>(
      "enrol-issue",
      "Issue a ONE-TIME enrolment token so a fresh, unattended device (a VM, a CI runner) can self-join this account "
      "hands-free — no human running `approve`. Hand the printed token to the device out of band (cloud-init, a "
      "sealed env var). Run on an ENROLLED device",
      cli::embed(&A::vault),
      cli::option("label", &A::label, "label", "A label recorded for the device that will redeem this token")
          .default_to(""),
      cli::option("ttl", &A::ttl, "ttl",
                  "Validity window in seconds (default 1 hour). The token cannot be redeemed after it elapses")
          .default_to("3600"));
}

struct SecretEnrolRedeemArgs {
  VaultArgs vault;
  // One string holding both parts of the token. A lone `-` is a request to read standard input, so
  // it has to be recognised before the string is split at the dot.
  std::string token;
  std::string label;
  bool operator==(const SecretEnrolRedeemArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<SecretEnrolRedeemArgs>) {
  using A = SecretEnrolRedeemArgs;
  return cli::command<A>(
      "enrol-redeem",
      "Redeem a one-time enrolment token on THIS fresh device: recover the account master, enroll this device, and "
      "burn the token. Afterwards the vault reads the SAME account mesh-wide",
      cli::embed(&A::vault),
      cli::positional(
          "token", &A::token,
          "The one-time token printed by `secret enrol-issue` (format `<id>.<secret>`). Reads stdin if `-`"),
      cli::option("label", &A::label, "label", "A label for THIS device in the vault").default_to(""));
}

// Wraps the variant so that the group has a type of its own for its form. A default-made object
// holds `SecretInit`, the first alternative. Equality compares which alternative is held and then
// its value, so each alternative needs a usable `operator==`.
struct SecretCommands {
  std::variant<SecretInit, SecretRecover, SecretGenArgs, SecretPutArgs, SecretGetArgs, SecretRotate, SecretListArgs,
               SecretRm, SecretGrantArgs, SecretUseArgs, SecretEnrolIssueArgs, SecretEnrolRedeemArgs>
      args;
  bool operator==(const SecretCommands&) const = default;
};
// A new subcommand needs a distinct type in the variant and a `cli_form` for it that returns a
// named command; an `arg_set` alone has no name to be chosen by.
constexpr auto cli_form(cli::Tag<SecretCommands>) {
  return cli::command<SecretCommands>(
      "secret",
      "The secrets vault: generate/store/rotate/reveal secrets and grant apps read access. A secret value is NEVER "
      "printed",
      cli::subcommands(&SecretCommands::args));
}

// ---- attest -----------------------------------------------------------------

struct AttestGoogleArgs {
  // Text as typed, where 64 hex digits stand for 32 bytes. Empty means this node attests itself,
  // so the reader fills in the node's own id.
  std::optional<std::string> subject;
  // 0 is a special value for no expiry, so it must be tested before any arithmetic: added to the
  // current time like other values, it would give an attestation that expires at once. The 30 is
  // repeated as text in the form and both must agree.
  std::uint64_t days = 30;
  VaultArgs vault;
  bool json = false;
  bool operator==(const AttestGoogleArgs&) const = default;
};
// Embeds the vault options between its own, unlike the `secret` and `account` records, which put
// them first. The order of the entries follows the order of the members.
constexpr auto cli_form(cli::Tag<AttestGoogleArgs>) {
  using A = AttestGoogleArgs;
  return cli::command<A>(
      "google",
      "Run the Google OIDC flow (native app: 127.0.0.1 loopback redirect + PKCE S256), verify the ID token against "
      "Google's JWKS, and issue a signed EmailVerified attestation at level 1 (social) — the claim carries the "
      "email's hash, never the address",
      cli::option("subject", &A::subject, "subject",
                  "The node being attested (64-hex). Defaults to this node's own id (self-attestation)"),
      cli::option("days", &A::days, "days",
                  "Attestation lifetime in days (short expiries are the offline half of revocation); 0 = never")
          .default_to("30"),
      cli::embed(&A::vault),
      cli::flag("json", &A::json, "json", "Emit only the attestation JSON on stdout (no pretty framing)"));
}

// Embeds no vault options, so `--ns`, `--kv-node` and `--caps` are not part of this command; the
// same holds for `verify`.
struct AttestShowArgs {
  bool json = false;
  bool operator==(const AttestShowArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<AttestShowArgs>) {
  return cli::command<AttestShowArgs>("show",
                                      "List the attestations held in this data dir, with their offline verify status",
                                      cli::flag("json", &AttestShowArgs::json, "json", cli_help::kJson));
}

struct AttestVerifyArgs {
  // Covers three cases. A path names a file, `-` names standard input, and an empty optional
  // leaves the choice to whether input is piped. The `-` must be tested before opening a file; a
  // file really called `-` can be given as `./-`.
  std::optional<std::filesystem::path> file;
  bool operator==(const AttestVerifyArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<AttestVerifyArgs>) {
  return cli::command<AttestVerifyArgs>(
      "verify",
      "Offline-verify an attestation: from a file, from piped JSON, or — with neither — every stored one. Exits "
      "non-zero if verification fails. Checks signature + expiry against the attestation's NAMED provider key; "
      "whether you trust that provider is your trust policy",
      cli::positional("file", &AttestVerifyArgs::file,
                      "Path to an attestation JSON file (`-` = stdin). Omitted: reads stdin when piped, else "
                      "verifies every stored attestation"));
}

// Only the `google` alternative carries vault options, so code that handles the variant can't
// assume a `vault` member in whatever it holds.
struct AttestCommands {
  std::variant<AttestGoogleArgs, AttestShowArgs, AttestVerifyArgs> args;
  bool operator==(const AttestCommands&) const = default;
};
constexpr auto cli_form(cli::Tag<AttestCommands>) {
  return cli::command<AttestCommands>(
      "attest",
      "Real-world identity attestations (docs/real-world-identity.md): run an attestor flow to bind a node to a "
      "verified external identity, and inspect/verify held attestations offline",
      cli::subcommands(&AttestCommands::args));
}

// ---- account: every subcommand takes the vault options first ----------------

namespace cli_help {
// Used by `create` for `--device-name` and by `join` for `--name`. On `create`, `--name` is
// already taken by the account's own label. The pattern in the text is only described here; the
// label is put together by the code that finds the option empty.
inline constexpr const char* kDeviceLabel = "This device's label in the index (default: \"<os>-<node id prefix>\")";
}  // namespace cli_help

struct AccountCreateArgs {
  VaultArgs vault;
  // A plain string with an empty default, as an account without a label needs no substitute.
  // `device_name` is optional instead, because its absence asks for a derived label.
  std::string name;
  std::optional<std::string> device_name;
  bool operator==(const AccountCreateArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<AccountCreateArgs>) {
  using A = AccountCreateArgs;
  return cli::command<A>(
      "create",
      "Create the account: generate the root keypair, custody its secret in the vault (ns `iam:account`, "
      "owner-recoverable), and enroll THIS device immediately. Refuses (typed) if an account already exists in the "
      "namespace",
      cli::embed(&A::vault),
      cli::option("name", &A::name, "name", "A human label for the account (e.g. your handle)").default_to(""),
      cli::option("device_name", &A::device_name, "device-name", cli_help::kDeviceLabel));
}

struct AccountEnrollLocalArgs {
  VaultArgs vault;
  // Optional because absence has a meaning: keep the label already in the index, or derive one if
  // there is none. Treating it as an empty string could wipe an existing label.
  std::optional<std::string> name;
  // False unless asked for, so a plain repeat of `enroll-local` can't bring a revoked device back
  // by accident.
  bool re_enroll = false;
  bool operator==(const AccountEnrollLocalArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<AccountEnrollLocalArgs>) {
  using A = AccountEnrollLocalArgs;
  return cli::command<A>(
      "enroll-local",
      "Enroll the current device into the existing account (idempotent): append the account key to the local "
      "accepted roots, refresh the device cap in the wallet, update the index",
      cli::embed(&A::vault),
      cli::option("name", &A::name, "name", "This device's label in the index (default: keep/derive)"),
      cli::flag("re_enroll", &A::re_enroll, "re-enroll",
                "Explicitly re-enroll a device that was REVOKED (mints a fresh cap under a fresh nonce; the old "
                "revocation stays effective for the old cap). Without this, a revoked device is refused"));
}

// Has the same members as `SecretEnrolIssueArgs` but belongs to another group with its own
// handler, so the two can change separately. `ttl` again has its default in two places, 3600 here
// and "3600" in the form.
struct AccountVoucherArgs {
  VaultArgs vault;
  std::string label;
  std::uint64_t ttl = 3600;
  bool operator==(const AccountVoucherArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<AccountVoucherArgs>) {
  using A = AccountVoucherArgs;
  return cli::command<A>(
      "voucher",
      "Issue a one-time, TTL-bound enrollment voucher for a NEW device — printed as one line to carry out of band. "
      "Run on an enrolled device; the voucher is burned on first redemption",
      cli::embed(&A::vault),
      cli::option("label", &A::label, "label", "A label recorded for the device that will redeem this voucher")
          .default_to(""),
      cli::option("ttl", &A::ttl, "ttl", "Validity window in seconds (single-use regardless)").default_to("3600"));
}

struct AccountJoinArgs {
  VaultArgs vault;
  // Carries the whole voucher line, or `-` for standard input, which the reader must replace with
  // the line read before decoding anything.
  std::string voucher;
  std::optional<std::string> name;
  bool operator==(const AccountJoinArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<AccountJoinArgs>) {
  using A = AccountJoinArgs;
  return cli::command<A>(
      "join",
      "Redeem a voucher on THIS new device: join the account's vault, receive the account key + a minted device cap "
      "(roots + wallet updated), and write the signed device record",
      cli::embed(&A::vault),
      cli::positional("voucher", &A::voucher, "The one-line voucher from `account voucher` (`-` = read stdin)"),
      cli::option("name", &A::name, "name", cli_help::kDeviceLabel));
}

struct AccountDevicesArgs {
  VaultArgs vault;
  bool json = false;
  bool operator==(const AccountDevicesArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<AccountDevicesArgs>) {
  using A = AccountDevicesArgs;
  return cli::command<A>(
      "devices",
      "The device index: every signed DeviceRecord, verified against the account key, with enrolled/revoked status. "
      "Falls back to the local mirror when the mesh is unreachable",
      cli::embed(&A::vault), cli::flag("json", &A::json, "json", cli_help::kJson));
}

struct AccountLinkGoogleArgs {
  VaultArgs vault;
  // Empty asks for the pseudonym. A given address is only a claim at this point: it may be
  // recorded only after its hash matches the attestation, so it must not be shown or stored
  // straight from this member.
  std::optional<std::string> email;
  bool operator==(const AccountLinkGoogleArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<AccountLinkGoogleArgs>) {
  using A = AccountLinkGoogleArgs;
  return cli::command<A>(
      "link-google",
      "Attach this account's Google attestation (from `attest google --subject <account>`) so the index shows a "
      "verified email label. Display/recovery only — capability verification never touches Google",
      cli::embed(&A::vault),
      cli::option("email", &A::email, "email",
                  "Record this address as the account label — accepted only if it hashes to the attestation's "
                  "EmailVerified claim (the index never shows an unverified address). Omitted: the pseudonym"));
}

struct AccountRevokeArgs {
  VaultArgs vault;
  // The id as typed, neither decoded nor checked for length here. The guard against revoking the
  // current device compares ids, so both sides have to be in the same form, including the case of
  // the hex letters.
  std::string device;
  // Lifts only the guard on the device in use; by default, revoking that device is refused.
  bool force = false;
  bool operator==(const AccountRevokeArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<AccountRevokeArgs>) {
  using A = AccountRevokeArgs;
  return cli::command<A>(
      "revoke",
      "Revoke a device: a directed, account-signed revocation of its cap `(account, nonce)` plus a signed tombstone "
      "on its device record. The cap's expiry remains the backstop",
      cli::embed(&A::vault),
      cli::positional("device", &A::device, "The device to revoke (64-hex node id, from `account devices`)"),
      cli::flag("force", &A::force, "force",
                "Allow revoking the device you are currently running on (self-lockout guard)"));
}

// Built like the other groups, with `AccountCreateArgs` as the first alternative and so the
// default. A default-made object therefore looks like a request to create an account and must be
// filled by the parser before it is acted on.
struct AccountCommands {
  std::variant<AccountCreateArgs, AccountEnrollLocalArgs, AccountVoucherArgs, AccountJoinArgs, AccountDevicesArgs,
               AccountLinkGoogleArgs, AccountRevokeArgs>
      args;
  bool operator==(const AccountCommands&) const = default;
};
// Each alternative here embeds `VaultArgs`, and the group itself does not. The vault options are
// thus typed after the subcommand, as in `account devices --ns x`, not between `account` and
// `devices`.
constexpr auto cli_form(cli::Tag<AccountCommands>) {
  return cli::command<AccountCommands>(
      "account",
      "One human account owning many devices (docs/accounts.md): the account IS a root Ed25519 keypair that never "
      "runs a node; devices are enrolled under it (accepted-roots append + a minted capability chain rooted at the "
      "account key) and listed in a signed device index",
      cli::subcommands(&AccountCommands::args));
}

}  // namespace zu_iam::main
