#pragma once
// The identity program's parsed command line: the root with its two global
// options and the eighteen subcommands, in the variant in the order help
// lists them (dispatch goes by type). The argument records and their command-line forms are in
// cli_args.hpp (leaf commands), cli_nested.hpp and cli_vault.hpp (the nine
// commands with subcommands).
//
// Records: an optional argument is std::optional, one with a default always
// holds a value, a repeatable one is a list in command-line order, a flag is
// false unless given.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/expected.hpp"
#include "zu_cli/form.hpp"
#include "zu_cli/parser.hpp"
#include "zu_iam/main/cli_args.hpp"
#include "zu_iam/main/cli_nested.hpp"
#include "zu_iam/main/cli_vault.hpp"

namespace zu_iam::main {

using cli::Matches;
using CliError = cli::Error;

struct Commands {
  // In help order.
  std::variant<WhoamiArgs, GrantArgs, VerifyArgs, SignArgs, RevokeArgs, RevokedArgs, PolicyCommands,
               RoleCommands, WalletCommands, RootCommands, DeviceCommands, SecretCommands, NodeAuthArgs,
               DaemonArgs, KvHostArgs, NameCommands, AttestCommands, AccountCommands>
      value;

  // The subcommand's name, "whoami" to "account".
  std::string_view name() const;

  // Takes the chosen subcommand out of the top-level matches.
  static zu::Expected<Commands, CliError> from_arg_matches_mut(Matches& m);
  bool operator==(const Commands&) const = default;
};
constexpr auto cli_form(cli::Tag<Commands>) { return cli::choice(&Commands::value); }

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
constexpr auto cli_form(cli::Tag<Cli>) {
  return cli::command<Cli>(
             "zu-iam", "IAM over ZU capabilities: mint, attenuate, verify, revoke, and manage roles/wallet/roots.",
             cli::option("data_dir", &Cli::data_dir, "data-dir",
                         "Identity + state data dir (holds identity/node.key and iam/). Defaults to the standard ZU "
                         "data dir")
                 .global()
                 // An empty one would put the node's key in the working folder.
                 .non_empty(),
             cli::option("node", &Cli::node, "node",
                         "ZU node HTTP API base URL (for on-chain revocation lookups and revoke submission)")
                 .default_to(kDefaultNode)
                 .global(),
             cli::subcommands(&Cli::command))
      .with_version(kVersion);
}

}  // namespace zu_iam::main
