// The nested trees of the command line: `secret`, `role`, `root` and
// `account`, and the vault options that every secret and account command
// (and `attest google`) takes first.

#include <string>

#include "cli_definition.hpp"

namespace zu_iam::main {

using cli::Command;
using cli::flag;
using cli::option;
using cli::positional;

namespace {

// Builds the nested command trees for secrets, roles, roots and the account, along with the vault
// options they share. The first three are returned as finished Commands for the subcommand table
// to call, while the account's children are appended to a Command the caller has already made.
// Leaves of `secret` and `account` start in vault_command, which puts the vault options ahead of
// their own; leaves of `role` and `root` start from a bare Command. Throughout, a leaf is
// completed first and then moved into its parent.
constexpr const char* kJsonHelp = "Emit JSON instead of plain text";
constexpr const char* kSecretNameHelp = "Secret name";
// Used by `account create` and `account join`, under different flags: `--device-name` in the
// first, where `--name` is the account's own label, and `--name` in the second.
constexpr const char* kDeviceLabelHelp = "This device's label in the index (default: \"<os>-<node id prefix>\")";

// A `secret` subcommand: the vault options first, then its own.
Command vault_command(const char* name) {
  // The account commands start here too. Going through this function is what gives a leaf `--ns`,
  // `--kv-node` and `--caps`; one built as a bare Command would lack them.
  Command c(name);
  VaultArgs::augment_args(c);
  return c;
}

// For leaves whose sole argument of their own is a secret's name: rotate and rm. Leaves that take
// more, such as get with `--force`, build on vault_command directly.
Command secret_name_command(const char* name, const char* about) {
  Command c = vault_command(name);
  c.arg(positional("name", "NAME", kSecretNameHelp).required());
  c.about = about;
  return c;
}

// init and recover take the same options and differ in name and description, so both come from
// here.
Command secret_init_command(const char* name, const char* about) {
  Command c = vault_command(name);
  c.arg(option("label", "label", "LABEL", "A label for this device in the vault").default_to(""));
  c.about = about;
  return c;
}

}  // namespace

// None of the three has a default_to, because their fallbacks are known only at run time: the
// device id, the value of `--node`, and a search of the wallet. The options stay absent and the
// code that reads them picks the fallback.
void VaultArgs::augment_args(Command& cmd) {
  // The namespace feeds the key derivation as well as the topic, so another `--ns` means another
  // vault with another master, not a different view of the same one.
  cmd.arg(option("ns", "ns", "NS",
                 "Vault namespace (folds into the owner-master derivation salt and the zu-kv topic). Defaults to "
                 "this device id, giving each operator a private vault")
              .global());
  cmd.arg(option("kv_node", "kv-node", "KV_NODE",
                 "The ZU node HTTP base to reach the mesh zu-kv service through. Defaults to --node")
              .global());
  // Takes either form in one string, an alias or a hex chain. The fallback search depends on a
  // single wallet entry granting a `kv:` action; with two such entries, the option is the way to
  // say which one is meant.
  cmd.arg(option("caps", "caps", "CAPS",
                 "Capability to present on every vault op: a wallet ALIAS or a raw hex chain. A namespace hosted by "
                 "ANOTHER node enforces `kv:read`/`kv:write`, and without a capability the write is refused while "
                 "the read still succeeds — which reads as \"the vault is broken\" rather than \"you were not "
                 "authorized\". Omit it and the wallet is searched for the single entry that grants a `kv:` action")
              .global());
}

// Has external linkage, as do role_command_def and root_command_def, because the subcommand table
// in cli_definition.cpp takes their addresses. The helpers above stay private to this file.
Command secret_command_def() {
  Command c("secret");
  c.requires_subcommand();

  c.subcommand(secret_init_command("init", "Establish the vault on this (owner) device, or re-enroll the owner. Idempotent"));
  c.subcommand(secret_init_command(
      "recover",
      "Re-establish the vault from THIS owner key alone (re-derives the master). Owner is never locked out, even "
      "after a store wipe"));

  Command gen = vault_command("gen");
  gen.arg(positional("name", "NAME", kSecretNameHelp).required());
  // The id is `kind` while the flag is `--type`; `secret put` follows the same split. The defaults
  // differ: gen must know what to generate and picks `token`, whereas put merely records a label
  // and uses `opaque`.
  gen.arg(option("kind", "type", "KIND",
                 "Secret type: token, hex, password, base64, uuid, aes-256 (key-pair types — not yet supported by "
                 "this command line; see the gap notes)")
              .default_to("token"));
  // No default, because a length applies to some types only; given a fixed one, `--type uuid`
  // would look as if a length had been asked for.
  gen.arg(option("length", "length", "LENGTH", "Length in bytes for length-bearing types (token/hex/password/base64)")
              .of_kind(cli::Kind::U64));
  gen.about = "Generate + store a secret under a name by type (the value is never displayed)";
  c.subcommand(std::move(gen));

  // The value is read from stdin and has no option, which keeps it out of the shell history and
  // the process list.
  Command put = vault_command("put");
  put.arg(positional("name", "NAME", kSecretNameHelp).required());
  put.arg(option("kind", "type", "KIND", "Type label recorded with the secret").default_to("opaque"));
  put.about = "Store an existing secret value from stdin under a name (never echoed)";
  c.subcommand(std::move(put));

  Command get = vault_command("get");
  get.arg(positional("name", "NAME", kSecretNameHelp).required());
  // Lifts the refusal for a terminal. Output to a pipe needs no flag, so scripts work without it.
  get.arg(flag("force", "force", "Emit the raw value to a TTY anyway (by default revealing to a terminal is refused)"));
  get.about = "Reveal a secret's raw value — for piping/injection only. Refuses a TTY unless --force";
  c.subcommand(std::move(get));

  c.subcommand(secret_name_command("rotate", "Generate a fresh value for an existing secret, bumping its version"));

  Command list = vault_command("list");
  list.arg(flag("json", "json", kJsonHelp));
  list.about = "List secret names + type + version + fingerprint (never values)";
  c.subcommand(std::move(list));

  c.subcommand(secret_name_command("rm", "Delete a named secret"));

  Command grant = vault_command("grant");
  grant.arg(positional("audience", "AUDIENCE", "The app/audience receiving read access").required());
  // Not repeatable, unlike the list options of other commands: `--read A,B` arrives as the single
  // string `A,B`, and splitting it is left to the code that reads it.
  grant.arg(option("read", "read", "READ", "Comma-separated secret names to grant read access to").required());
  // An absolute timestamp kept as text, where the grant command's `--expires-in` is a number of
  // seconds from now. With no kind set, the format is not checked by this definition.
  grant.arg(option("expires", "expires", "EXPIRES", "Optional ISO-8601 expiry timestamp (e.g. 2026-12-31T00:00:00.000Z)"));
  grant.about = "Issue a signed read-grant to an app/audience for one or more secrets";
  c.subcommand(std::move(grant));

  Command use = vault_command("use");
  // One positional holds the names, the `--` and the command: in `secret use DB_KEY -- ./run.sh`,
  // the names end at the `--`. Being trailing, it takes the rest of the line, so options of the
  // vault have to come before it and no positional can follow.
  use.arg(positional("rest", "REST", "Secret names to inject, followed by `--` and the command to run")
              .required()
              .trailing());
  use.about = "Run a command with named secrets injected as environment variables";
  c.subcommand(std::move(use));

  Command issue = vault_command("enrol-issue");
  issue.arg(option("label", "label", "LABEL", "A label recorded for the device that will redeem this token").default_to(""));
  // 3600 seconds is the one hour the help speaks of; change the two together. `account voucher
  // --ttl` has the same default.
  issue.arg(option("ttl", "ttl", "TTL",
                   "Validity window in seconds (default 1 hour). The token cannot be redeemed after it elapses")
                .of_kind(cli::Kind::U64)
                .default_to("3600"));
  issue.about =
      "Issue a ONE-TIME enrolment token so a fresh, unattended device (a VM, a CI runner) can self-join this account "
      "hands-free — no human running `approve`. Hand the printed token to the device out of band (cloud-init, a "
      "sealed env var). Run on an ENROLLED device";
  c.subcommand(std::move(issue));

  Command redeem = vault_command("enrol-redeem");
  // Required even when the token is piped: stdin is chosen by typing `-`, unlike `wallet add`,
  // where leaving the token out does so.
  redeem.arg(positional("token", "TOKEN",
                        "The one-time token printed by `secret enrol-issue` (format `<id>.<secret>`). Reads stdin if `-`")
                 .required());
  redeem.arg(option("label", "label", "LABEL", "A label for THIS device in the vault").default_to(""));
  redeem.about =
      "Redeem a one-time enrolment token on THIS fresh device: recover the account master, enroll this device, and "
      "burn the token. Afterwards the vault reads the SAME account mesh-wide";
  c.subcommand(std::move(redeem));

  c.about =
      "The secrets vault: generate/store/rotate/reveal secrets and grant apps read access. A secret value is NEVER "
      "printed";
  return c;
}

Command role_command_def() {
  Command c("role");
  c.requires_subcommand();

  Command put("put");
  put.arg(positional("name", "NAME", "Role name").required());
  // The one path option marked non_empty. Leaving it out already selects stdin, so an empty path
  // is kept from passing as a third case.
  put.arg(option("policy", "policy", "POLICY", "Policy JSON file. Reads stdin if omitted").of_kind(cli::Kind::Path).non_empty());
  put.arg(option("description", "description", "DESCRIPTION", "Optional description"));
  put.about = "Create or replace a role from a policy file (or stdin) under a name";
  c.subcommand(std::move(put));

  Command get("get");
  get.arg(positional("name", "NAME").required());
  get.about = "Print a role as JSON";
  c.subcommand(std::move(get));

  Command list("list");
  list.arg(flag("json", "json", kJsonHelp));
  list.about = "List role (and policy) names in the catalog";
  c.subcommand(std::move(list));

  Command rm("rm");
  rm.arg(positional("name", "NAME").required());
  rm.about = "Remove a role";
  c.subcommand(std::move(rm));

  // The two commands mirror each other: same positionals in the same order, with just the name and
  // the description differing.
  for (const char* name : {"attach", "detach"}) {
    Command a(name);
    a.arg(positional("principal", "PRINCIPAL", "Principal (64-hex node id)").required());
    a.arg(positional("role", "ROLE", "Role name").required());
    // Converted to std::string so that the text is compared; `==` on two `const char*` would
    // compare addresses.
    a.about = std::string(name) == "attach" ? "Attach a role to a principal" : "Detach a role from a principal";
    c.subcommand(std::move(a));
  }

  Command effective("effective-grants");
  effective.arg(positional("principal", "PRINCIPAL", "Principal (64-hex node id)").required());
  effective.arg(flag("json", "json", kJsonHelp));
  effective.about = "Show the effective grants the catalog would mint for a principal";
  c.subcommand(std::move(effective));

  Command audit("audit");
  // The bound is exclusive: `--since 5` starts with entries after version 5, so a caller can pass
  // the last version it saw and get no repeats.
  audit.arg(option("since", "since", "SINCE", "Only entries after this version").of_kind(cli::Kind::U64).default_to("0"));
  audit.arg(flag("json", "json", kJsonHelp));
  audit.about = "Print the catalog audit trail";
  c.subcommand(std::move(audit));

  // Takes no options. The history it discards is gone for `role audit` as well, while the current
  // roles stay.
  Command compact("compact");
  compact.about = "Compact the durable catalog op-log (snapshot current state, discard history)";
  c.subcommand(std::move(compact));

  c.about = "Manage the durable role/policy catalog";
  return c;
}

Command root_command_def() {
  Command c("root");
  c.requires_subcommand();
  // Kept local, as no other tree takes a root key.
  constexpr const char* kKeyHelp = "Root node id (64-hex)";

  Command add("add");
  add.arg(positional("key", "KEY", kKeyHelp).required());
  add.arg(option("label", "label", "LABEL", "Optional label"));
  // The two windows chain: `--valid-for` counts from the start that `--valid-in` sets. With
  // `--valid-in 3600 --valid-for 86400`, the key is accepted from one hour from now until 90000
  // seconds from now, 25 hours in total. Both at 0 mean accepted at once and with no end.
  add.arg(option("valid_in", "valid-in", "VALID_IN", "Accepted starting this many seconds from now (0 = immediately)")
              .of_kind(cli::Kind::U64)
              .default_to("0"));
  add.arg(option("valid_for", "valid-for", "VALID_FOR",
                 "Accepted for this many seconds from the start (0 = never retires)")
              .of_kind(cli::Kind::U64)
              .default_to("0"));
  add.about = "Add (or replace) an accepted root key with an optional validity window";
  c.subcommand(std::move(add));

  Command list("list");
  list.arg(flag("json", "json", kJsonHelp));
  list.about = "List configured roots (and whether each is accepted now)";
  c.subcommand(std::move(list));

  Command retire("retire");
  retire.arg(positional("key", "KEY", kKeyHelp).required());
  // A delay lets two roots overlap during a rotation: add the new key now and retire the old one
  // with `--in-secs 86400`, and both are accepted for a day. At the default of 0 the old root
  // stops at once.
  retire.arg(option("in_secs", "in-secs", "IN_SECS", "Retire this many seconds from now (0 = now)")
                 .of_kind(cli::Kind::U64)
                 .default_to("0"));
  retire.about = "Retire a root at a given time (sets its not_after; overlap-safe)";
  c.subcommand(std::move(retire));

  Command rm("rm");
  rm.arg(positional("key", "KEY").required());
  rm.about = "Hard-remove a root";
  c.subcommand(std::move(rm));

  Command reissue("reissue");
  reissue.arg(positional("token", "TOKEN", "The single-link root grant token to migrate under this node's key").required());
  // Required because the new grant is issued by this node, and a nonce belongs to its issuer: the
  // old grant's number says nothing about which ones are free here.
  reissue.arg(option("nonce", "nonce", "NONCE", "Nonce for the re-issued grant").of_kind(cli::Kind::U64).required());
  reissue.arg(flag("json", "json", "Emit JSON instead of just the token"));
  reissue.about = "Re-issue a single-link root grant under this node's key (root-rotation migration)";
  c.subcommand(std::move(reissue));

  c.about = "Manage and rotate accepted root keys";
  return c;
}

// Adds the children to an `account` command made by the caller, which also sets its description.
// As all of them come from vault_command, the vault options are accepted after the subcommand's
// name.
void AccountCommands::augment_subcommands(Command& account) {
  Command create = vault_command("create");
  create.arg(option("name", "name", "NAME", "A human label for the account (e.g. your handle)").default_to(""));
  create.arg(option("device_name", "device-name", "DEVICE_NAME", kDeviceLabelHelp));
  create.about =
      "Create the account: generate the root keypair, custody its secret in the vault (ns `iam:account`, "
      "owner-recoverable), and enroll THIS device immediately. Refuses (typed) if an account already exists in the "
      "namespace";
  account.subcommand(std::move(create));

  Command enroll = vault_command("enroll-local");
  // Has its own help text because this command can run again on an enrolled device, where leaving
  // the name out keeps the present label instead of deriving a new one.
  enroll.arg(option("name", "name", "NAME", "This device's label in the index (default: keep/derive)"));
  // Needed for a revoked device only; an enrolled one can repeat the command without it. The fresh
  // nonce matters: the old one stays revoked, so a cap under it would be refused.
  enroll.arg(flag("re_enroll", "re-enroll",
                  "Explicitly re-enroll a device that was REVOKED (mints a fresh cap under a fresh nonce; the old "
                  "revocation stays effective for the old cap). Without this, a revoked device is refused"));
  enroll.about =
      "Enroll the current device into the existing account (idempotent): append the account key to the local "
      "accepted roots, refresh the device cap in the wallet, update the index";
  account.subcommand(std::move(enroll));

  Command voucher = vault_command("voucher");
  voucher.arg(option("label", "label", "LABEL", "A label recorded for the device that will redeem this voucher")
                  .default_to(""));
  // Bounds a voucher that is not used. Redeeming it ends it sooner, so a longer time does not
  // allow a second device.
  voucher.arg(option("ttl", "ttl", "TTL", "Validity window in seconds (single-use regardless)")
                  .of_kind(cli::Kind::U64)
                  .default_to("3600"));
  voucher.about =
      "Issue a one-time, TTL-bound enrollment voucher for a NEW device — printed as one line to carry out of band. "
      "Run on an enrolled device; the voucher is burned on first redemption";
  account.subcommand(std::move(voucher));

  Command join = vault_command("join");
  join.arg(positional("voucher", "VOUCHER", "The one-line voucher from `account voucher` (`-` = read stdin)").required());
  join.arg(option("name", "name", "NAME", kDeviceLabelHelp));
  join.about =
      "Redeem a voucher on THIS new device: join the account's vault, receive the account key + a minted device cap "
      "(roots + wallet updated), and write the signed device record";
  account.subcommand(std::move(join));

  Command devices = vault_command("devices");
  devices.arg(flag("json", "json", kJsonHelp));
  devices.about =
      "The device index: every signed DeviceRecord, verified against the account key, with enrolled/revoked status. "
      "Falls back to the local mirror when the mesh is unreachable";
  account.subcommand(std::move(devices));

  Command link = vault_command("link-google");
  // Not taken on trust: the attestation carries a hash of the email, and the address given here is
  // accepted only if it hashes to the same value.
  link.arg(option("email", "email", "EMAIL",
                  "Record this address as the account label — accepted only if it hashes to the attestation's "
                  "EmailVerified claim (the index never shows an unverified address). Omitted: the pseudonym"));
  link.about =
      "Attach this account's Google attestation (from `attest google --subject <account>`) so the index shows a "
      "verified email label. Display/recovery only — capability verification never touches Google";
  account.subcommand(std::move(link));

  Command revoke = vault_command("revoke");
  revoke.arg(positional("device", "DEVICE", "The device to revoke (64-hex node id, from `account devices`)").required());
  // Asks for a second confirmation in one case, when the device named is the one running the
  // command; revoking another device needs no flag.
  revoke.arg(flag("force", "force", "Allow revoking the device you are currently running on (self-lockout guard)"));
  revoke.about =
      "Revoke a device: a directed, account-signed revocation of its cap `(account, nonce)` plus a signed tombstone "
      "on its device record. The cap's expiry remains the backstop";
  account.subcommand(std::move(revoke));
}

}  // namespace zu_iam::main
