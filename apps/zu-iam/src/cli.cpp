// The command line's definition and reading, both from the forms declared
// beside the records.

#include "zu_iam/main/cli.hpp"

#include <utility>

namespace zu_iam::main {

std::string_view Commands::name() const { return cli::chosen_name(*this); }

zu::Expected<Commands, CliError> Commands::from_arg_matches_mut(Matches& m) { return cli::read<Commands>(m); }

cli::Command Cli::command_definition() { return cli::definition<Cli>(); }

std::optional<cli::Command> Cli::command_definition_for(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (auto narrow = cli::definition_for<Cli>(arg)) return narrow;
  }
  return std::nullopt;
}

zu::Expected<Cli, CliError> Cli::from_matches(Matches& m) { return cli::read<Cli>(m); }

zu::Expected<Cli, cli::Exit> Cli::from_arg_matches(const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  // Building the whole tree was most of a short command's start-up work, so
  // the parse first tries the named subcommand's part alone. Anything but a
  // success there is decided by the whole tree, so help, version and error
  // texts stay the whole tree's.
  auto matches = [&]() -> zu::Expected<Matches, cli::Exit> {
    if (auto narrow = command_definition_for(args)) {
      if (auto parsed = cli::parse(*narrow, args)) return parsed;
    }
    return cli::parse(command_definition(), args);
  }();
  if (!matches) return zu::unexpected(std::move(matches).error());
  auto parsed = from_matches(*matches);
  if (!parsed) {
    return zu::unexpected(
        cli::Exit{2, cli::render_usage_error(command_definition(), {}, parsed.error().message), true});
  }
  return std::move(*parsed);
}

}  // namespace zu_iam::main
