// Forms on a small tree of their own: the definition that follows from the
// member types, and the records read back from the parser's matches.

#include "zu_cli/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zu_cli {
namespace {

namespace cli = zu_cli;

// tool [--dir <DIR>] (global) {copy | show | drop}
//   copy --to <TO> [--count <COUNT>] [--port <PORT>]... --tag <TAGS>... [--limit <LIMIT>] [--force]
//        [--mode <MODE>] <SRC> [<REST>...]
//   show, drop <NAME>: one shared set each
struct Limits {
  // The member types shape the arguments: an optional number may be left out and then reads as
  // none, while a bool becomes a flag.
  std::optional<std::uint32_t> limit;
  bool force = false;
  bool operator==(const Limits&) const = default;
};
// The Tag argument only selects the overload by type. This is a set of arguments, not a command,
// so that Copy can embed it among its own.
constexpr auto cli_form(cli::Tag<Limits>) {
  return cli::arg_set<Limits>(cli::option("limit", &Limits::limit, "limit", "At most this many"),
                              cli::flag("force", &Limits::force, "force"));
}

struct Copy {
  std::string to;
  std::uint16_t count = 0;
  std::vector<std::uint16_t> ports;
  std::vector<std::string> tags;
  Limits limits;
  std::string mode;
  std::filesystem::path src;
  std::vector<std::string> rest;
  bool operator==(const Copy&) const = default;
};
// The order of this list is the order of the definition's arguments and the order in which reading
// meets a missing value. The value name follows the id, not the long name: id "ports" with long
// name "port" shows as --port <PORTS>.
constexpr auto cli_form(cli::Tag<Copy>) {
  return cli::command<Copy>("copy", {"Copy a ", "thing", " somewhere"},
                            cli::option("to", &Copy::to, "to", "Where to"),
                            cli::option("count", &Copy::count, "count").default_to("1"),
                            cli::option("ports", &Copy::ports, "port"),
                            cli::option("tags", &Copy::tags, "tag").required(),
                            cli::embed(&Copy::limits), cli::option("mode", &Copy::mode, "mode").default_to("").global(),
                            cli::positional("src", &Copy::src), cli::positional("rest", &Copy::rest).trailing());
}

struct Named {
  std::string name;
  bool operator==(const Named&) const = default;
};
constexpr auto cli_form(cli::Tag<Named>) { return cli::arg_set<Named>(cli::positional("name", &Named::name)); }
// Show and Drop share the base Named but stay types of their own, so that std::get by type can
// tell the variant's alternatives apart. They embed the base by its type, as there is no member to
// point to.
struct Show : Named {};
constexpr auto cli_form(cli::Tag<Show>) { return cli::command<Show>("show", "Show one", cli::embed<Named>()); }
struct Drop : Named {};
constexpr auto cli_form(cli::Tag<Drop>) { return cli::command<Drop>("drop", "Drop one", cli::embed<Named>()); }

struct Tool {
  std::optional<std::filesystem::path> dir;
  std::variant<Copy, Show, Drop> command;
};
constexpr auto cli_form(cli::Tag<Tool>) {
  return cli::command<Tool>("tool", "A tool", cli::option("dir", &Tool::dir, "dir").global(),
                            cli::subcommands(&Tool::command))
      .with_version("1.2");
}

// Puts one argument on one line, with its properties in a fixed order that the expected strings
// must follow. A positional has no long name and shows a bare "--"; a flag has no value name and
// shows "<>".
std::string arg_shown(const cli::Arg& a) {
  std::string out = a.id + " --" + a.long_name + " <" + a.value_name + "> kind=" +
                    std::to_string(static_cast<int>(a.kind));
  if (a.is_required) out += " required";
  if (a.is_repeatable) out += " repeatable";
  if (a.is_trailing) out += " trailing";
  if (a.is_global) out += " global";
  // Brackets keep an empty default, shown as default=[], apart from having none.
  if (a.default_value) out += " default=[" + *a.default_value + "]";
  if (!a.help.empty()) out += " help=" + a.help;
  return out;
}

TEST(ZuCliForm, TheDefinitionFollowsTheMemberTypes) {
  const cli::Command tool = cli::definition<Tool>();
  EXPECT_EQ(tool.version, "1.2");
  EXPECT_TRUE(tool.subcommand_required && tool.help_when_empty);
  ASSERT_EQ(tool.subcommands.size(), 3u);
  const cli::Command& copy = tool.subcommands[0];
  EXPECT_EQ(copy.about, "Copy a thing somewhere");
  std::vector<std::string> args;
  for (const auto& a : copy.args) args.push_back(arg_shown(a));
  // Prints the enum's number just as arg_shown does, so the expected lines hold whatever the order
  // of the enumerators.
  const auto kind = [](cli::Kind k) { return std::to_string(static_cast<int>(k)); };
  EXPECT_EQ(args, (std::vector<std::string>{
                      "to --to <TO> kind=" + kind(cli::Kind::Text) + " required help=Where to",
                      "count --count <COUNT> kind=" + kind(cli::Kind::U16) + " default=[1]",
                      "ports --port <PORTS> kind=" + kind(cli::Kind::U16) + " repeatable",
                      "tags --tag <TAGS> kind=" + kind(cli::Kind::Text) + " required repeatable",
                      "limit --limit <LIMIT> kind=" + kind(cli::Kind::U32) + " help=At most this many",
                      "force --force <> kind=" + kind(cli::Kind::Flag),
                      "mode --mode <MODE> kind=" + kind(cli::Kind::Text) + " global default=[]",
                      "src -- <SRC> kind=" + kind(cli::Kind::Path) + " required",
                      "rest -- <REST> kind=" + kind(cli::Kind::Text) + " repeatable trailing",
                  }));
  EXPECT_EQ(tool.subcommands[1].args.size(), 1u);
  EXPECT_EQ(arg_shown(tool.subcommands[2].args[0]), "name -- <NAME> kind=" + kind(cli::Kind::Text) + " required");
}

// The root's own option stays, but the other subcommands are left out. Names match exactly: a
// different case, an option's id, the built-in "help" and an empty name find nothing.
TEST(ZuCliForm, DefinitionForHoldsOnlyTheNamedSubcommand) {
  auto drop = cli::definition_for<Tool>("drop");
  ASSERT_TRUE(drop);
  ASSERT_EQ(drop->subcommands.size(), 1u);
  EXPECT_EQ(drop->subcommands[0].name, "drop");
  EXPECT_EQ(drop->args.size(), 1u);
  for (const char* none : {"", "Drop", "dir", "help"}) EXPECT_FALSE(cli::definition_for<Tool>(none)) << none;
}

// Parses and reads in one go. ASSERT macros cannot be used in a function that returns a value, so
// a failed parse is recorded with ADD_FAILURE, and the error returned merely lets the caller's
// ASSERT_TRUE stop the test.
zu::Expected<Tool, cli::Error> read_line(const std::vector<std::string>& args) {
  auto matches = cli::parse(cli::definition<Tool>(), args);
  if (!matches) {
    ADD_FAILURE() << matches.error().text;
    return zu::unexpected(cli::missing_subcommand());
  }
  return cli::read<Tool>(*matches);
}

TEST(ZuCliForm, ReadingFillsEveryMemberAndEachAlternativeKeepsItsType) {
  // "s" fills `src`, so "r1" starts the trailing positional, which takes the rest of the line.
  // "--mode m" therefore ends up in `rest`, and `mode` keeps its empty default. `count` is not
  // given and reads as its default, 1.
  auto copy = read_line({"--dir", "d", "copy", "--tag", "b", "--port", "7", "--to", "x", "--tag", "a", "--limit",
                         "9", "--force", "s", "r1", "--mode", "m"});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->dir, std::filesystem::path("d"));
  // Aggregate initialization goes by the order of Copy's members, so moving a member means moving
  // its value here.
  const Copy expected{"x", 1, {7}, {"b", "a"}, Limits{9u, true}, "", "s", {"r1", "--mode", "m"}};
  EXPECT_TRUE(std::get<Copy>(copy->command) == expected);
  EXPECT_EQ(cli::chosen_name(copy->command), "copy");

  auto show = read_line({"show", "n"});
  auto drop = read_line({"drop", "n"});
  ASSERT_TRUE(show && drop);
  EXPECT_EQ(std::get<Show>(show->command).name, "n");
  EXPECT_EQ(std::get<Drop>(drop->command).name, "n");
  EXPECT_EQ(cli::chosen_name(drop->command), "drop");
}

TEST(ZuCliForm, HandBuiltMatchesFailAtTheFirstMissingValueOrAnUnknownName) {
  // A read that succeeds gives the text "read", so an unexpected success shows up as a mismatch.
  const auto error_of = [](cli::Matches m) {
    auto read = cli::read<Tool>(m);
    return read ? std::string("read") : read.error().message;
  };
  EXPECT_EQ(error_of(cli::Matches{}), "a subcommand is required but one was not provided");
  cli::Matches unknown;
  unknown.set_subcommand("Show", cli::Matches{});
  EXPECT_EQ(error_of(std::move(unknown)), "the subcommand 'Show' wasn't recognized");

  // `to` and `count` are missing; `to` comes first in the list.
  cli::Matches copy;
  copy.add("force", cli::Value::of_flag(false));
  cli::Matches top;
  top.set_subcommand("copy", std::move(copy));
  EXPECT_EQ(error_of(std::move(top)), "the following required argument was not provided: to");

  // A flag of an embedded set is required in the matches like any other.
  cli::Matches no_flag;
  // `ports`, `tags` and `limit` are absent too, but reading passes over them: an absent vector or
  // optional is no error there, even though `tags` is required on the command line. `force` is
  // thus the first to fail, ahead of `src`, which is also missing but later in the form.
  no_flag.add("to", cli::Value::of_text("x"));
  no_flag.add("count", cli::Value::of_number(cli::Kind::U16, 1));
  no_flag.add("mode", cli::Value::of_text(""));
  cli::Matches top2;
  top2.set_subcommand("copy", std::move(no_flag));
  EXPECT_EQ(error_of(std::move(top2)), "the following required argument was not provided: force");
}

}  // namespace
}  // namespace zu_cli
