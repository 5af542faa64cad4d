// Rules checked over every command of the tree, generated from the
// definition itself: each leaf parses with its required arguments, every
// option reaches its record, and every single-valued option or flag is
// refused the second time.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli_test_support.hpp"

namespace zu_iam::main {
namespace {

using testing::joined;

// A command without subcommands, reached from the root. `path` holds the words typed after the
// program name, such as {"wallet", "add"}. `cmd` points into the tree that was walked and owns
// nothing, so that tree has to outlive the Leaf; the tests keep `root` in a local for this reason.
struct Leaf {
  std::vector<std::string> path;
  const cli::Command* cmd;
};

// Walks depth first. `path` must already name `cmd` itself: the root starts with an empty path
// because its own name is not typed as a subcommand, while a walk that starts at a subcommand
// passes {sub.name}.
void collect(const cli::Command& cmd, std::vector<std::string> path, std::vector<Leaf>& out) {
  if (cmd.subcommands.empty()) {
    out.push_back({path, &cmd});
    return;
  }
  for (const auto& sub : cmd.subcommands) {
    auto deeper = path;
    deeper.push_back(sub.name);
    collect(sub, deeper, out);
  }
}

// The value is derived from the id, so an option with id "to" gets "v-to", and the unsigned kinds
// get a number that parses. It has to differ from the option's default, or
// EveryOptionReachesItsRecord would see no change in the record.
std::string sample(const cli::Arg& a) {
  switch (a.kind) {
    case cli::Kind::U16:
    case cli::Kind::U32:
    case cli::Kind::U64: return "7";
    default: return "v-" + a.id;
  }
}

void add_option(std::vector<std::string>& argv, const cli::Arg& a) {
  argv.push_back("--" + a.long_name);
  if (a.kind != cli::Kind::Flag) argv.push_back(sample(a));
}

// Program, path, `extra` options, the required options not in `extra`, then
// the required positionals (last, so a trailing one swallows nothing else).
std::vector<std::string> command_line(const Leaf& leaf, const std::vector<const cli::Arg*>& extra) {
  std::vector<std::string> argv{"zu-iam"};
  argv.insert(argv.end(), leaf.path.begin(), leaf.path.end());
  for (const auto* a : extra) add_option(argv, *a);
  for (const auto& a : leaf.cmd->args) {
    // Compares addresses, not names, so `extra` must point at the elements of this leaf's own
    // `args`. A copy of an argument would not be found, and a required option would then be added
    // once more.
    bool in_extra = std::find(extra.begin(), extra.end(), &a) != extra.end();
    if (!a.positional() && a.is_required && !in_extra) add_option(argv, a);
  }
  for (const auto& a : leaf.cmd->args) {
    if (a.positional() && a.is_required) argv.push_back("p-" + a.id);
  }
  return argv;
}

std::vector<Leaf> leaves(const cli::Command& root) {
  std::vector<Leaf> out;
  collect(root, {}, out);
  return out;
}

TEST(ZuIamCliTree, HasEighteenCommandsAndEveryLeaf) {
  const cli::Command root = Cli::command_definition();
  EXPECT_EQ(root.subcommands.size(), 18u);
  // 9 plain commands + policy 3, role 9, wallet 4, root 5, device 5, secret 12, name 3, attest 3, account 7.
  EXPECT_EQ(leaves(root).size(), 9u + 3 + 9 + 4 + 5 + 5 + 12 + 3 + 3 + 7);
}

TEST(ZuIamCliTree, EveryLeafParsesWithItsRequiredArguments) {
  const cli::Command root = Cli::command_definition();
  for (const auto& leaf : leaves(root)) {
    auto argv = command_line(leaf, {});
    auto parsed = Cli::from_arg_matches(argv);
    // The error is read only when parsing failed, since a successful result holds none.
    EXPECT_TRUE(parsed) << joined(argv) << "\n" << (parsed ? "" : parsed.error().text);
    if (parsed) {
      EXPECT_EQ(parsed->command.name(), leaf.path.front());
    }
  }
}

TEST(ZuIamCliTree, EveryOptionReachesItsRecord) {
  const cli::Command root = Cli::command_definition();
  for (const auto& leaf : leaves(root)) {
    auto base = Cli::from_arg_matches(command_line(leaf, {}));
    ASSERT_TRUE(base) << joined(leaf.path);
    for (const auto& a : leaf.cmd->args) {
      // A required option is already in the baseline line with the same sample value, so adding it
      // through `extra` would give an equal record and prove nothing.
      if (a.positional() || a.is_required) continue;
      auto argv = command_line(leaf, {&a});
      auto with = Cli::from_arg_matches(argv);
      ASSERT_TRUE(with) << joined(argv) << "\n" << with.error().text;
      // Only this one option separates the two lines, so equal records mean that its value was
      // parsed and then dropped.
      EXPECT_FALSE(with->command == base->command) << "--" << a.long_name << " did not reach the record of "
                                                   << joined(argv);
    }
  }
}

TEST(ZuIamCliTree, SingleValuedOptionsAndFlagsAreRefusedTwice) {
  const cli::Command root = Cli::command_definition();
  for (const auto& leaf : leaves(root)) {
    std::vector<const cli::Arg*> options;
    for (const auto& a : leaf.cmd->args) {
      if (!a.positional()) options.push_back(&a);
    }
    for (const auto& g : root.args) options.push_back(&g);  // --data-dir, --node after the leaf
    for (const auto* a : options) {
      // The same pointer goes in twice. Because command_line finds it in `extra`, a required
      // option is not added a third time and appears exactly twice.
      auto argv = command_line(leaf, {a, a});
      auto parsed = Cli::from_arg_matches(argv);
      if (a->is_repeatable) {
        EXPECT_TRUE(parsed) << joined(argv);
        continue;
      }
      ASSERT_FALSE(parsed) << joined(argv) << " was accepted";
      EXPECT_EQ(parsed.error().status, 2);
      EXPECT_NE(parsed.error().text.find("cannot be used more than once"), std::string::npos) << parsed.error().text;
    }
  }
}

// Every command's help, rendered from the root with only its subcommand,
// is the one the whole tree renders.
TEST(ZuIamCliTree, EachSubcommandAloneRendersAsInTheWholeTree) {
  const cli::Command root = Cli::command_definition();
  for (const auto& sub : root.subcommands) {
    // The words come without the program name. "d" must be taken as the value of --data-dir and
    // not as the subcommand, and the trailing "x" must not disturb the choice.
    const auto narrow = Cli::command_definition_for({"--data-dir", "d", sub.name, "x"});
    ASSERT_TRUE(narrow) << sub.name;
    ASSERT_EQ(narrow->subcommands.size(), 1u) << sub.name;
    EXPECT_EQ(narrow->subcommands.front().name, sub.name);
    std::vector<Leaf> paths;
    collect(sub, {sub.name}, paths);
    // collect yields leaves only, so a group such as `wallet` is added here to have its own help
    // page compared as well. For a plain command this repeats the entry it already has.
    paths.push_back({{sub.name}, &sub});
    for (const auto& p : paths) {
      EXPECT_EQ(cli::render_help(*narrow, p.path), cli::render_help(root, p.path)) << joined(p.path);
    }
  }
  EXPECT_FALSE(Cli::command_definition_for({"--data-dir", "d", "help", "--version"}));
}

// A command line reads the same through the narrowed parse as against the
// whole tree alone: the same record, or the same text and status.
TEST(ZuIamCliTree, TheNamedSubcommandAloneParsesAsTheWholeTree) {
  // Many of these lines put a command name where it is not the command: as an option's value,
  // after `help`, as an extra positional or behind `--`. Choosing the subcommand by the first
  // matching word would go wrong on them. The empty line leaves just the program name.
  const std::vector<std::string> lines = {
      "whoami",
      "--data-dir d whoami --json",
      "whoami --data-dir d --node n",
      "--node grant whoami",
      "--node whoami whoami",
      "--data-dir whoami grant",
      "help whoami",
      "whoami --help",
      "whoami -h",
      "whoami --bogus",
      "whoami extra",
      "--version",
      "-V whoami",
      "",
      "grant --to whoami",
      "whoam",
      "wallet list whoami",
      "role",
      "-- whoami",
  };
  for (const auto& line : lines) {
    const auto argv = testing::argv_of(line);
    auto narrowed = Cli::from_arg_matches(argv);
    // cli::parse takes the words without the program name, whereas from_arg_matches takes the full
    // argv.
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto whole = cli::parse(Cli::command_definition(), args);
    if (!whole) {
      ASSERT_FALSE(narrowed) << line;
      EXPECT_EQ(narrowed.error().status, whole.error().status) << line;
      EXPECT_EQ(narrowed.error().text, whole.error().text) << line;
      EXPECT_EQ(narrowed.error().to_stderr, whole.error().to_stderr) << line;
      continue;
    }
    // A line can pass the grammar and still be refused when its matches become a record, so
    // success is compared again at this second stage.
    auto typed = Cli::from_matches(*whole);
    ASSERT_EQ(narrowed.has_value(), typed.has_value()) << line;
    if (!typed) continue;
    EXPECT_EQ(narrowed->data_dir, typed->data_dir) << line;
    EXPECT_EQ(narrowed->node, typed->node) << line;
    EXPECT_TRUE(narrowed->command == typed->command) << line;
  }
}

TEST(ZuIamCliTree, RepeatableOptionsKeepEveryValueInOrder) {
  // The --org options are split by a --workspace and "x" is given twice, so grouping by option
  // must neither reorder the values nor remove the duplicate.
  Cli cli = *Cli::from_arg_matches(testing::argv_of("wallet add a n --org x --workspace w --org y --org x"));
  const auto& add = std::get<WalletAddArgs>(std::get<WalletCommands>(cli.command.value).args);
  EXPECT_EQ(add.orgs, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(add.workspaces, (std::vector<std::string>{"w"}));
}

}  // namespace
}  // namespace zu_iam::main
