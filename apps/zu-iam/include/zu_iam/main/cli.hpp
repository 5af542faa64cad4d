#pragma once
// The identity program's parsed command line: one argument record per
// command, the nested choices of the nine commands with subcommands, and the
// top-level `Commands` whose variant index is the dispatch index.
//
// Records: an optional argument is std::optional, one with a default always
// holds a value, a repeatable one is a list in command-line order, a flag is
// false unless given.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/expected.hpp"
#include "zu_cli/parser.hpp"

namespace zu_iam::main {

namespace cli = zu_cli;
using cli::Matches;
using CliError = cli::Error;

// ---- Shared argument sets ---------------------------------------------------

struct ConditionArgs {
  std::uint64_t expires_in = 0;
  std::uint64_t activates_in = 0;
  std::optional<std::uint32_t> max_cpu;
  std::optional<std::uint32_t> max_mem_mb;
  std::optional<std::uint64_t> max_credits;
  std::vector<std::uint16_t> allowed_ports;
  std::optional<std::string> path_prefix;

  static void augment_args(cli::Command& cmd);
  static zu::Expected<ConditionArgs, CliError> from_arg_matches(Matches& m);
  bool operator==(const ConditionArgs&) const = default;
};

struct VaultArgs {
  std::optional<std::string> ns;
  std::optional<std::string> kv_node;
  std::optional<std::string> caps;

  static void augment_args(cli::Command& cmd);
  static zu::Expected<VaultArgs, CliError> from_arg_matches(Matches& m);
  bool operator==(const VaultArgs&) const = default;
};

struct DeviceIdArgs {
  std::string device_id;

  static void augment_args(cli::Command& cmd);
  bool operator==(const DeviceIdArgs&) const = default;
};

// ---- whoami, grant, verify, sign, revoke, revoked ---------------------------

struct WhoamiArgs {
  bool json = false;
  bool operator==(const WhoamiArgs&) const = default;
};

struct GrantArgs {
  std::string to;
  std::vector<std::string> actions;
  std::string resource;
  ConditionArgs conditions;
  std::uint64_t nonce = 0;
  std::optional<std::string> parent;
  std::optional<std::string> role;
  bool json = false;
  bool operator==(const GrantArgs&) const = default;
};

struct VerifyArgs {
  std::optional<std::string> token;
  std::optional<std::string> wallet_label;
  std::string requester;
  std::string action;
  std::optional<std::string> on_node;
  std::vector<std::string> tags;
  bool no_revocation_check = false;
  bool fail_closed = false;
  std::uint64_t revocation_ttl = 300;
  bool use_roots = false;
  std::optional<std::string> pop_msg;
  std::optional<std::string> pop_sig;
  bool pop_bound = false;
  std::uint64_t pop_max_age = 30;
  std::optional<std::string> pop_method;
  std::optional<std::string> pop_path;
  std::optional<std::string> pop_body_sha256;
  bool json = false;

  static void augment_args(cli::Command& cmd);
  bool operator==(const VerifyArgs&) const = default;
};

struct SignArgs {
  std::string action;
  std::optional<std::string> on_node;
  std::string method;
  std::string path;
  std::optional<std::filesystem::path> body_file;
  bool headers = false;
  bool operator==(const SignArgs&) const = default;
};

struct RevokeArgs {
  std::uint64_t nonce = 0;
  bool operator==(const RevokeArgs&) const = default;
};

struct RevokedArgs {
  bool json = false;
  bool operator==(const RevokedArgs&) const = default;
};

// ---- policy -----------------------------------------------------------------

struct PolicyNewArgs {
  std::vector<std::string> actions;
  std::string resource;
  ConditionArgs conditions;
  bool operator==(const PolicyNewArgs&) const = default;
};
struct PolicyValidateArgs {
  std::optional<std::filesystem::path> file;
  bool operator==(const PolicyValidateArgs&) const = default;
};
struct PolicyInspectArgs {
  std::string token;
  bool json = false;
  bool operator==(const PolicyInspectArgs&) const = default;
};

struct PolicyCommands {
  enum class Kind { New, Validate, Inspect };
  Kind kind;
  std::variant<PolicyNewArgs, PolicyValidateArgs, PolicyInspectArgs> args;
  bool operator==(const PolicyCommands&) const = default;
};

// ---- role -------------------------------------------------------------------

struct RolePutArgs {
  std::string name;
  std::optional<std::filesystem::path> policy;
  std::optional<std::string> description;
  bool operator==(const RolePutArgs&) const = default;
};
struct RoleGetArgs {
  std::string name;
  bool operator==(const RoleGetArgs&) const = default;
};
struct RoleListArgs {
  bool json = false;
  bool operator==(const RoleListArgs&) const = default;
};
struct RoleRmArgs {
  std::string name;
  bool operator==(const RoleRmArgs&) const = default;
};
struct RoleAttachArgs {
  std::string principal;
  std::string role;
  bool operator==(const RoleAttachArgs&) const = default;
};
struct EffectiveGrantsArgs {
  std::string principal;
  bool json = false;
  bool operator==(const EffectiveGrantsArgs&) const = default;
};
struct AuditArgs {
  std::uint64_t since = 0;
  bool json = false;
  bool operator==(const AuditArgs&) const = default;
};

struct RoleCommands {
  enum class Kind { Put, Get, List, Rm, Attach, Detach, EffectiveGrants, Audit, Compact };
  Kind kind;
  // Attach and Detach both carry RoleAttachArgs; Compact carries nothing.
  std::variant<std::monostate, RolePutArgs, RoleGetArgs, RoleListArgs, RoleRmArgs, RoleAttachArgs,
               EffectiveGrantsArgs, AuditArgs>
      args;
  bool operator==(const RoleCommands&) const = default;
};

// ---- wallet -----------------------------------------------------------------

struct WalletAddArgs {
  std::string alias;
  std::string node_id;
  std::optional<std::string> token;
  std::vector<std::string> orgs;
  std::vector<std::string> workspaces;
  bool operator==(const WalletAddArgs&) const = default;
};
struct WalletListArgs {
  bool json = false;
  bool operator==(const WalletListArgs&) const = default;
};
struct WalletShowArgs {
  std::string alias;
  bool json = false;
  bool operator==(const WalletShowArgs&) const = default;
};
struct WalletRmArgs {
  std::string alias;
  bool operator==(const WalletRmArgs&) const = default;
};

struct WalletCommands {
  enum class Kind { Add, List, Show, Rm };
  Kind kind;
  std::variant<WalletAddArgs, WalletListArgs, WalletShowArgs, WalletRmArgs> args;
  bool operator==(const WalletCommands&) const = default;
};

// ---- root -------------------------------------------------------------------

struct RootAddArgs {
  std::string key;
  std::optional<std::string> label;
  std::uint64_t valid_in = 0;
  std::uint64_t valid_for = 0;
  bool operator==(const RootAddArgs&) const = default;
};
struct RootListArgs {
  bool json = false;
  bool operator==(const RootListArgs&) const = default;
};
struct RootRetireArgs {
  std::string key;
  std::uint64_t in_secs = 0;
  bool operator==(const RootRetireArgs&) const = default;
};
struct RootRmArgs {
  std::string key;
  bool operator==(const RootRmArgs&) const = default;
};
struct RootReissueArgs {
  std::string token;
  std::uint64_t nonce = 0;
  bool json = false;
  bool operator==(const RootReissueArgs&) const = default;
};

struct RootCommands {
  enum class Kind { Add, List, Retire, Rm, Reissue };
  Kind kind;
  std::variant<RootAddArgs, RootListArgs, RootRetireArgs, RootRmArgs, RootReissueArgs> args;
  bool operator==(const RootCommands&) const = default;
};

// ---- device -----------------------------------------------------------------

struct DeviceClaimArgs {
  std::string device_id;
  std::string pub_b64;
  std::optional<std::string> node_id;
  bool operator==(const DeviceClaimArgs&) const = default;
};
struct DeviceRequestArgs {
  std::string device_id;
  std::string pub_b64;
  std::optional<std::string> node_id;
  std::string label;
  bool operator==(const DeviceRequestArgs&) const = default;
};
struct DeviceListArgs {
  bool json = false;
  bool operator==(const DeviceListArgs&) const = default;
};

struct DeviceCommands {
  enum class Kind { Claim, Request, List, Approve, Revoke };
  Kind kind;
  // Approve and Revoke both carry DeviceIdArgs.
  std::variant<DeviceClaimArgs, DeviceRequestArgs, DeviceListArgs, DeviceIdArgs> args;
  bool operator==(const DeviceCommands&) const = default;
};

// ---- secret -----------------------------------------------------------------

struct SecretInitArgs {
  VaultArgs vault;
  std::string label;
  bool operator==(const SecretInitArgs&) const = default;
};
struct SecretGenArgs {
  VaultArgs vault;
  std::string name;
  std::string kind;
  std::optional<std::size_t> length;
  bool operator==(const SecretGenArgs&) const = default;
};
struct SecretPutArgs {
  VaultArgs vault;
  std::string name;
  std::string kind;
  bool operator==(const SecretPutArgs&) const = default;
};
struct SecretGetArgs {
  VaultArgs vault;
  std::string name;
  bool force = false;
  bool operator==(const SecretGetArgs&) const = default;
};
struct SecretNameArgs {
  VaultArgs vault;
  std::string name;
  bool operator==(const SecretNameArgs&) const = default;
};
struct SecretListArgs {
  VaultArgs vault;
  bool json = false;
  bool operator==(const SecretListArgs&) const = default;
};
struct SecretGrantArgs {
  VaultArgs vault;
  std::string audience;
  std::string read;
  std::optional<std::string> expires;
  bool operator==(const SecretGrantArgs&) const = default;
};
struct SecretUseArgs {
  VaultArgs vault;
  std::vector<std::string> rest;  // secret names, "--", the command and its arguments
  bool operator==(const SecretUseArgs&) const = default;
};
struct SecretEnrolIssueArgs {
  VaultArgs vault;
  std::string label;
  std::uint64_t ttl = 3600;
  bool operator==(const SecretEnrolIssueArgs&) const = default;
};
struct SecretEnrolRedeemArgs {
  VaultArgs vault;
  std::string token;
  std::string label;
  bool operator==(const SecretEnrolRedeemArgs&) const = default;
};

struct SecretCommands {
  enum class Kind { Init, Recover, Gen, Put, Get, Rotate, List, Rm, Grant, Use, EnrolIssue, EnrolRedeem };
  Kind kind;
  // Init and Recover carry SecretInitArgs; Rotate and Rm carry SecretNameArgs.
  std::variant<SecretInitArgs, SecretGenArgs, SecretPutArgs, SecretGetArgs, SecretNameArgs, SecretListArgs,
               SecretGrantArgs, SecretUseArgs, SecretEnrolIssueArgs, SecretEnrolRedeemArgs>
      args;
  bool operator==(const SecretCommands&) const = default;
};

// ---- service modes ----------------------------------------------------------

struct NodeAuthArgs {
  std::string api;
  std::optional<std::string> token;
  std::string label;
  std::optional<std::string> owner;
  bool no_approve = false;
  std::vector<std::string> grant_prefixes;

  static void augment_args(cli::Command& cmd);
  static zu::Expected<NodeAuthArgs, CliError> from_arg_matches(Matches& m);
  bool operator==(const NodeAuthArgs&) const = default;
};

struct DaemonArgs {
  NodeAuthArgs node_auth;
  std::vector<std::string> host_ns;

  static zu::Expected<DaemonArgs, CliError> from_arg_matches(Matches& m);
  bool operator==(const DaemonArgs&) const = default;
};

struct KvHostArgs {
  std::string api;
  std::optional<std::string> token;
  std::vector<std::string> host_ns;

  static zu::Expected<KvHostArgs, CliError> from_arg_matches(Matches& m);
  bool operator==(const KvHostArgs&) const = default;
};

// ---- name, attest -----------------------------------------------------------

struct NameBindArgs {
  std::string name;
  std::string node;
  std::uint64_t days = 365;
  bool operator==(const NameBindArgs&) const = default;
};
struct NameResolveArgs {
  std::string name;
  bool operator==(const NameResolveArgs&) const = default;
};

struct NameCommands {
  enum class Kind { Bind, Resolve, Ls };
  Kind kind;
  std::variant<std::monostate, NameBindArgs, NameResolveArgs> args;  // Ls: monostate

  static zu::Expected<NameCommands, CliError> from_arg_matches_mut(Matches& m);
  bool operator==(const NameCommands&) const = default;
};

struct AttestGoogleArgs {
  std::optional<std::string> subject;
  std::uint64_t days = 30;
  VaultArgs vault;
  bool json = false;
  bool operator==(const AttestGoogleArgs&) const = default;
};
struct AttestShowArgs {
  bool json = false;
  bool operator==(const AttestShowArgs&) const = default;
};
struct AttestVerifyArgs {
  std::optional<std::filesystem::path> file;
  bool operator==(const AttestVerifyArgs&) const = default;
};

struct AttestCommands {
  enum class Kind { Google, Show, Verify };
  Kind kind;
  std::variant<AttestGoogleArgs, AttestShowArgs, AttestVerifyArgs> args;

  static zu::Expected<AttestCommands, CliError> from_arg_matches_mut(Matches& m);
  bool operator==(const AttestCommands&) const = default;
};

// ---- account ----------------------------------------------------------------

struct AccountCreateArgs {
  VaultArgs vault;
  std::string name;
  std::optional<std::string> device_name;
  bool operator==(const AccountCreateArgs&) const = default;
};
struct AccountEnrollLocalArgs {
  VaultArgs vault;
  std::optional<std::string> name;
  bool re_enroll = false;
  bool operator==(const AccountEnrollLocalArgs&) const = default;
};
struct AccountVoucherArgs {
  VaultArgs vault;
  std::string label;
  std::uint64_t ttl = 3600;
  bool operator==(const AccountVoucherArgs&) const = default;
};
struct AccountJoinArgs {
  VaultArgs vault;
  std::string voucher;
  std::optional<std::string> name;
  bool operator==(const AccountJoinArgs&) const = default;
};
struct AccountDevicesArgs {
  VaultArgs vault;
  bool json = false;
  bool operator==(const AccountDevicesArgs&) const = default;
};
struct AccountLinkGoogleArgs {
  VaultArgs vault;
  std::optional<std::string> email;
  bool operator==(const AccountLinkGoogleArgs&) const = default;
};
struct AccountRevokeArgs {
  VaultArgs vault;
  std::string device;
  bool force = false;
  bool operator==(const AccountRevokeArgs&) const = default;
};

struct AccountCommands {
  enum class Kind { Create, EnrollLocal, Voucher, Join, Devices, LinkGoogle, Revoke };
  Kind kind;
  std::variant<AccountCreateArgs, AccountEnrollLocalArgs, AccountVoucherArgs, AccountJoinArgs,
               AccountDevicesArgs, AccountLinkGoogleArgs, AccountRevokeArgs>
      args;

  static void augment_subcommands(cli::Command& account);
  static zu::Expected<AccountCommands, CliError> from_arg_matches_mut(Matches& m);
  bool operator==(const AccountCommands&) const = default;
};

// ---- the whole command line -------------------------------------------------

struct Commands {
  // Index = dispatch position.
  std::variant<WhoamiArgs, GrantArgs, VerifyArgs, SignArgs, RevokeArgs, RevokedArgs, PolicyCommands,
               RoleCommands, WalletCommands, RootCommands, DeviceCommands, SecretCommands, NodeAuthArgs,
               DaemonArgs, KvHostArgs, NameCommands, AttestCommands, AccountCommands>
      value;

  // The subcommand's name, "whoami" to "account".
  std::string_view name() const;

  static void augment_subcommands(cli::Command& root);
  // Takes the chosen subcommand out of the top-level matches.
  static zu::Expected<Commands, CliError> from_arg_matches_mut(Matches& m);
  bool operator==(const Commands&) const = default;
};

inline constexpr std::string_view kDefaultNode = "http://127.0.0.1:8844";
inline constexpr std::string_view kVersion = "0.1.0";

struct Cli {
  std::optional<std::filesystem::path> data_dir;
  std::string node;
  Commands command;

  // The whole definition, built anew on every call.
  static cli::Command command_definition();
  // The root with only the subcommand named by the first of `args` that is
  // a subcommand's name; nothing when none is. A command line that parses
  // against it parses alike against the whole tree; one that does not may
  // read differently there (help, version, errors, an option's value that
  // happens to be a subcommand's name).
  static std::optional<cli::Command> command_definition_for(const std::vector<std::string>& args);
  // Parses the arguments (the first is the program path). Help, version and
  // usage errors come back as the text to print and the exit status.
  static zu::Expected<Cli, cli::Exit> from_arg_matches(const std::vector<std::string>& argv);
  // The second half of that: the typed value from parsed matches.
  static zu::Expected<Cli, CliError> from_matches(Matches& m);
};

}  // namespace zu_iam::main
