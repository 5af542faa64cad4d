/*
 * Turns command-line text into typed records: each record here is a plain aggregate, and the
 * constexpr cli_form overload that follows it ties options to members through member pointers. The
 * overloads differ only in their Tag parameter, whose template argument lives in this namespace,
 * so generic code can find them by argument-dependent lookup. ConditionArgs and NodeAuthArgs are
 * also embedded in other commands, so a change to either reaches those too. The forms state
 * defaults and flags but no format for text and no rule between options, so a handler still has to
 * check hex ids and combinations.
 */
#pragma once
// The argument records of the identity program's leaf commands and of the
// condition options, each with its command-line form (zu_cli/form.hpp):
// every option's id, long name, kind, default and help text is said here
// once, and both the parser's tree and the reading of its matches follow
// from it. The commands with subcommands are in cli_nested.hpp and
// cli_vault.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/domain_tags.hpp"
#include "zu_cli/form.hpp"

namespace zu_iam::main {

namespace cli = zu_cli;

// Shared by the global --node and by the --api options of the service modes, so changing it moves
// all of them together. It is a loopback address, which reaches a node on the same machine only.
inline constexpr std::string_view kDefaultNode = "http://127.0.0.1:8844";

// Help texts that several options share.
namespace cli_help {
// Used where JSON replaces a plain listing or report; grant words its own --json help because its
// plain output is just the token.
inline constexpr const char* kJson = "Emit JSON instead of plain text";
inline constexpr const char* kApi = "Local ZU node HTTP API base URL";
inline constexpr const char* kToken = "ZU node API token (else discovered from $ZU_API_TOKEN / the data dir)";
}  // namespace cli_help

// ---- condition options of grant and policy new ------------------------------

struct ConditionArgs {
  // Relative to now, not a timestamp: 3600 means one hour ahead. Since 0 means never, an explicit
  // `--expires-in 0` and leaving the option out give the same record.
  std::uint64_t expires_in = 0;
  // Also counted from now, not from the expiry: activating in 600 and expiring in 3600 leaves a
  // usable span of 3000 seconds.
  std::uint64_t activates_in = 0;
  // Unset means no ceiling was asked for, while 0 is a ceiling of zero, so test the three ceilings
  // with has_value() and not by comparing with 0.
  std::optional<std::uint32_t> max_cpu;
  std::optional<std::uint32_t> max_mem_mb;
  std::optional<std::uint64_t> max_credits;
  // The element type holds at most 65535, the highest port number. An empty list means the option
  // was not given; the record has no way to say that no port at all is allowed.
  std::vector<std::uint16_t> allowed_ports;
  std::optional<std::string> path_prefix;
  bool operator==(const ConditionArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<ConditionArgs>) {
  using A = ConditionArgs;
  // An arg_set has no command name, so it cannot be chosen by itself; it is spliced into grant and
  // policy new by cli::embed. The default_to strings are read like typed text, while the member
  // initializers serve code that builds the record directly, so the two have to agree.
  return cli::arg_set<A>(
      cli::option("expires_in", &A::expires_in, "expires-in",
                  "Expiry as seconds-from-now (e.g. `--expires-in 3600`). 0 = never")
          .default_to("0"),
      cli::option("activates_in", &A::activates_in, "activates-in",
                  "Activation delay: grant is not valid until this many seconds from now")
          .default_to("0"),
      cli::option("max_cpu", &A::max_cpu, "max-cpu", "Ceiling: max CPU cores a deploy under this grant may request"),
      cli::option("max_mem_mb", &A::max_mem_mb, "max-mem-mb", "Ceiling: max memory (MB)"),
      cli::option("max_credits", &A::max_credits, "max-credits", "Ceiling: max whole credits spendable"),
      cli::option("allowed_ports", &A::allowed_ports, "allowed-port",
                  "Restrict tunnels under this grant to this remote port (repeatable)"),
      cli::option("path_prefix", &A::path_prefix, "path-prefix",
                  "Confine sync/file writes under this grant to paths beneath this prefix"));
}

// ---- whoami, grant, verify, sign, revoke, revoked ---------------------------

struct WhoamiArgs {
  bool json = false;
  bool operator==(const WhoamiArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<WhoamiArgs>) {
  // In a flag or option the first string is the id the match is kept under and the one after the
  // member pointer is the long name typed by the user. They differ once a name has several words,
  // as in no_approve and no-approve.
  return cli::command<WhoamiArgs>("whoami", "Print this machine's ZU node id (the principal it acts as)",
                                  cli::flag("json", &WhoamiArgs::json, "json", cli_help::kJson));
}

// A grant's scope can come from inline actions, a catalog role or a parent token. The form does
// not tie these together, so the handler may receive none of them or several at once.
struct GrantArgs {
  std::string to;
  // May be empty, unlike the list of policy new, because --role can supply the actions instead.
  std::vector<std::string> actions;
  std::string resource;
  // Embedded, so its options are typed straight after grant with no prefix, yet they are read as
  // conditions.max_cpu and so on.
  ConditionArgs conditions;
  // No default_to, unlike the times above: the caller has to choose it, since a fixed default
  // would repeat and a later revocation by nonce could not tell two grants apart. The 0 is just
  // the value of an unparsed record.
  std::uint64_t nonce = 0;
  std::optional<std::string> parent;
  // Meant for root grants only, so it conflicts with parent; the form accepts both and leaves the
  // conflict to the handler.
  std::optional<std::string> role;
  bool json = false;
  bool operator==(const GrantArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<GrantArgs>) {
  using A = GrantArgs;
  return cli::command<A>(
      "grant", "Mint a root grant, or attenuate an existing one, for an audience principal",
      cli::option("to", &A::to, "to", "Audience: the 64-hex node id receiving the grant"),
      cli::option("actions", &A::actions, "action",
                  "Actions to allow (repeatable). Supports `prefix:*` and `*` against the action universe"),
      cli::option("resource", &A::resource, "resource",
                  "Resource scope: `*`/`any`, a 64-hex node id, `tag:<t>`, or `all-of:a,b`")
          .default_to("*"),
      cli::embed(&A::conditions),
      cli::option("nonce", &A::nonce, "nonce",
                  "Issuer-chosen nonce naming this grant for revocation. Unique per issuer"),
      cli::option("parent", &A::parent, "parent",
                  "Attenuate this parent grant token instead of minting a fresh root (sub-delegation)"),
      cli::option("role", &A::role, "role",
                  "Mint from a named catalog role instead of inline actions (root grants only)"),
      cli::flag("json", &A::json, "json", "Emit JSON instead of just the token"));
}

// The grant is named either by token or by wallet_label. Both are optional because the form cannot
// say "one of two", so a handler has to deal with neither and with both.
struct VerifyArgs {
  std::optional<std::string> token;
  std::optional<std::string> wallet_label;
  // Used twice: as the audience expected at the end of the chain, and as the key that must have
  // made pop_sig when a proof is given.
  std::string requester;
  std::string action;
  std::optional<std::string> on_node;
  std::vector<std::string> tags;
  // Checks against an empty set, so a grant whose nonce was revoked is not noticed.
  bool no_revocation_check = false;
  bool fail_closed = false;
  // Counts only when the set cannot be fetched and fail_closed is set. With 300, a snapshot 200
  // seconds old still serves, while one 400 seconds old leads to a denial.
  std::uint64_t revocation_ttl = 300;
  // Widens the accepted issuers by the configured roots; it does not replace the ones accepted
  // without it.
  bool use_roots = false;
  // Goes together with pop_sig: one without the other is an error, which two separate optionals
  // cannot express by themselves. The message is hex of any length, the signature 128 hex digits
  // for its 64 bytes.
  std::optional<std::string> pop_msg;
  std::optional<std::string> pop_sig;
  bool pop_bound = false;
  // The cap of 300 is not part of the form: `--pop-max-age 600` arrives here as 600 and has to be
  // capped where it is used.
  std::uint64_t pop_max_age = 30;
  // Method, path and body hash describe the request as it was received. They are optional here,
  // while SignArgs uses an empty string for a method or path that was not given.
  std::optional<std::string> pop_method;
  std::optional<std::string> pop_path;
  std::optional<std::string> pop_body_sha256;
  bool json = false;
  bool operator==(const VerifyArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<VerifyArgs>) {
  using A = VerifyArgs;
  // The braced help of pop_bound is put together from pieces around the domain tag constant, so
  // the text follows if the tag changes.
  return cli::command<A>(
      "verify", "Verify whether a grant token authorizes an action on a node",
      cli::option("token", &A::token, "token",
                  "The grant token (hex capability chain) to check. Or use `--wallet-label`"),
      cli::option("wallet_label", &A::wallet_label, "wallet-label",
                  "Reference a token stored in the wallet by its label instead of `--token`"),
      cli::option("requester", &A::requester, "requester",
                  "Requester: the 64-hex node id presenting the grant (the expected leaf audience)"),
      cli::option("action", &A::action, "action", "Action string to check (e.g. `storage:read`)"),
      cli::option("on_node", &A::on_node, "on-node",
                  "The node the action targets (64-hex). Defaults to this machine's node id"),
      cli::option("tags", &A::tags, "tag",
                  "Self-tags the target node advertises (repeatable), used for tag/all-of resource matches"),
      cli::flag("no_revocation_check", &A::no_revocation_check, "no-revocation-check",
                "Skip the on-chain revocation lookup (verify against an empty revoke set)"),
      cli::flag("fail_closed", &A::fail_closed, "fail-closed",
                "Deny if the revocation set cannot be fetched and the cached snapshot is stale (fail-closed). "
                "Without this flag, a fetch failure falls back to the last-known-good snapshot (fail-open)"),
      cli::option("revocation_ttl", &A::revocation_ttl, "revocation-ttl",
                  "Freshness window (seconds) for the cached revocation snapshot used by --fail-closed")
          .default_to("300"),
      cli::flag("use_roots", &A::use_roots, "use-roots",
                "Also accept chains rooted at these configured roots (from `root add`), at the current time"),
      cli::option("pop_msg", &A::pop_msg, "pop-msg",
                  "Proof-of-possession challenge: hex bytes the requester must have signed. Set together with "
                  "--pop-sig to require, ON TOP OF the chain check, that the presenter HOLDS the leaf audience key "
                  "(a capability alone is a bearer token). This is how a relayed request — a browser over the mesh "
                  "bridge — carries its own proof; the channel adds nothing"),
      cli::option("pop_sig", &A::pop_sig, "pop-sig",
                  "Proof-of-possession signature: hex of a 64-byte Ed25519 signature over --pop-msg by the "
                  "--requester key. Required with --pop-msg; either both or neither"),
      cli::flag("pop_bound", &A::pop_bound, "pop-bound",
                {"Refuse a proof of possession that is not a bound `", zu::tags::kProofOfPossession,
                 "` message. A bound message is always checked (action, target, requester, age) whether or not "
                 "this is set; this flag also refuses unbound, caller-defined challenges, which cannot be checked "
                 "for replay here"}),
      cli::option("pop_max_age", &A::pop_max_age, "pop-max-age",
                  "Oldest accepted bound PoP, in seconds (capped at 300)")
          .default_to("30"),
      cli::option("pop_method", &A::pop_method, "pop-method",
                  "The request's HTTP method; a bound PoP must have been signed for it"),
      cli::option("pop_path", &A::pop_path, "pop-path",
                  "The request's path and query; a bound PoP must have been signed for it"),
      cli::option("pop_body_sha256", &A::pop_body_sha256, "pop-body-sha256",
                  "Hex SHA-256 of the request body; a bound PoP must have been signed for it"),
      cli::flag("json", &A::json, "json", cli_help::kJson));
}

// The signing half of verify's proof check: action, target, method, path and body hash chosen here
// have to match what the verifier is later given, or the bound proof is refused.
struct SignArgs {
  std::string action;
  // The default is the signer's own node id, while verify defaults to the verifier's. For a
  // request to another machine the two defaults differ, so the target must be named here.
  std::optional<std::string> on_node;
  std::string method;
  std::string path;
  // Unset means no body file was named, which differs from a file with no bytes in it. A single
  // `-` is not a file name but standard input.
  std::optional<std::filesystem::path> body_file;
  bool headers = false;
  bool operator==(const SignArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<SignArgs>) {
  using A = SignArgs;
  return cli::command<A>(
      "sign",
      {"Sign a bound proof of possession (", zu::tags::kProofOfPossession,
       ") for one request, with this data dir's key"},
      cli::option("action", &A::action, "action",
                  "The action the request exercises (must equal the verifier's --action)"),
      cli::option("on_node", &A::on_node, "on-node",
                  "The node the action targets (64-hex). Defaults to this data dir's own node id"),
      cli::option("method", &A::method, "method", "HTTP method of the request, when the verifier binds it")
          .default_to(""),
      cli::option("path", &A::path, "path", "HTTP path and query of the request, when the verifier binds it")
          .default_to(""),
      cli::option("body_file", &A::body_file, "body-file",
                  "File whose bytes are the request body (`-` for stdin); its SHA-256 is bound"),
      cli::flag("headers", &A::headers, "headers",
                "Print `X-ZU-Requester`, `X-ZU-Pop-Msg` and `X-ZU-Pop-Sig` header lines instead of JSON"));
}

struct RevokeArgs {
  // No default, so a revocation cannot be sent by leaving the option out. The number is enough to
  // name the grant because nonces are unique per issuer and the issuer is this node.
  std::uint64_t nonce = 0;
  bool operator==(const RevokeArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RevokeArgs>) {
  return cli::command<RevokeArgs>(
      "revoke", "Submit an on-chain RevokeCapability for a nonce this node issued",
      cli::option("nonce", &RevokeArgs::nonce, "nonce", "The nonce of a grant this node issued, to revoke on-chain"));
}

// Same content as WhoamiArgs but a type of its own, since dispatch goes by type and each form has
// its own name and help.
struct RevokedArgs {
  bool json = false;
  bool operator==(const RevokedArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<RevokedArgs>) {
  return cli::command<RevokedArgs>("revoked", "List or inspect the on-chain revoked capability set",
                                   cli::flag("json", &RevokedArgs::json, "json", cli_help::kJson));
}

// ---- service modes ----------------------------------------------------------

// The node-auth responder's options; the daemon embeds them.
struct NodeAuthArgs {
  // Independent of the global --node although both start from the same default: setting one leaves
  // the other unchanged.
  std::string api;
  std::optional<std::string> token;
  // Empty stands for "not given" and is replaced by the first 8 hex digits of the node id.
  std::string label;
  std::optional<std::string> owner;
  // Worded as a negative because flags start false: without it, requests are approved
  // automatically.
  bool no_approve = false;
  // With `cast:` alone, `cast:play` is granted and `mail:send` is not, while `account:` abilities
  // pass regardless. An empty list grants whatever is asked, so dropping the last prefix opens the
  // node instead of closing it.
  std::vector<std::string> grant_prefixes;
  bool operator==(const NodeAuthArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<NodeAuthArgs>) {
  using A = NodeAuthArgs;
  return cli::command<A>(
      "node-auth",
      "Run the passwordless browser<->node auth responder: announce this node, and vouch (mint a node-signed "
      "capability) for browsers that ask, so \"your local node is your login\"",
      cli::option("api", &A::api, "api", cli_help::kApi).default_to(kDefaultNode),
      cli::option("token", &A::token, "token", cli_help::kToken),
      cli::option("label", &A::label, "label",
                  "A human label announced for this node (defaults to the node id's first 8 hex chars)")
          .default_to(""),
      cli::option("owner", &A::owner, "owner", "An optional owner tag announced alongside the node (e.g. your handle)"),
      cli::flag("no_approve", &A::no_approve, "no-approve",
                "Do NOT auto-issue caps: log requests and wait (interactive approval is a follow-up). By default "
                "every well-formed request from a browser is vouched"),
      cli::option("grant_prefixes", &A::grant_prefixes, "grant-prefix",
                  "App-ability prefix this node will grant on request, e.g. `cast:` (repeatable). A requested ability "
                  "is granted iff it starts with one of these; `account:` identity abilities are always granted. "
                  "Omit ⇒ grant any requested ability (open; logged). This is the per-app consent surface"));
}

struct DaemonArgs {
  // Embedding adds the responder's options to the daemon's own. The KV host has no separate --api
  // or --token here; the one pair sits in this member.
  NodeAuthArgs node_auth;
  // Additions only: with an empty list the default namespace and the ones hosted earlier are still
  // served.
  std::vector<std::string> host_ns;
  bool operator==(const DaemonArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<DaemonArgs>) {
  using A = DaemonArgs;
  return cli::command<A>(
      "daemon",
      "Run the zu-iam daemon: the node-auth responder AND the self-provisioning vault KV host (serves "
      "`zu-iam/kvhost/ctl`; hosts persisted + requested namespaces so a vault op never dies on \"nobody serves "
      "zu-kv/<ns>\"). This is what the installed zuapp runs",
      cli::embed(&A::node_auth),
      cli::option("host_ns", &A::host_ns, "host-ns",
                  "Extra vault namespaces to host from boot (repeatable). The operator's default vault namespace "
                  "(this device id) and every previously hosted namespace are always re-hosted"));
}

// Has its own api and token instead of embedding NodeAuthArgs, which would also bring in the
// label, approval and prefix options that mean nothing without a responder.
struct KvHostArgs {
  std::string api;
  std::optional<std::string> token;
  std::vector<std::string> host_ns;
  bool operator==(const KvHostArgs&) const = default;
};
constexpr auto cli_form(cli::Tag<KvHostArgs>) {
  using A = KvHostArgs;
  return cli::command<A>(
      "kv-host",
      "Run ONLY the self-provisioning vault KV host (no node-auth) — for a node that should store vaults but not "
      "vouch for browsers",
      cli::option("api", &A::api, "api", cli_help::kApi).default_to(kDefaultNode),
      cli::option("token", &A::token, "token", cli_help::kToken),
      cli::option("host_ns", &A::host_ns, "host-ns", "Extra vault namespaces to host from boot (repeatable)"));
}

}  // namespace zu_iam::main
