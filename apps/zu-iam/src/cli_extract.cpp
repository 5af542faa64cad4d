// Turning the parser's matches into the typed command: the chosen subcommand
// (and nested subcommand) by exact name, and each record field by field in
// record order. Values are taken out of the matches as they are read.

#include <array>
#include <utility>

#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {
namespace {

// The from_arg_matches members further down spell this same type out in full, so their results
// pass straight into nested, variant_of and command_of.
template <class T>
using Extracted = zu::Expected<T, CliError>;

// Reads one record's fields; remembers the first failure, which `done`
// returns instead of the record.
class Fields {
 public:
  // Keeps a reference and takes values only when asked, so the matches must outlive this object. A
  // shared set such as ConditionArgs may take its own ids from the same matches between two calls
  // here.
  explicit Fields(Matches& m) : m_(m) {}

  // A missing value is recorded by require and an empty string is returned, so a caller can read
  // field after field without checking each one. That empty string can't pass for real input,
  // because done then returns the recorded error instead of the record.
  std::string text(const char* id) { return require(m_.take_text(id), id).value_or(std::string()); }
  // Absence is a valid answer here: nullopt goes into the record and no error is noted, unlike
  // text.
  std::optional<std::string> optional_text(const char* id) { return m_.take_text(id); }
  std::optional<std::filesystem::path> optional_path(const char* id) {
    auto p = m_.take_path(id);
    if (!p) return std::nullopt;
    return std::filesystem::path(std::move(*p));
  }
  // The 0 returned for a missing number is not a default, since the error is already recorded and
  // done will fail. A real 0 is accepted, because require tests the optional and not the number in
  // it.
  std::uint64_t u64(const char* id) { return require(m_.take_number(id, cli::Kind::U64), id).value_or(0); }
  std::optional<std::uint64_t> optional_u64(const char* id) { return m_.take_number(id, cli::Kind::U64); }
  std::optional<std::uint32_t> optional_u32(const char* id) {
    auto n = m_.take_number(id, cli::Kind::U32);
    if (!n) return std::nullopt;
    // The cast keeps only the low 32 bits, so 4294967296 would become 0 with no error. The kind
    // passed to take_number must therefore stay in step with the cast.
    return static_cast<std::uint32_t>(*n);
  }
  // Keeps the order of the matches, and no numbers gives an empty vector rather than an error.
  // Kind and cast must agree here too: 70000 cut to 16 bits would become 4464.
  std::vector<std::uint16_t> u16_list(const char* id) {
    std::vector<std::uint16_t> out;
    for (auto n : m_.take_numbers(id, cli::Kind::U16)) out.push_back(static_cast<std::uint16_t>(n));
    return out;
  }
  // A switch that is off has to arrive as false. No value at all is reported as a missing
  // argument, so an id that yields nothing fails loudly instead of reading as off.
  bool flag(const char* id) { return require(m_.take_flag(id), id).value_or(false); }
  // Bypasses require, so an absent list is never reported as a missing argument.
  std::vector<std::string> texts(const char* id) { return m_.take_texts(id); }

  // Folds in a set that was extracted by its own Fields with its own error slot. The earliest
  // failure wins: if a grant lacks both "resource" and "expires_in", the message names "resource",
  // which is read first. T must be default constructible, as a failed set is replaced by T{} so
  // that reading can go on.
  template <class T>
  T nested(Extracted<T> set) {
    if (!set) {
      if (!error_) error_ = std::move(set).error();
      return T{};
    }
    return std::move(*set);
  }

  // Has to be the last call on this object, because it moves the stored error out. Skipping it
  // would let the empty strings and zeros that were returned for missing arguments reach the
  // command as if they had been typed.
  template <class T>
  Extracted<T> done(T record) {
    if (error_) return zu::unexpected(std::move(*error_));
    return record;
  }

 private:
  template <class V>
  std::optional<V> require(std::optional<V> v, const char* id) {
    // Only the first failure is kept, so the order of the reads decides the message: with "to" and
    // "nonce" both missing from a grant, the user is told about "to".
    if (!v && !error_) error_ = cli::missing_argument(id);
    return v;
  }

  Matches& m_;
  std::optional<CliError> error_;
};

// Stops the build on a target with a 4-byte size type, so a number read as u64 keeps its full
// range when it is held as a size.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "unsigned size is a 64-bit word");

// The chosen subcommand of this level, or the missing-subcommand failure.
Extracted<std::unique_ptr<cli::SubcommandMatch>> chosen(Matches& m) {
  auto sub = m.take_subcommand();
  // The pointer is tested before it is wrapped, so a successful result is never null and callers
  // may use (*sub)->name after checking the Expected alone.
  if (!sub) return zu::unexpected(cli::missing_subcommand());
  return sub;
}

// Wraps an extracted payload as one variant of a nested choice.
template <class Choice, class Payload>
Extracted<Choice> variant_of(typename Choice::Kind kind, Extracted<Payload> payload) {
  if (!payload) return zu::unexpected(std::move(payload).error());
  // The kind is stored beside the payload because the payload type can't always tell the choices
  // apart: "attach" and "detach" both carry RoleAttachArgs.
  return Choice{kind, std::move(*payload)};
}

// Takes no kind, unlike variant_of: the type T alone selects the alternative of Commands. A
// failure is passed on unchanged, so the message still names the argument or subcommand that
// caused it.
template <class T>
Extracted<Commands> command_of(Extracted<T> value) {
  if (!value) return zu::unexpected(std::move(value).error());
  return Commands{std::move(*value)};
}

// ---- records ----

Extracted<WhoamiArgs> whoami_args(Matches& m) {
  Fields f(m);
  WhoamiArgs a;
  a.json = f.flag("json");
  return f.done(std::move(a));
}

// The conditions are not a separate level of the command line: ConditionArgs takes its ids from
// the same matches as the grant's own fields. The two sets must therefore use different ids, or
// one would take a value meant for the other.
Extracted<GrantArgs> grant_args(Matches& m) {
  Fields f(m);
  GrantArgs a;
  a.to = f.text("to");
  a.actions = f.texts("actions");
  a.resource = f.text("resource");
  a.conditions = f.nested(ConditionArgs::from_arg_matches(m));
  a.nonce = f.u64("nonce");
  a.parent = f.optional_text("parent");
  a.role = f.optional_text("role");
  a.json = f.flag("json");
  return f.done(std::move(a));
}

// Only requester, action, the two numbers and the flags can fail here. Both token and wallet_label
// are optional reads, so a record results whichever of them was given, and code using it must look
// at both.
Extracted<VerifyArgs> verify_args(Matches& m) {
  Fields f(m);
  VerifyArgs a;
  a.token = f.optional_text("token");
  a.wallet_label = f.optional_text("wallet_label");
  a.requester = f.text("requester");
  a.action = f.text("action");
  a.on_node = f.optional_text("on_node");
  a.tags = f.texts("tags");
  a.no_revocation_check = f.flag("no_revocation_check");
  a.fail_closed = f.flag("fail_closed");
  a.revocation_ttl = f.u64("revocation_ttl");
  a.use_roots = f.flag("use_roots");
  a.pop_msg = f.optional_text("pop_msg");
  a.pop_sig = f.optional_text("pop_sig");
  a.pop_bound = f.flag("pop_bound");
  a.pop_max_age = f.u64("pop_max_age");
  a.pop_method = f.optional_text("pop_method");
  a.pop_path = f.optional_text("pop_path");
  a.pop_body_sha256 = f.optional_text("pop_body_sha256");
  a.json = f.flag("json");
  return f.done(std::move(a));
}

Extracted<SignArgs> sign_args(Matches& m) {
  Fields f(m);
  SignArgs a;
  a.action = f.text("action");
  a.on_node = f.optional_text("on_node");
  a.method = f.text("method");
  a.path = f.text("path");
  // Only the path is recorded; the file is not opened during extraction.
  a.body_file = f.optional_path("body_file");
  a.headers = f.flag("headers");
  return f.done(std::move(a));
}

Extracted<RevokeArgs> revoke_args(Matches& m) {
  Fields f(m);
  RevokeArgs a;
  a.nonce = f.u64("nonce");
  return f.done(a);
}

Extracted<RevokedArgs> revoked_args(Matches& m) {
  Fields f(m);
  RevokedArgs a;
  a.json = f.flag("json");
  return f.done(a);
}

Extracted<PolicyCommands> policy_commands(Matches& m) {
  using K = PolicyCommands::Kind;
  auto sub = chosen(m);
  if (!sub) return zu::unexpected(std::move(sub).error());
  // Both name and the nested matches live in the object that sub owns, so sub has to stay in scope
  // until the function returns. Even the final error still reads name.
  const std::string& name = (*sub)->name;
  Matches& s = (*sub)->matches;
  // Creating the reader before the name is known takes nothing from the matches. One reader serves
  // whichever branch runs, and only one branch can run, so done is called at most once.
  Fields f(s);
  if (name == "new") {
    PolicyNewArgs a;
    a.actions = f.texts("actions");
    a.resource = f.text("resource");
    a.conditions = f.nested(ConditionArgs::from_arg_matches(s));
    return variant_of<PolicyCommands>(K::New, f.done(std::move(a)));
  }
  if (name == "validate") {
    PolicyValidateArgs a;
    // Leaving the file out gives nullopt and not an error, so the command must handle having no
    // path.
    a.file = f.optional_path("file");
    return variant_of<PolicyCommands>(K::Validate, f.done(std::move(a)));
  }
  if (name == "inspect") {
    PolicyInspectArgs a;
    a.token = f.text("token");
    a.json = f.flag("json");
    return variant_of<PolicyCommands>(K::Inspect, f.done(std::move(a)));
  }
  return zu::unexpected(cli::unrecognized_subcommand(name));
}

Extracted<RoleCommands> role_commands(Matches& m) {
  using K = RoleCommands::Kind;
  auto sub = chosen(m);
  if (!sub) return zu::unexpected(std::move(sub).error());
  const std::string& name = (*sub)->name;
  Fields f((*sub)->matches);
  if (name == "put") {
    RolePutArgs a;
    a.name = f.text("name");
    // The policy file and the description may both be absent, so of these three only the name can
    // make "put" fail.
    a.policy = f.optional_path("policy");
    a.description = f.optional_text("description");
    return variant_of<RoleCommands>(K::Put, f.done(std::move(a)));
  }
  if (name == "get") {
    RoleGetArgs a;
    a.name = f.text("name");
    return variant_of<RoleCommands>(K::Get, f.done(std::move(a)));
  }
  if (name == "list") {
    RoleListArgs a;
    a.json = f.flag("json");
    return variant_of<RoleCommands>(K::List, f.done(a));
  }
  if (name == "rm") {
    RoleRmArgs a;
    a.name = f.text("name");
    return variant_of<RoleCommands>(K::Rm, f.done(std::move(a)));
  }
  // The two names need the same two arguments, so they share a record and differ only in the kind:
  // "detach" gives K::Detach with principal and role filled in. The outer test admits just these
  // names, which is why a plain else to Detach is enough.
  if (name == "attach" || name == "detach") {
    RoleAttachArgs a;
    a.principal = f.text("principal");
    a.role = f.text("role");
    return variant_of<RoleCommands>(name == "attach" ? K::Attach : K::Detach, f.done(std::move(a)));
  }
  if (name == "effective-grants") {
    EffectiveGrantsArgs a;
    a.principal = f.text("principal");
    a.json = f.flag("json");
    return variant_of<RoleCommands>(K::EffectiveGrants, f.done(std::move(a)));
  }
  if (name == "audit") {
    AuditArgs a;
    a.since = f.u64("since");
    a.json = f.flag("json");
    return variant_of<RoleCommands>(K::Audit, f.done(a));
  }
  // Nothing is read for this choice, so there is no record to check with done and std::monostate
  // fills the payload slot.
  if (name == "compact") return RoleCommands{K::Compact, std::monostate{}};
  return zu::unexpected(cli::unrecognized_subcommand(name));
}

Extracted<WalletCommands> wallet_commands(Matches& m) {
  using K = WalletCommands::Kind;
  auto sub = chosen(m);
  if (!sub) return zu::unexpected(std::move(sub).error());
  const std::string& name = (*sub)->name;
  Fields f((*sub)->matches);
  if (name == "add") {
    WalletAddArgs a;
    a.alias = f.text("alias");
    a.node_id = f.text("node_id");
    a.token = f.optional_text("token");
    // A wallet entry with no orgs or workspaces is accepted, as empty lists raise no error. Only
    // alias and node_id are required.
    a.orgs = f.texts("orgs");
    a.workspaces = f.texts("workspaces");
    return variant_of<WalletCommands>(K::Add, f.done(std::move(a)));
  }
  if (name == "list") {
    WalletListArgs a;
    a.json = f.flag("json");
    return variant_of<WalletCommands>(K::List, f.done(a));
  }
  if (name == "show") {
    WalletShowArgs a;
    a.alias = f.text("alias");
    a.json = f.flag("json");
    return variant_of<WalletCommands>(K::Show, f.done(std::move(a)));
  }
  if (name == "rm") {
    WalletRmArgs a;
    a.alias = f.text("alias");
    return variant_of<WalletCommands>(K::Rm, f.done(std::move(a)));
  }
  return zu::unexpected(cli::unrecognized_subcommand(name));
}

Extracted<RootCommands> root_commands(Matches& m) {
  using K = RootCommands::Kind;
  auto sub = chosen(m);
  if (!sub) return zu::unexpected(std::move(sub).error());
  const std::string& name = (*sub)->name;
  Fields f((*sub)->matches);
  if (name == "add") {
    RootAddArgs a;
    a.key = f.text("key");
    a.label = f.optional_text("label");
    // Both numbers are stored exactly as read. No clock is consulted and they are not added
    // together here.
    a.valid_in = f.u64("valid_in");
    a.valid_for = f.u64("valid_for");
    return variant_of<RootCommands>(K::Add, f.done(std::move(a)));
  }
  if (name == "list") {
    RootListArgs a;
    a.json = f.flag("json");
    return variant_of<RootCommands>(K::List, f.done(a));
  }
  if (name == "retire") {
    RootRetireArgs a;
    a.key = f.text("key");
    a.in_secs = f.u64("in_secs");
    return variant_of<RootCommands>(K::Retire, f.done(std::move(a)));
  }
  if (name == "rm") {
    RootRmArgs a;
    a.key = f.text("key");
    return variant_of<RootCommands>(K::Rm, f.done(std::move(a)));
  }
  // Here the token is required, while "add" under wallet reads the same id as optional. The helper
  // chosen for a field, and not its id, decides whether absence is an error.
  if (name == "reissue") {
    RootReissueArgs a;
    a.token = f.text("token");
    a.nonce = f.u64("nonce");
    a.json = f.flag("json");
    return variant_of<RootCommands>(K::Reissue, f.done(std::move(a)));
  }
  return zu::unexpected(cli::unrecognized_subcommand(name));
}

Extracted<DeviceCommands> device_commands(Matches& m) {
  using K = DeviceCommands::Kind;
  auto sub = chosen(m);
  if (!sub) return zu::unexpected(std::move(sub).error());
  const std::string& name = (*sub)->name;
  Fields f((*sub)->matches);
  if (name == "claim") {
    DeviceClaimArgs a;
    a.device_id = f.text("device_id");
    a.pub_b64 = f.text("pub_b64");
    a.node_id = f.optional_text("node_id");
    return variant_of<DeviceCommands>(K::Claim, f.done(std::move(a)));
  }
  if (name == "request") {
    DeviceRequestArgs a;
    a.device_id = f.text("device_id");
    a.pub_b64 = f.text("pub_b64");
    a.node_id = f.optional_text("node_id");
    // The label is required for a request, whereas a claim has no such field. The node id is
    // optional in both, and nullopt is what later makes device_node_id fall back to the local
    // identity.
    a.label = f.text("label");
    return variant_of<DeviceCommands>(K::Request, f.done(std::move(a)));
  }
  if (name == "list") {
    DeviceListArgs a;
    a.json = f.flag("json");
    return variant_of<DeviceCommands>(K::List, f.done(a));
  }
  // One record serves both names, so the kind is the only trace of which was typed.
  if (name == "approve" || name == "revoke") {
    DeviceIdArgs a;
    a.device_id = f.text("device_id");
    return variant_of<DeviceCommands>(name == "approve" ? K::Approve : K::Revoke, f.done(std::move(a)));
  }
  return zu::unexpected(cli::unrecognized_subcommand(name));
}

Extracted<SecretCommands> secret_commands(Matches& m) {
  using K = SecretCommands::Kind;
  auto sub = chosen(m);
  if (!sub) return zu::unexpected(std::move(sub).error());
  const std::string& name = (*sub)->name;
  Matches& s = (*sub)->matches;
  Fields f(s);
  // Each secret subcommand reads the vault set first, from the same matches as its own fields.
  // VaultArgs extraction has no failing path, so the first error reported here comes from the
  // subcommand's own arguments.
  if (name == "init" || name == "recover") {
    SecretInitArgs a;
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    a.label = f.text("label");
    return variant_of<SecretCommands>(name == "init" ? K::Init : K::Recover, f.done(std::move(a)));
  }
  if (name == "gen") {
    SecretGenArgs a;
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    a.name = f.text("name");
    a.kind = f.text("kind");
    // Kept as an optional so that "no length given" stays distinct from any number, including 0.
    a.length = f.optional_u64("length");
    return variant_of<SecretCommands>(K::Gen, f.done(std::move(a)));
  }
  if (name == "put") {
    SecretPutArgs a;
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    a.name = f.text("name");
    a.kind = f.text("kind");
    return variant_of<SecretCommands>(K::Put, f.done(std::move(a)));
  }
  if (name == "get") {
    SecretGetArgs a;
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    a.name = f.text("name");
    a.force = f.flag("force");
    return variant_of<SecretCommands>(K::Get, f.done(std::move(a)));
  }
  // As with init and recover, the kind is all that separates these two, and swapping them would
  // turn a rotation into a removal. "rm" is the only other name that gets past the outer test.
  if (name == "rotate" || name == "rm") {
    SecretNameArgs a;
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    a.name = f.text("name");
    return variant_of<SecretCommands>(name == "rotate" ? K::Rotate : K::Rm, f.done(std::move(a)));
  }
  if (name == "list") {
    SecretListArgs a;
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    a.json = f.flag("json");
    return variant_of<SecretCommands>(K::List, f.done(std::move(a)));
  }
  if (name == "grant") {
    SecretGrantArgs a;
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    a.audience = f.text("audience");
    a.read = f.text("read");
    a.expires = f.optional_text("expires");
    return variant_of<SecretCommands>(K::Grant, f.done(std::move(a)));
  }
  if (name == "use") {
    SecretUseArgs a;
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    // An empty list is accepted without an error, so the record may hold no words at all.
    a.rest = f.texts("rest");
    return variant_of<SecretCommands>(K::Use, f.done(std::move(a)));
  }
  if (name == "enrol-issue") {
    SecretEnrolIssueArgs a;
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    a.label = f.text("label");
    a.ttl = f.u64("ttl");
    return variant_of<SecretCommands>(K::EnrolIssue, f.done(std::move(a)));
  }
  if (name == "enrol-redeem") {
    SecretEnrolRedeemArgs a;
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    a.token = f.text("token");
    a.label = f.text("label");
    return variant_of<SecretCommands>(K::EnrolRedeem, f.done(std::move(a)));
  }
  return zu::unexpected(cli::unrecognized_subcommand(name));
}

// Commands::name indexes this table with the position of the active variant alternative, so the
// order must match the alternatives of Commands: index 0 gives "whoami", 12 gives "node-auth" and
// 17 gives "account". A new command needs its name at the same position and a larger array size;
// swapped entries would still compile and report the wrong name.
constexpr std::array<std::string_view, 18> kCommandNames = {
    "whoami", "grant",  "verify", "sign",   "revoke",    "revoked", "policy", "role", "wallet",
    "root",   "device", "secret", "node-auth", "daemon", "kv-host", "name",   "attest", "account"};

}  // namespace

// ---- shared sets ----

zu::Expected<ConditionArgs, CliError> ConditionArgs::from_arg_matches(Matches& m) {
  Fields f(m);
  ConditionArgs a;
  // The two times are required, while the limits below are optional. An absent limit stays
  // nullopt, which is not the same as a limit of 0.
  a.expires_in = f.u64("expires_in");
  a.activates_in = f.u64("activates_in");
  a.max_cpu = f.optional_u32("max_cpu");
  a.max_mem_mb = f.optional_u32("max_mem_mb");
  a.max_credits = f.optional_u64("max_credits");
  a.allowed_ports = f.u16_list("allowed_ports");
  a.path_prefix = f.optional_text("path_prefix");
  return f.done(std::move(a));
}

// All three values may be absent, so this takes them directly without a Fields and always
// succeeds. It keeps the Expected return type so that callers can hand the result to nested like
// any other set.
zu::Expected<VaultArgs, CliError> VaultArgs::from_arg_matches(Matches& m) {
  VaultArgs a;
  a.ns = m.take_text("ns");
  a.kv_node = m.take_text("kv_node");
  a.caps = m.take_text("caps");
  return a;
}

zu::Expected<NodeAuthArgs, CliError> NodeAuthArgs::from_arg_matches(Matches& m) {
  Fields f(m);
  NodeAuthArgs a;
  a.api = f.text("api");
  a.token = f.optional_text("token");
  a.label = f.text("label");
  a.owner = f.optional_text("owner");
  a.no_approve = f.flag("no_approve");
  a.grant_prefixes = f.texts("grant_prefixes");
  return f.done(std::move(a));
}

zu::Expected<DaemonArgs, CliError> DaemonArgs::from_arg_matches(Matches& m) {
  // The daemon accepts every node-auth argument at its own level, so the same matches are passed
  // on. A failure returns at once, before host_ns is taken.
  auto node_auth = NodeAuthArgs::from_arg_matches(m);
  if (!node_auth) return zu::unexpected(std::move(node_auth).error());
  DaemonArgs a;
  a.node_auth = std::move(*node_auth);
  a.host_ns = m.take_texts("host_ns");
  return a;
}

zu::Expected<KvHostArgs, CliError> KvHostArgs::from_arg_matches(Matches& m) {
  Fields f(m);
  KvHostArgs a;
  a.api = f.text("api");
  a.token = f.optional_text("token");
  a.host_ns = f.texts("host_ns");
  return f.done(std::move(a));
}

// ---- nested choices with their own extraction ----

zu::Expected<NameCommands, CliError> NameCommands::from_arg_matches_mut(Matches& m) {
  using K = NameCommands::Kind;
  auto sub = chosen(m);
  if (!sub) return zu::unexpected(std::move(sub).error());
  const std::string& name = (*sub)->name;
  Fields f((*sub)->matches);
  if (name == "bind") {
    NameBindArgs a;
    a.name = f.text("name");
    a.node = f.text("node");
    a.days = f.u64("days");
    return variant_of<NameCommands>(K::Bind, f.done(std::move(a)));
  }
  if (name == "resolve") {
    NameResolveArgs a;
    a.name = f.text("name");
    return variant_of<NameCommands>(K::Resolve, f.done(std::move(a)));
  }
  // Listing takes no arguments, so the reader stays unused and done is not needed.
  if (name == "ls") return NameCommands{K::Ls, std::monostate{}};
  return zu::unexpected(cli::unrecognized_subcommand(name));
}

zu::Expected<AttestCommands, CliError> AttestCommands::from_arg_matches_mut(Matches& m) {
  using K = AttestCommands::Kind;
  auto sub = chosen(m);
  if (!sub) return zu::unexpected(std::move(sub).error());
  const std::string& name = (*sub)->name;
  Matches& s = (*sub)->matches;
  Fields f(s);
  if (name == "google") {
    AttestGoogleArgs a;
    a.subject = f.optional_text("subject");
    a.days = f.u64("days");
    // Taken between the command's own fields from the same matches. Its place doesn't affect the
    // reported error, because the vault set can't fail.
    a.vault = f.nested(VaultArgs::from_arg_matches(s));
    a.json = f.flag("json");
    return variant_of<AttestCommands>(K::Google, f.done(std::move(a)));
  }
  if (name == "show") {
    AttestShowArgs a;
    a.json = f.flag("json");
    return variant_of<AttestCommands>(K::Show, f.done(a));
  }
  if (name == "verify") {
    AttestVerifyArgs a;
    a.file = f.optional_path("file");
    return variant_of<AttestCommands>(K::Verify, f.done(std::move(a)));
  }
  return zu::unexpected(cli::unrecognized_subcommand(name));
}

zu::Expected<AccountCommands, CliError> AccountCommands::from_arg_matches_mut(Matches& m) {
  using K = AccountCommands::Kind;
  auto sub = chosen(m);
  if (!sub) return zu::unexpected(std::move(sub).error());
  const std::string& name = (*sub)->name;
  Matches& s = (*sub)->matches;
  Fields f(s);
  // Read before the name is compared, since every account subcommand carries it. Each branch then
  // copies it into its record, and for an unknown name it is simply dropped with the error.
  VaultArgs vault = f.nested(VaultArgs::from_arg_matches(s));
  if (name == "create") {
    // Braces evaluate their items from left to right, so the reads run in written order and the
    // first missing argument is predictable. Parentheses would not guarantee that. The items must
    // also follow the member order of the record.
    AccountCreateArgs a{vault, f.text("name"), f.optional_text("device_name")};
    return variant_of<AccountCommands>(K::Create, f.done(std::move(a)));
  }
  if (name == "enroll-local") {
    AccountEnrollLocalArgs a{vault, f.optional_text("name"), f.flag("re_enroll")};
    return variant_of<AccountCommands>(K::EnrollLocal, f.done(std::move(a)));
  }
  if (name == "voucher") {
    AccountVoucherArgs a{vault, f.text("label"), f.u64("ttl")};
    return variant_of<AccountCommands>(K::Voucher, f.done(std::move(a)));
  }
  if (name == "join") {
    AccountJoinArgs a{vault, f.text("voucher"), f.optional_text("name")};
    return variant_of<AccountCommands>(K::Join, f.done(std::move(a)));
  }
  if (name == "devices") {
    AccountDevicesArgs a{vault, f.flag("json")};
    return variant_of<AccountCommands>(K::Devices, f.done(std::move(a)));
  }
  if (name == "link-google") {
    AccountLinkGoogleArgs a{vault, f.optional_text("email")};
    return variant_of<AccountCommands>(K::LinkGoogle, f.done(std::move(a)));
  }
  if (name == "revoke") {
    AccountRevokeArgs a{vault, f.text("device"), f.flag("force")};
    return variant_of<AccountCommands>(K::Revoke, f.done(std::move(a)));
  }
  return zu::unexpected(cli::unrecognized_subcommand(name));
}

// ---- top level ----

std::string_view Commands::name() const { return kCommandNames[value.index()]; }

// Compares whole names, so "revoke" and "revoked" can't be confused and the order of the tests
// doesn't matter. Each branch hands the nested matches to one extractor, and command_of wraps the
// result. A command added here also needs its entry in kCommandNames.
zu::Expected<Commands, CliError> Commands::from_arg_matches_mut(Matches& m) {
  auto sub = chosen(m);
  if (!sub) return zu::unexpected(std::move(sub).error());
  const std::string& name = (*sub)->name;
  Matches& s = (*sub)->matches;
  if (name == "whoami") return command_of(whoami_args(s));
  if (name == "grant") return command_of(grant_args(s));
  if (name == "verify") return command_of(verify_args(s));
  if (name == "sign") return command_of(sign_args(s));
  if (name == "revoke") return command_of(revoke_args(s));
  if (name == "revoked") return command_of(revoked_args(s));
  if (name == "policy") return command_of(policy_commands(s));
  if (name == "role") return command_of(role_commands(s));
  if (name == "wallet") return command_of(wallet_commands(s));
  if (name == "root") return command_of(root_commands(s));
  if (name == "device") return command_of(device_commands(s));
  if (name == "secret") return command_of(secret_commands(s));
  if (name == "node-auth") return command_of(NodeAuthArgs::from_arg_matches(s));
  if (name == "daemon") return command_of(DaemonArgs::from_arg_matches(s));
  if (name == "kv-host") return command_of(KvHostArgs::from_arg_matches(s));
  if (name == "name") return command_of(NameCommands::from_arg_matches_mut(s));
  if (name == "attest") return command_of(AttestCommands::from_arg_matches_mut(s));
  if (name == "account") return command_of(AccountCommands::from_arg_matches_mut(s));
  return zu::unexpected(cli::unrecognized_subcommand(name));
}

zu::Expected<Cli, CliError> Cli::from_matches(Matches& m) {
  Cli out;
  // Absence is allowed: data_dir then keeps the value it has in a fresh Cli.
  if (auto dir = m.take_path("data_dir")) out.data_dir = std::filesystem::path(std::move(*dir));
  auto node = m.take_text("node");
  // Checked before the subcommand, so when both are missing the error names "node".
  if (!node) return zu::unexpected(cli::missing_argument("node"));
  out.node = std::move(*node);
  auto command = Commands::from_arg_matches_mut(m);
  if (!command) return zu::unexpected(std::move(command).error());
  out.command = std::move(*command);
  return out;
}

zu::Expected<Cli, cli::Exit> Cli::from_arg_matches(const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  // Drops the program name, so three strings in argv leave two arguments. The size test also
  // covers an empty argv, where begin() + 1 would be out of range.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  // Building the whole tree was most of a short command's start-up work, so
  // the parse first tries the named subcommand's part alone. Anything but a
  // success there is decided by the whole tree, so help, version and error
  // texts stay the whole tree's.
  auto matches = [&]() -> zu::Expected<Matches, cli::Exit> {
    // The narrow parse is used only when it succeeds, and its error is discarded. A command line
    // that fails is thus parsed twice, the second time against the full definition.
    if (auto narrow = command_definition_for(args)) {
      if (auto parsed = cli::parse(*narrow, args)) return parsed;
    }
    return cli::parse(command_definition(), args);
  }();
  if (!matches) return zu::unexpected(std::move(matches).error());
  auto parsed = from_matches(*matches);
  if (!parsed) {
    // The parse succeeded but a typed record couldn't be built from it. The message from the
    // CliError is rendered as a usage error against the full definition, so it has the same form
    // whichever parse supplied the matches.
    return zu::unexpected(
        cli::Exit{2, cli::render_usage_error(command_definition(), {}, parsed.error().message), true});
  }
  return std::move(*parsed);
}

}  // namespace zu_iam::main
