// The parser's rules on a small tree of its own; the identity program's tests
// hold its whole tree against them.

#include "zu_cli/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zu_cli {
namespace {

// tool [--dir <DIR>] (global) {copy | show}
//   copy --to <TO> [--count <COUNT>] [--tag <TAG>]... [--force] <SRC> [<REST>...]
//   show
Command tool() {
  Command copy("copy");
  copy.about = "Copy a thing";
  copy.arg(option("to", "to", "TO", "Where to").required())
      .arg(option("count", "count", "COUNT").of_kind(Kind::U16).default_to("1"))
      .arg(option("tag", "tag", "TAG").repeatable())
      .arg(flag("force", "force"))
      .arg(positional("src", "SRC").required())
      .arg(positional("rest", "REST").trailing());
  Command root("tool");
  root.about = "A tool";
  root.version = "1.2";
  root.arg(option("dir", "dir", "DIR").of_kind(Kind::Path).global())
      .subcommand(std::move(copy))
      .subcommand(Command("show"))
      .requires_subcommand();
  return root;
}

std::string shown(const Value& v) {
  switch (v.kind) {
    case Kind::Flag: return v.flag ? "true" : "false";
    case Kind::U16:
    case Kind::U32:
    case Kind::U64: return std::to_string(v.number);
    default: return v.text;
  }
}

// "id=v1,v2 ..." for every argument the definition lists, then the chosen
// subcommand in braces.
std::string describe(const Command& cmd, const Matches& m) {
  std::string out;
  for (const auto& a : cmd.args) {
    if (!m.contains(a.id)) continue;
    out += (out.empty() ? "" : " ") + a.id + "=";
    const auto& values = m.values(a.id);
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + shown(values[i]);
  }
  if (const SubcommandMatch* sub = m.subcommand()) {
    out += (out.empty() ? "" : " ") + sub->name + "{" + describe(*cmd.find_subcommand(sub->name), sub->matches) + "}";
  }
  return out;
}

std::string parsed(const std::vector<std::string>& args) {
  const Command root = tool();
  auto m = parse(root, args);
  if (!m) return "exit " + std::to_string(m.error().status) + ": " + m.error().text;
  return describe(root, *m);
}

TEST(ZuCliParse, AcceptedLinesGiveTheirValues) {
  struct Case {
    std::vector<std::string> args;
    std::string matches;
  } cases[] = {
      {{"copy", "--to", "b", "a"}, "copy{to=b count=1 force=false src=a}"},
      {{"copy", "--to=b", "--count", "+65535", "--force", "a"}, "copy{to=b count=65535 force=true src=a}"},
      // Repeatable values keep their order; a single one cannot repeat.
      {{"copy", "--tag", "y", "--to", "b", "--tag", "x", "a"}, "copy{to=b count=1 tag=y,x force=false src=a}"},
      // A global option is accepted below its command; the deepest wins and
      // is reported where it is defined.
      {{"--dir", "/a", "copy", "--dir", "/b", "--to", "b", "a"}, "dir=/b copy{to=b count=1 force=false src=a}"},
      {{"show", "--dir", "/c"}, "dir=/c show{}"},
      // "--" ends the options; a trailing positional takes every word after it.
      {{"copy", "--to", "b", "--", "--force"}, "copy{to=b count=1 force=false src=--force}"},
      {{"copy", "--to", "b", "a", "r", "--force", "-h"}, "copy{to=b count=1 force=false src=a rest=r,--force,-h}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.args), c.matches) << testing::PrintToString(c.args);
}

TEST(ZuCliParse, HelpVersionAndUsageErrorsEndTheParse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string text;  // the start of the text
  } cases[] = {
      {{"-V"}, 0, false, "tool 1.2\n"},
      {{"--version"}, 0, false, "tool 1.2\n"},
      {{"-h"}, 0, false, "A tool\n\nUsage: tool [OPTIONS] <COMMAND>\n"},
      {{"help", "copy"}, 0, false, "Copy a thing\n\nUsage: tool copy"},
      {{"copy", "--help"}, 0, false, "Copy a thing\n\nUsage: tool copy"},
      // A command with subcommands given nothing shows its help as the failure.
      {{}, 2, true, "A tool\n\nUsage: tool [OPTIONS] <COMMAND>\n"},
      // Only the root has a version.
      {{"copy", "-V"}, 2, true, "error: unexpected argument '-V' found\n\nUsage: tool copy"},
      {{"nope"}, 2, true, "error: unrecognized subcommand 'nope'\n"},
      {{"help", "nope"}, 2, true, "error: unrecognized subcommand 'nope'\n"},
      {{"--dir", "/a"}, 2, true, "error: 'tool' requires a subcommand but one was not provided\n"},
      {{"copy", "a"}, 2, true, "error: the following required arguments were not provided:\n  --to <TO>\n"},
      {{"copy", "--to", "b", "--to", "c", "a"}, 2, true,
       "error: the argument '--to <TO>' cannot be used more than once\n"},
      {{"copy", "--to"}, 2, true, "error: a value is required for '--to <TO>' but none was supplied\n"},
      {{"copy", "--to", "--force", "a"}, 2, true, "error: a value is required for '--to <TO>' but none was supplied\n"},
      {{"copy", "--to", "-h"}, 2, true, "error: a value is required for '--to <TO>' but none was supplied\n"},
      // A word like an option that is none here is refused as what it is.
      {{"copy", "--count", "-1", "--to", "b", "a"}, 2, true, "error: unexpected argument '-1' found\n"},
      {{"copy", "--to", "--bogus", "a"}, 2, true, "error: unexpected argument '--bogus' found\n"},
      {{"copy", "--count", "65536", "--to", "b", "a"}, 2, true,
       "error: invalid value '65536' for '--count <COUNT>': expected a decimal number from 0 to 65535\n"},
      {{"copy", "--force=yes", "--to", "b", "a"}, 2, true,
       "error: unexpected value 'yes' for '--force': a flag takes no value\n"},
      {{"copy", "--to", "b\xff", "a"}, 2, true, "error: invalid UTF-8 was detected in the value of '--to <TO>'\n"},
      {{"copy", "-x"}, 2, true, "error: unexpected argument '-x' found\n"},
      // A word that is not text is not shown, also after "--".
      {{"-\xff"}, 2, true, "error: unexpected argument '(not UTF-8)' found\n"},
      {{"--", "\xff"}, 2, true, "error: unexpected argument '(not UTF-8)' found\n"},
      // A word that is text has its control characters shown as escapes:
      // they would reach the terminal as its commands.
      {{"\x1b]0;x\x07"}, 2, true, "error: unrecognized subcommand '\\u{1b}]0;x\\u{7}'\n"},
      {{"help", "a\nb"}, 2, true, "error: unrecognized subcommand 'a\\u{a}b'\n"},
      {{"copy", "--to\x1b[2J"}, 2, true, "error: unexpected argument '--to\\u{1b}[2J' found\n"},
      {{"copy", "--count", "\x1b[2J", "--to", "b", "a"}, 2, true,
       "error: invalid value '\\u{1b}[2J' for '--count <COUNT>': expected a decimal number from 0 to 65535\n"},
      {{"copy", "--force=\xc2\x9b" "1m", "--to", "b", "a"}, 2, true,
       "error: unexpected value '\\u{9b}1m' for '--force': a flag takes no value\n"},
  };
  const Command root = tool();
  for (const auto& c : cases) {
    auto m = parse(root, c.args);
    ASSERT_FALSE(m) << testing::PrintToString(c.args);
    EXPECT_EQ(m.error().status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(m.error().to_stderr, c.to_stderr) << testing::PrintToString(c.args);
    EXPECT_EQ(m.error().text.substr(0, c.text.size()), c.text) << testing::PrintToString(c.args);
  }
}

TEST(ZuCliHelp, PagesListSectionsInOneColumnWidth) {
  EXPECT_EQ(render_help(tool(), {"copy"}),
            "Copy a thing\n"
            "\n"
            "Usage: tool copy [OPTIONS] --to <TO> <SRC> [<REST>...]\n"
            "\n"
            "Arguments:\n"
            "  <SRC>\n"
            "  [<REST>...]\n"
            "\n"
            "Options:\n"
            "      --to <TO>        Where to\n"
            "      --count <COUNT>  [default: 1]\n"
            "      --tag <TAG>\n"
            "      --force\n"
            "      --dir <DIR>\n"
            "  -h, --help           Print help\n");
  // One column width for every section of a page.
  EXPECT_EQ(render_help(tool(), {}),
            "A tool\n"
            "\n"
            "Usage: tool [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  copy             Copy a thing\n"
            "  show\n"
            "  help             Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --dir <DIR>\n"
            "  -h, --help       Print help\n"
            "  -V, --version    Print version\n");
}

TEST(ZuCliParse, ValuesAreTakenOnceAndByTheirKind) {
  const Command root = tool();
  auto m = parse(root, {"copy", "--to", "b", "--tag", "x", "--tag", "y", "a"});
  ASSERT_TRUE(m);
  auto sub = m->take_subcommand();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->name, "copy");
  EXPECT_EQ(sub->matches.take_texts("tag"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(sub->matches.take_texts("tag").empty());  // taken already
  EXPECT_EQ(sub->matches.take_number("count", Kind::U16), 1u);
  EXPECT_THROW(sub->matches.take_flag("to"), std::logic_error);  // a text read as a flag
}

}  // namespace
}  // namespace zu_cli
