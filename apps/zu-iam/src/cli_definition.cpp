// The command tree of zu-iam: the root, its global options and the eighteen
// subcommands in dispatch order, with every option's value name, kind,
// default and help text. The secret, role, root and account trees and the
// vault options are in cli_definition_trees.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_definition.hpp"
#include "zu/domain_tags.hpp"

namespace zu_iam::main {

using cli::Command;
using cli::flag;
using cli::option;
using cli::positional;

namespace {

// Builds the tree of Command values that the parser works from: a root with two global options and
// the subcommands hung under it. The builders are plain functions listed in one table, and both
// entry points go through that table. Cli::command_definition calls them all, while
// Cli::command_definition_for takes the first argument that names a subcommand and builds that
// branch alone. Option groups declared as types append themselves to a Command the caller passes
// in, so call order is option order. No value is read here and no state is kept between calls.
constexpr const char* kJsonHelp = "Emit JSON instead of plain text";

Command whoami_command_def() {
  Command c("whoami");
  c.arg(flag("json", "json", kJsonHelp));
  c.about = "Print this machine's ZU node id (the principal it acts as)";
  return c;
}

// `--to` and `--nonce` are required but `--action` is not, since `--role` can supply the actions
// instead. Rules between options, such as a role going with root grants only, are told in the help
// texts; the definition itself ties no option to another.
Command grant_command_def() {
  Command c("grant");
  c.arg(option("to", "to", "TO", "Audience: the 64-hex node id receiving the grant").required());
  // The first string is the id and the second the flag as typed, and the two can differ: `--action
  // storage:read --action kv:read` is two uses of one flag, gathered under the id `actions`.
  c.arg(option("actions", "action", "ACTIONS",
               "Actions to allow (repeatable). Supports `prefix:*` and `*` against the action universe")
            .repeatable());
  // Leaving `--resource` out gives `*`, the widest scope, so a narrower grant has to name its
  // resource.
  c.arg(option("resource", "resource", "RESOURCE",
               "Resource scope: `*`/`any`, a 64-hex node id, `tag:<t>`, or `all-of:a,b`")
            .default_to("*"));
  // Appends in place, so the condition options land between `--resource` and `--nonce`. `policy
  // new` makes the same call, which keeps the two commands' limits alike.
  ConditionArgs::augment_args(c);
  // No default could serve here: `revoke` names a grant by its nonce alone, so two grants of one
  // issuer sharing a nonce could not be told apart. The U64 kind is the one `revoke --nonce` and
  // `root reissue --nonce` use, so a nonce accepted here can be given there too.
  c.arg(option("nonce", "nonce", "NONCE", "Issuer-chosen nonce naming this grant for revocation. Unique per issuer")
            .of_kind(cli::Kind::U64)
            .required());
  c.arg(option("parent", "parent", "PARENT",
               "Attenuate this parent grant token instead of minting a fresh root (sub-delegation)"));
  c.arg(option("role", "role", "ROLE", "Mint from a named catalog role instead of inline actions (root grants only)"));
  c.arg(flag("json", "json", "Emit JSON instead of just the token"));
  c.about = "Mint a root grant, or attenuate an existing one, for an audience principal";
  return c;
}

// The whole option list comes from VerifyArgs, so a new verify option belongs there.
Command verify_command_def() {
  Command c("verify");
  VerifyArgs::augment_args(c);
  c.about = "Verify whether a grant token authorizes an action on a node";
  return c;
}

// The signing side of verify's `--pop-*` options. What is bound here by `--method`, `--path` and
// `--body-file` is what verify compares with `--pop-method`, `--pop-path` and `--pop-body-sha256`;
// the body goes in as a file here and as a hash there.
Command sign_command_def() {
  Command c("sign");
  c.arg(option("action", "action", "ACTION",
               "The action the request exercises (must equal the verifier's --action)")
            .required());
  c.arg(option("on_node", "on-node", "ON_NODE",
               "The node the action targets (64-hex). Defaults to this data dir's own node id"));
  // With the empty default, an omitted method or path arrives as an empty string, whereas verify's
  // `--pop-method` and `--pop-path` have no default and stay absent.
  c.arg(option("method", "method", "METHOD", "HTTP method of the request, when the verifier binds it").default_to(""));
  c.arg(option("path", "path", "PATH", "HTTP path and query of the request, when the verifier binds it")
            .default_to(""));
  // Without a default, a request with no body file stays distinct from one that names an empty
  // file.
  c.arg(option("body_file", "body-file", "BODY_FILE",
               "File whose bytes are the request body (`-` for stdin); its SHA-256 is bound")
            .of_kind(cli::Kind::Path));
  c.arg(flag("headers", "headers",
             "Print `X-ZU-Requester`, `X-ZU-Pop-Msg` and `X-ZU-Pop-Sig` header lines instead of JSON"));
  // The tag is turned into a std::string so that `+` can join it to the literals. Taking it from
  // the constant keeps the help in step if the tag changes.
  c.about = "Sign a bound proof of possession (" + std::string(zu::tags::kProofOfPossession) +
            ") for one request, with this data dir's key";
  return c;
}

// No issuer is asked for: the nonce is unique per issuer, and the issuer is this node.
Command revoke_command_def() {
  Command c("revoke");
  c.arg(option("nonce", "nonce", "NONCE", "The nonce of a grant this node issued, to revoke on-chain")
            .of_kind(cli::Kind::U64)
            .required());
  c.about = "Submit an on-chain RevokeCapability for a nonce this node issued";
  return c;
}

Command revoked_command_def() {
  Command c("revoked");
  c.arg(flag("json", "json", kJsonHelp));
  c.about = "List or inspect the on-chain revoked capability set";
  return c;
}

Command policy_command_def() {
  Command c("policy");
  // `policy` does no work of its own, so a bare `zu-iam policy` is an incomplete command.
  c.requires_subcommand();

  Command fresh("new");
  // Required here, unlike in grant, because this command has no `--role` to take the actions from.
  fresh.arg(option("actions", "action", "ACTIONS").required().repeatable());
  fresh.arg(option("resource", "resource", "RESOURCE").default_to("*"));
  ConditionArgs::augment_args(fresh);
  fresh.about = "Build a single-statement Allow policy document from flags and print it as JSON";
  // The child must be complete before it is moved in: an option added to `fresh` after this line
  // would not reach the tree.
  c.subcommand(std::move(fresh));

  Command validate("validate");
  // Optional, so that leaving the path out selects stdin and a policy can be piped straight from
  // `policy new`.
  validate.arg(positional("file", "FILE", "Path to a policy JSON file. Reads stdin if omitted").of_kind(cli::Kind::Path));
  validate.about = "Validate a policy document (from a file or stdin) and report what it grants";
  c.subcommand(std::move(validate));

  Command inspect("inspect");
  inspect.arg(positional("token", "TOKEN", "The grant token (hex capability chain)").required());
  inspect.arg(flag("json", "json", kJsonHelp));
  inspect.about = "Inspect a grant token: decode it and print its scope (does not verify against a node)";
  c.subcommand(std::move(inspect));

  c.about = "Author, validate, or inspect policy documents and grant tokens";
  return c;
}

Command wallet_command_def() {
  Command c("wallet");
  c.requires_subcommand();

  Command add("add");
  add.arg(positional("alias", "ALIAS", "Alias to store the capability under").required());
  add.arg(positional("node_id", "NODE_ID", "The target node id (64 hex) this capability acts on").required());
  // Positionals are filled in order, so the optional one has to come last: `wallet add cam <node
  // id>` fills the first two and leaves the token to be read from stdin.
  add.arg(positional("token", "TOKEN", "The capability token (hex). Reads stdin if omitted"));
  add.arg(option("orgs", "org", "ORGS", "Enrol into an organization (repeatable) — for `--on org=<x>`").repeatable());
  add.arg(option("workspaces", "workspace", "WORKSPACES",
                 "Put into a named workspace (repeatable) — for `--on workspace=<x>`")
              .repeatable());
  add.about = "Store a grant token under a label";
  c.subcommand(std::move(add));

  Command list("list");
  list.arg(flag("json", "json", kJsonHelp));
  list.about = "List stored grant labels";
  c.subcommand(std::move(list));

  Command show("show");
  show.arg(positional("alias", "ALIAS", "Alias to show").required());
  show.arg(flag("json", "json", kJsonHelp));
  show.about = "Show a stored grant: its token and decoded scope";
  c.subcommand(std::move(show));

  Command rm("rm");
  rm.arg(positional("alias", "ALIAS", "Alias to remove").required());
  rm.about = "Remove a stored grant by label";
  c.subcommand(std::move(rm));

  c.about = "Store and manage held grant tokens";
  return c;
}

// claim and request describe a new device and so take its public key and node id. approve and
// revoke act on one already listed and need no more than its id, which both take from
// DeviceIdArgs.
Command device_command_def() {
  Command c("device");
  c.requires_subcommand();

  Command claim("claim");
  claim.arg(positional("device_id", "DEVICE_ID", "The device id to claim as admin").required());
  claim.arg(option("pub_b64", "pub", "PUB_B64",
                   "The device's compact ECDSA pub (base64url of 04||x||y) used to authenticate it")
                .required());
  // The fallback is this machine's node id, which depends on the identity in the chosen data dir.
  // It can't be a fixed default_to, so the option stays absent and the help names the fallback.
  claim.arg(option("node_id", "node-id", "NODE_ID",
                   "The device's ZU NodeId (64-hex) — the cap principal a minted grant binds to. Defaults to "
                   "this machine's node id"));
  claim.about = "TOFU first claim: become the admin device if no admin exists yet (binds this node id)";
  c.subcommand(std::move(claim));

  Command request("request");
  request.arg(positional("device_id", "DEVICE_ID", "The device id requesting enrollment").required());
  request.arg(option("pub_b64", "pub", "PUB_B64", "The device's compact ECDSA pub (base64url of 04||x||y)").required());
  request.arg(option("node_id", "node-id", "NODE_ID",
                     "The device's ZU NodeId (64-hex). Defaults to this machine's node id"));
  // An empty default lets the command go through without a label.
  request.arg(option("label", "label", "LABEL", "A human label for the device").default_to(""));
  request.about = "Request enrollment as a pending device (an admin approves it)";
  c.subcommand(std::move(request));

  Command list("list");
  list.arg(flag("json", "json", kJsonHelp));
  list.about = "List enrolled/pending devices";
  c.subcommand(std::move(list));

  Command approve("approve");
  DeviceIdArgs::augment_args(approve);
  approve.about = "Approve a pending device, promoting it to admin";
  c.subcommand(std::move(approve));

  Command revoke("revoke");
  DeviceIdArgs::augment_args(revoke);
  revoke.about = "Revoke (remove) a device. The last admin cannot be revoked";
  c.subcommand(std::move(revoke));

  c.about = "Enroll and manage this operator's devices (the P-256<->NodeId device registry)";
  return c;
}

// Takes exactly the options of NodeAuthArgs, which daemon starts from as well, so a change to that
// group alters both commands.
Command node_auth_command_def() {
  Command c("node-auth");
  NodeAuthArgs::augment_args(c);
  c.about =
      "Run the passwordless browser<->node auth responder: announce this node, and vouch (mint a node-signed "
      "capability) for browsers that ask, so \"your local node is your login\"";
  return c;
}

// Shared by NodeAuthArgs and kv-host, which define `--api` and `--token` separately but describe
// them alike.
constexpr const char* kApiHelp = "Local ZU node HTTP API base URL";
constexpr const char* kTokenHelp = "ZU node API token (else discovered from $ZU_API_TOKEN / the data dir)";

// A superset of node-auth: the same responder options, plus `--host-ns` for the vault host that
// runs beside it.
Command daemon_command_def() {
  Command c("daemon");
  NodeAuthArgs::augment_args(c);
  // These namespaces add to the ones hosted anyway. `--host-ns a --host-ns b` asks for two more;
  // leaving the flag out still hosts the default namespace and the earlier ones.
  c.arg(option("host_ns", "host-ns", "HOST_NS",
               "Extra vault namespaces to host from boot (repeatable). The operator's default vault namespace "
               "(this device id) and every previously hosted namespace are always re-hosted")
            .repeatable());
  c.about =
      "Run the zu-iam daemon: the node-auth responder AND the self-provisioning vault KV host (serves "
      "`zu-iam/kvhost/ctl`; hosts persisted + requested namespaces so a vault op never dies on \"nobody serves "
      "zu-kv/<ns>\"). This is what the installed zuapp runs";
  return c;
}

// `--api` and `--token` are written out here instead of calling NodeAuthArgs, which would also
// bring in `--label`, `--owner`, `--no-approve` and `--grant-prefix`, options that mean nothing
// without the responder.
Command kv_host_command_def() {
  Command c("kv-host");
  c.arg(option("api", "api", "API", kApiHelp).default_to(std::string(kDefaultNode)));
  c.arg(option("token", "token", "TOKEN", kTokenHelp));
  c.arg(option("host_ns", "host-ns", "HOST_NS", "Extra vault namespaces to host from boot (repeatable)").repeatable());
  c.about =
      "Run ONLY the self-provisioning vault KV host (no node-auth) — for a node that should store vaults but not "
      "vouch for browsers";
  return c;
}

Command name_command_def() {
  Command c("name");
  c.requires_subcommand();

  Command bind("bind");
  bind.arg(positional("name", "NAME", "The human name: lowercase `[a-z0-9-]`, up to 63 bytes, e.g. `camera-1`")
               .required());
  bind.arg(positional("node", "NODE", "The node id (64-hex) the name points to").required());
  // Because of the default, a binding made without `--days` lapses after 365 days. No expiry has
  // to be asked for with `--days 0`, so a script that omits the flag needs to renew.
  bind.arg(option("days", "days", "DAYS",
                  "Lease length in days; `0` = no expiry. A finite lease keeps a stale name from outliving its node")
               .of_kind(cli::Kind::U64)
               .default_to("365"));
  bind.about =
      "Bind a name to a node id, signed by this identity (a name others resolve iff they trust you as a root). "
      "Re-binding the same name supersedes the old binding";
  c.subcommand(std::move(bind));

  Command resolve("resolve");
  resolve.arg(positional("name", "NAME", "The name to resolve").required());
  resolve.about = "Resolve a name to a node id using held bindings + your accepted roots (and your own key)";
  c.subcommand(std::move(resolve));

  Command ls("ls");
  ls.about = "List the name bindings held in this data dir";
  c.subcommand(std::move(ls));

  c.about =
      "Human-readable node names: signed `name -> node id` bindings, resolved through trusted roots (chain-free; "
      "replaces the on-chain NameClaim). Bind your own nodes, or an org root's fleet";
  return c;
}

Command attest_command_def() {
  Command c("attest");
  c.requires_subcommand();

  Command google("google");
  google.arg(option("subject", "subject", "SUBJECT",
                    "The node being attested (64-hex). Defaults to this node's own id (self-attestation)"));
  // As with `name bind`, 0 turns expiry off and has to be typed. The default of 30 is shorter
  // because expiry is what ends an attestation for a verifier that works offline.
  google.arg(option("days", "days", "DAYS",
                    "Attestation lifetime in days (short expiries are the offline half of revocation); 0 = never")
                 .of_kind(cli::Kind::U64)
                 .default_to("30"));
  // Added to google alone, so `--ns`, `--kv-node` and `--caps` are not part of `attest show` or
  // `attest verify`, which work on held attestations.
  VaultArgs::augment_args(google);
  google.arg(flag("json", "json", "Emit only the attestation JSON on stdout (no pretty framing)"));
  google.about =
      "Run the Google OIDC flow (native app: 127.0.0.1 loopback redirect + PKCE S256), verify the ID token against "
      "Google's JWKS, and issue a signed EmailVerified attestation at level 1 (social) — the claim carries the "
      "email's hash, never the address";
  c.subcommand(std::move(google));

  Command show("show");
  show.arg(flag("json", "json", kJsonHelp));
  show.about = "List the attestations held in this data dir, with their offline verify status";
  c.subcommand(std::move(show));

  Command verify("verify");
  // Three sources hang on this one optional argument: a path reads that file, `-` reads stdin, and
  // no argument reads stdin when piped or else checks the stored attestations. A default value
  // would hide the third case.
  verify.arg(positional("file", "FILE",
                        "Path to an attestation JSON file (`-` = stdin). Omitted: reads stdin when piped, else "
                        "verifies every stored attestation")
                 .of_kind(cli::Kind::Path));
  verify.about =
      "Offline-verify an attestation: from a file, from piped JSON, or — with neither — every stored one. Exits "
      "non-zero if verification fails. Checks signature + expiry against the attestation's NAMED provider key; "
      "whether you trust that provider is your trust policy";
  c.subcommand(std::move(verify));

  c.about =
      "Real-world identity attestations (docs/real-world-identity.md): run an attestor flow to bind a node to a "
      "verified external identity, and inspect/verify held attestations offline";
  return c;
}

Command account_command_def() {
  Command c("account");
  c.requires_subcommand();
  // Adds the children and nothing else, so the subcommand requirement and the about text have to
  // be set here.
  AccountCommands::augment_subcommands(c);
  c.about =
      "One human account owning many devices (docs/accounts.md): the account IS a root Ed25519 keypair that never "
      "runs a node; devices are enrolled under it (accepted-roots append + a minted capability chain rooted at the "
      "account key) and listed in a signed device index";
  return c;
}

}  // namespace

// Limits shared by `grant` and `policy new`. The two times have defaults; the ceilings, the ports
// and the path prefix have none, so a limit that was not given stays distinct from one set to 0.
void ConditionArgs::augment_args(Command& cmd) {
  cmd.arg(option("expires_in", "expires-in", "EXPIRES_IN", "Expiry as seconds-from-now (e.g. `--expires-in 3600`). 0 = never")
              .of_kind(cli::Kind::U64)
              .default_to("0"));
  // Both times count from now, not from each other: `--activates-in 600 --expires-in 3600` leaves
  // a window of 3000 seconds. An activation delay at or past a non-zero expiry leaves no window.
  cmd.arg(option("activates_in", "activates-in", "ACTIVATES_IN",
                 "Activation delay: grant is not valid until this many seconds from now")
              .of_kind(cli::Kind::U64)
              .default_to("0"));
  // Without a default, leaving the option out means no ceiling, while `--max-cpu 0` is a ceiling
  // of zero.
  cmd.arg(option("max_cpu", "max-cpu", "MAX_CPU", "Ceiling: max CPU cores a deploy under this grant may request")
              .of_kind(cli::Kind::U32));
  cmd.arg(option("max_mem_mb", "max-mem-mb", "MAX_MEM_MB", "Ceiling: max memory (MB)").of_kind(cli::Kind::U32));
  cmd.arg(option("max_credits", "max-credits", "MAX_CREDITS", "Ceiling: max whole credits spendable").of_kind(cli::Kind::U64));
  // The U16 kind holds values to 0 through 65535, the range of a port number. Repeating the flag
  // widens the set of allowed ports.
  cmd.arg(option("allowed_ports", "allowed-port", "ALLOWED_PORTS",
                 "Restrict tunnels under this grant to this remote port (repeatable)")
              .of_kind(cli::Kind::U16)
              .repeatable());
  cmd.arg(option("path_prefix", "path-prefix", "PATH_PREFIX",
                 "Confine sync/file writes under this grant to paths beneath this prefix"));
}

// The options form three groups: what is being checked (token, requester, action, node, tags), how
// revocation and roots are consulted, and the proof of possession. The proof adds to the chain
// check and does not replace it.
void VerifyArgs::augment_args(Command& cmd) {
  // A std::string copy, because the `--pop-bound` help below joins the tag to literals with `+`.
  const std::string tag(zu::tags::kProofOfPossession);
  // Not required, since `--wallet-label` can stand in for it. That one of the two must be present
  // is not expressed in the definition.
  cmd.arg(option("token", "token", "TOKEN",
                 "The grant token (hex capability chain) to check. Or use `--wallet-label`"));
  cmd.arg(option("wallet_label", "wallet-label", "WALLET_LABEL",
                 "Reference a token stored in the wallet by its label instead of `--token`"));
  // Required because the chain's last audience is compared with it; a token alone does not say who
  // is presenting it.
  cmd.arg(option("requester", "requester", "REQUESTER",
                 "Requester: the 64-hex node id presenting the grant (the expected leaf audience)")
              .required());
  cmd.arg(option("action", "action", "ACTION", "Action string to check (e.g. `storage:read`)").required());
  cmd.arg(option("on_node", "on-node", "ON_NODE",
                 "The node the action targets (64-hex). Defaults to this machine's node id"));
  // These stand for the target node's own tags. A grant scoped to `tag:<t>` can match only if that
  // tag is passed here.
  cmd.arg(option("tags", "tag", "TAGS",
                 "Self-tags the target node advertises (repeatable), used for tag/all-of resource matches")
              .repeatable());
  cmd.arg(flag("no_revocation_check", "no-revocation-check",
               "Skip the on-chain revocation lookup (verify against an empty revoke set)"));
  // Decides what a failed fetch means. With the flag, a snapshot older than `--revocation-ttl`
  // leads to a denial; without it, the last good snapshot is used whatever its age. At the default
  // of 300, a snapshot 200 seconds old still counts as fresh and one of 400 seconds does not.
  cmd.arg(flag("fail_closed", "fail-closed",
               "Deny if the revocation set cannot be fetched and the cached snapshot is stale (fail-closed). "
               "Without this flag, a fetch failure falls back to the last-known-good snapshot (fail-open)"));
  cmd.arg(option("revocation_ttl", "revocation-ttl", "REVOCATION_TTL",
                 "Freshness window (seconds) for the cached revocation snapshot used by --fail-closed")
              .of_kind(cli::Kind::U64)
              .default_to("300"));
  cmd.arg(flag("use_roots", "use-roots",
               "Also accept chains rooted at these configured roots (from `root add`), at the current time"));
  // Goes with `--pop-sig`: both or neither. Neither is marked required, since a check without a
  // proof of possession is a valid use.
  cmd.arg(option("pop_msg", "pop-msg", "POP_MSG",
                 "Proof-of-possession challenge: hex bytes the requester must have signed. Set together with "
                 "--pop-sig to require, ON TOP OF the chain check, that the presenter HOLDS the leaf audience key "
                 "(a capability alone is a bearer token). This is how a relayed request — a browser over the mesh "
                 "bridge — carries its own proof; the channel adds nothing"));
  cmd.arg(option("pop_sig", "pop-sig", "POP_SIG",
                 "Proof-of-possession signature: hex of a 64-byte Ed25519 signature over --pop-msg by the "
                 "--requester key. Required with --pop-msg; either both or neither"));
  // Tightens what is accepted and does not switch the bound checks on: a bound message is checked
  // either way. The flag's effect is to refuse a proof whose message is in the caller's own
  // format.
  cmd.arg(flag("pop_bound", "pop-bound",
               "Refuse a proof of possession that is not a bound `" + tag +
                   "` message. A bound message is always checked (action, target, requester, age) whether or not "
                   "this is set; this flag also refuses unbound, caller-defined challenges, which cannot be checked "
                   "for replay here"));
  // Values above 300 bring no longer window, as the age is capped there: `--pop-max-age 600` acts
  // like 300. The default of 30 leaves little time between signing and checking.
  cmd.arg(option("pop_max_age", "pop-max-age", "POP_MAX_AGE", "Oldest accepted bound PoP, in seconds (capped at 300)")
              .of_kind(cli::Kind::U64)
              .default_to("30"));
  // No default, so an omitted method stays absent and is not mistaken for an empty one. The path
  // and body hash below follow the same pattern.
  cmd.arg(option("pop_method", "pop-method", "POP_METHOD",
                 "The request's HTTP method; a bound PoP must have been signed for it"));
  cmd.arg(option("pop_path", "pop-path", "POP_PATH",
                 "The request's path and query; a bound PoP must have been signed for it"));
  cmd.arg(option("pop_body_sha256", "pop-body-sha256", "POP_BODY_SHA256",
                 "Hex SHA-256 of the request body; a bound PoP must have been signed for it"));
  cmd.arg(flag("json", "json", kJsonHelp));
}

// The responder's options, used by both node-auth and daemon. What it hands out is governed by
// `--no-approve` and `--grant-prefix`; with neither given, well-formed requests are granted
// whatever ability they name.
void NodeAuthArgs::augment_args(Command& cmd) {
  // Starts from the same kDefaultNode as kv-host's `--api` and the root's `--node`, so changing
  // that constant moves all three.
  cmd.arg(option("api", "api", "API", kApiHelp).default_to(std::string(kDefaultNode)));
  cmd.arg(option("token", "token", "TOKEN", kTokenHelp));
  // The empty default marks a label not given; the real fallback comes from the node id, which no
  // fixed text could hold.
  cmd.arg(option("label", "label", "LABEL",
                 "A human label announced for this node (defaults to the node id's first 8 hex chars)")
              .default_to(""));
  cmd.arg(option("owner", "owner", "OWNER", "An optional owner tag announced alongside the node (e.g. your handle)"));
  cmd.arg(flag("no_approve", "no-approve",
               "Do NOT auto-issue caps: log requests and wait (interactive approval is a follow-up). By default "
               "every well-formed request from a browser is vouched"));
  // With `--grant-prefix cast:`, a request for `cast:play` is granted and one for `camera:view` is
  // not, while `account:` abilities pass regardless. The first prefix given narrows the set, since
  // none at all means any ability; further prefixes widen it again.
  cmd.arg(option("grant_prefixes", "grant-prefix", "GRANT_PREFIXES",
                 "App-ability prefix this node will grant on request, e.g. `cast:` (repeatable). A requested ability "
                 "is granted iff it starts with one of these; `account:` identity abilities are always granted. "
                 "Omit ⇒ grant any requested ability (open; logged). This is the per-app consent surface")
              .repeatable());
}

void DeviceIdArgs::augment_args(Command& cmd) {
  cmd.arg(positional("device_id", "DEVICE_ID", "The device id").required());
}

namespace {

// Pairs a name with its builder so that an argument can be matched without building a Command. The
// two must agree: under a wrong name, command_definition_for would not find the branch for the
// word users type.
struct SubcommandDef {
  std::string_view name;  // the name its definition gives it
  // A pointer and not a finished Command, which keeps the table constexpr and puts off the
  // building until make() is called.
  Command (*make)();
};

// Dispatch order.
constexpr SubcommandDef kSubcommandDefs[] = {
    {"whoami", whoami_command_def}, {"grant", grant_command_def}, {"verify", verify_command_def},
    {"sign", sign_command_def}, {"revoke", revoke_command_def}, {"revoked", revoked_command_def},
    {"policy", policy_command_def}, {"role", role_command_def}, {"wallet", wallet_command_def},
    {"root", root_command_def}, {"device", device_command_def}, {"secret", secret_command_def},
    {"node-auth", node_auth_command_def}, {"daemon", daemon_command_def}, {"kv-host", kv_host_command_def},
    {"name", name_command_def}, {"attest", attest_command_def}, {"account", account_command_def},
};

// The root and its global options, without subcommands.
Command root_definition() {
  // The common start of the full and the narrow tree. Options added here appear in both, so a
  // short parse accepts the same global options as a full one.
  Command root("zu-iam");
  root.arg(option("data_dir", "data-dir", "DATA_DIR",
                  "Identity + state data dir (holds identity/node.key and iam/). Defaults to the standard ZU data dir")
               .of_kind(cli::Kind::Path)
               .global());
  // Being global, this is also what the vault commands' `--kv-node` falls back to.
  root.arg(option("node", "node", "NODE",
                  "ZU node HTTP API base URL (for on-chain revocation lookups and revoke submission)")
               .default_to(std::string(kDefaultNode))
               .global());
  // Set before any subcommand is attached; callers are expected to add at least one to the
  // returned root.
  root.requires_subcommand();
  root.version = std::string(kVersion);
  root.about = "IAM over ZU capabilities: mint, attenuate, verify, revoke, and manage roles/wallet/roots.";
  return root;
}

}  // namespace

// Builds every subcommand on each call, in table order. This is the cost that
// command_definition_for avoids when it recognises a name.
void Commands::augment_subcommands(Command& root) {
  for (const auto& def : kSubcommandDefs) root.subcommand(def.make());
}

Command Cli::command_definition() {
  Command root = root_definition();
  Commands::augment_subcommands(root);
  return root;
}

// Gives a root holding one subcommand, or nullopt when no argument names one. The result is a
// guess made before parsing: in `--data-dir wallet whoami` the value `wallet` matches first and
// the wrong branch is built. Cli::from_arg_matches allows for this by turning to the full tree
// whenever the narrow parse does not succeed.
std::optional<Command> Cli::command_definition_for(const std::vector<std::string>& args) {
  // The arguments must be the outer loop. In `secret grant`, `secret` comes first and wins; with
  // the loops swapped, the table's order would decide and pick the top-level `grant`.
  for (const auto& arg : args) {
    for (const auto& def : kSubcommandDefs) {
      // The whole word has to match, so `--json` or an abbreviated name selects nothing.
      if (arg != def.name) continue;
      Command root = root_definition();
      root.subcommand(def.make());
      return root;
    }
  }
  // Reached for empty arguments or a lone `--help`, among others; the caller then needs the full
  // tree.
  return std::nullopt;
}

}  // namespace zu_iam::main
