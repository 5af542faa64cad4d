// Help, version, and the help shown as the failure of a bare parent command.

#include <gtest/gtest.h>

#include "cli_test_support.hpp"

namespace zu_iam::main {
namespace {

using testing::argv_of;
using testing::joined;

// Help and version leave the parser by the same path as usage errors, as the cli::Exit in the
// error slot. If the line parses into a command, the failure is recorded and a default Exit goes
// back, so the caller keeps running.
cli::Exit exit_of(const std::vector<std::string>& argv) {
  auto parsed = Cli::from_arg_matches(argv);
  if (parsed) {
    ADD_FAILURE() << joined(argv) << " parsed into a command";
    return {};
  }
  return parsed.error();
}

// Checks status and stream on the way, so comparing two help_of results also checks that both
// requests ended with status 0 on standard output.
std::string help_of(const std::string& line) {
  cli::Exit exit = exit_of(argv_of(line));
  EXPECT_EQ(exit.status, 0) << line;
  EXPECT_FALSE(exit.to_stderr) << line;
  return exit.text;
}

// Each needle appears, and after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& n : needles) {
    auto found = text.find(n, at);
    // ASSERT needs a function returning void, and it leaves this helper only, not the test that
    // called it.
    ASSERT_NE(found, std::string::npos) << "'" << n << "' missing or out of order in:\n" << text;
    // Resuming behind the match makes repeated needles count: two "[default: 0]" entries need two
    // places in the text.
    at = found + n.size();
  }
}

TEST(ZuIamCliHelp, VersionOnTheRoot) {
  for (const char* line : {"--version", "-V", "--data-dir D --version"}) {
    cli::Exit exit = exit_of(argv_of(line));
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    EXPECT_EQ(exit.text, "zu-iam 0.1.0\n");
  }
}

TEST(ZuIamCliHelp, HelpIsOnStandardOutputWithStatus0Everywhere) {
  // Help wins over what is still missing: grant --help lacks --to and --nonce, and grant -h --to
  // ends in an option without its value.
  for (const char* line : {"-h", "--help", "help", "whoami -h", "grant --help", "grant -h --to", "secret --help",
                           "secret gen -h", "role --help", "root -h", "account voucher --help",
                           "wallet add a n --help", "--data-dir D help"}) {
    SCOPED_TRACE(line);
    std::string text = help_of(line);
    EXPECT_NE(text.find("Usage: zu-iam"), std::string::npos);
  }
}

TEST(ZuIamCliHelp, HelpSubcommandShowsTheNamedCommand) {
  EXPECT_EQ(help_of("help grant"), help_of("grant --help"));
  // help may stand at either level: secret help gen and help secret gen must both give the text of
  // secret gen --help.
  EXPECT_EQ(help_of("secret help gen"), help_of("secret gen --help"));
  EXPECT_EQ(help_of("help secret gen"), help_of("secret gen --help"));
  EXPECT_EQ(help_of("role help put"), help_of("role put -h"));
  EXPECT_EQ(help_of("root help add"), help_of("root add -h"));
  EXPECT_EQ(help_of("help"), help_of("--help"));
}

TEST(ZuIamCliHelp, BareParentShowsItsHelpOnStandardErrorWithStatus2) {
  for (const char* line : {"", "policy", "role", "wallet", "root", "device", "secret", "name", "attest", "account"}) {
    SCOPED_TRACE(line);
    cli::Exit exit = exit_of(argv_of(line));
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.to_stderr);
    // Avoids a leading blank for the root, which is the empty line: "" becomes --help, while
    // policy becomes policy --help.
    std::string help_line = std::string(line) + (std::string(line).empty() ? "--help" : " --help");
    // The text equals the requested help, so stream and status are what tell the two apart.
    EXPECT_EQ(exit.text, help_of(help_line));
  }
}

TEST(ZuIamCliHelp, RootListsGlobalsAndSubcommandsInIndexOrder) {
  std::string text = help_of("--help");
  // Two leading blanks tie a name to its start in the list. Were revoked listed before revoke, "
  // revoke" would match inside "  revoked" and the next needle would be missing. The check covers
  // order, not completeness: an extra command between two needles goes unnoticed.
  expect_in_order(text, {"IAM over ZU capabilities: mint, attenuate, verify, revoke, and manage roles/wallet/roots.",
                         "Usage: zu-iam [OPTIONS] <COMMAND>", "Commands:", "  whoami", "  grant", "  verify",
                         "  sign", "  revoke", "  revoked", "  policy", "  role", "  wallet", "  root", "  device",
                         "  secret", "  node-auth", "  daemon", "  kv-host", "  name", "  attest", "  account",
                         "  help", "Options:", "--data-dir <DATA_DIR>", "--node <NODE>",
                         "[default: http://127.0.0.1:8844]", "-h, --help", "-V, --version"});
  EXPECT_NE(text.find("Sign a bound proof of possession (zu-pop/v1) for one request, with this data dir's key"),
            std::string::npos);
  // The needle contains no line break, so a description wrapped across lines would fail here.
  EXPECT_NE(text.find("Run ONLY the self-provisioning vault KV host (no node-auth) — for a node that should store "
                      "vaults but not vouch for browsers"),
            std::string::npos);
  EXPECT_NE(text.find("so \"your local node is your login\""), std::string::npos);
}

TEST(ZuIamCliHelp, GrantListsItsOptionsInDefinitionOrderWithDefaults) {
  std::string text = help_of("grant --help");
  // The usage needle consumes its own --to and --nonce, so the later ones must be found in the
  // option list. The usage line names these two because they are required; the others fall under
  // [OPTIONS].
  expect_in_order(text, {"Mint a root grant, or attenuate an existing one, for an audience principal",
                         "Usage: zu-iam grant [OPTIONS] --to <TO> --nonce <NONCE>", "--to <TO>",
                         "--action <ACTIONS>", "--resource <RESOURCE>", "[default: *]", "--expires-in <EXPIRES_IN>",
                         "[default: 0]", "--activates-in <ACTIVATES_IN>", "[default: 0]", "--max-cpu <MAX_CPU>",
                         "--max-mem-mb <MAX_MEM_MB>", "--max-credits <MAX_CREDITS>",
                         "--allowed-port <ALLOWED_PORTS>", "--path-prefix <PATH_PREFIX>", "--nonce <NONCE>",
                         "--parent <PARENT>", "--role <ROLE>", "--json", "Emit JSON instead of just the token",
                         "--data-dir <DATA_DIR>", "--node <NODE>", "-h, --help"});
  // Absence needs its own check, since expect_in_order does not notice extra text.
  EXPECT_EQ(text.find("--version"), std::string::npos);
}

TEST(ZuIamCliHelp, EmptyDefaultsAreShown) {
  std::string text = help_of("sign --help");
  // An empty default still gets its bracket, with nothing after the colon. The second one has to
  // follow --path, so one default cannot serve both options.
  expect_in_order(text, {"--method <METHOD>", "HTTP method of the request, when the verifier binds it [default: ]",
                         "--path <PATH>", "[default: ]"});
}

TEST(ZuIamCliHelp, VaultOptionsComeFirstInSecretAndAccountCommands) {
  expect_in_order(help_of("secret gen --help"),
                  {"Usage: zu-iam secret gen [OPTIONS] <NAME>", "Arguments:", "<NAME>", "Secret name", "--ns <NS>",
                   "--kv-node <KV_NODE>", "--caps <CAPS>", "--type <KIND>", "[default: token]", "--length <LENGTH>"});
  expect_in_order(help_of("account create --help"), {"--ns <NS>", "--kv-node", "--caps", "--name <NAME>",
                                                     "[default: ]", "--device-name <DEVICE_NAME>"});
  // Here subject and days come before the vault options, which matches the field order of
  // AttestGoogleArgs.
  expect_in_order(help_of("attest google --help"),
                  {"--subject <SUBJECT>", "--days <DAYS>", "[default: 30]", "--ns <NS>", "--caps", "--json"});
  EXPECT_NE(help_of("secret list --help")
                .find("the read still succeeds — which reads as \"the vault is broken\" rather than \"you were not "
                      "authorized\". Omit it and the wallet is searched for the single entry that grants a `kv:` "
                      "action"),
            std::string::npos);
  expect_in_order(help_of("secret use --help"),
                  {"Usage: zu-iam secret use [OPTIONS] <REST>...", "<REST>...",
                   "Secret names to inject, followed by `--` and the command to run"});
}

TEST(ZuIamCliHelp, ArgumentsWithoutHelpTextShowNoDescription) {
  std::string text = help_of("root rm --help");
  // The line break directly after <KEY> is the point of the needle: a description on that line
  // would break the match.
  auto at = text.find("  <KEY>\n");
  EXPECT_NE(at, std::string::npos) << text;
  text = help_of("policy new --help");
  EXPECT_NE(text.find("--action <ACTIONS>\n"), std::string::npos) << text;
  // resource has a default to print, so no line break is asked for after its name.
  EXPECT_NE(text.find("--resource <RESOURCE>"), std::string::npos);
  EXPECT_NE(text.find("[default: *]"), std::string::npos);
}

TEST(ZuIamCliHelp, ParentHelpListsNestedSubcommandsThenHelp) {
  expect_in_order(help_of("secret --help"), {"Usage: zu-iam secret [OPTIONS] <COMMAND>", "  init", "  recover", "  gen",
                                             "  put", "  get", "  rotate", "  list", "  rm", "  grant", "  use",
                                             "  enrol-issue", "  enrol-redeem", "  help"});
  expect_in_order(help_of("role --help"), {"  put", "  get", "  list", "  rm", "  attach", "  detach",
                                           "  effective-grants", "  audit", "  compact", "  help"});
  expect_in_order(help_of("account --help"), {"  create", "  enroll-local", "  voucher", "  join", "  devices",
                                              "  link-google", "  revoke", "  help"});
}

TEST(ZuIamCliHelp, VerifyHelpNamesTheProofTag) {
  std::string text = help_of("verify --help");
  EXPECT_NE(text.find("Refuse a proof of possession that is not a bound `zu-pop/v1` message. A bound message is "
                      "always checked"),
            std::string::npos);
  EXPECT_NE(text.find("[default: 300]"), std::string::npos);
  // The closing bracket keeps the two defaults apart: "[default: 30]" is not found inside
  // "[default: 300]".
  EXPECT_NE(text.find("[default: 30]"), std::string::npos);
  EXPECT_NE(help_of("node-auth --help").find("Omit ⇒ grant any requested ability (open; logged)"), std::string::npos);
}

}  // namespace
}  // namespace zu_iam::main
