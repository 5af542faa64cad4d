// Command lines in, `Cli` values or usage errors out.

#include <gtest/gtest.h>

#include "cli_test_support.hpp"

// Expected records name only the fields a case sets; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zu_iam::main {
namespace {

using testing::argv_of;
using testing::joined;

// Serves two expectations: the global node when --node is given at no level, and the api field of
// node-auth, daemon and kv-host when --api is left out. The help tests spell their expected
// default out as a literal instead of using this constant, so a changed default has to be followed
// up there as well.
const std::string kNode(kDefaultNode);

// One row of the accepted table. It is an aggregate filled by position, so a row may stop after
// expected and take the defaults for the rest. A row that sets node alone still has to write
// std::nullopt for data_dir first, as the one for whoami with two --node options does.
struct Accepted {
  // The whole argument vector, program name first. Rows that pass an empty argument, such as
  // --label followed by "", write the vector out instead of going through argv_of.
  std::vector<std::string> argv;
  // Top-level commands hold their record directly, as in {WhoamiArgs{}}, while nested ones go
  // through the parent's own type, as in {WalletCommands{WalletListArgs{}}}. The comparison covers
  // the whole value, so a field the row leaves out must come back from the parser with the
  // record's default.
  Commands expected;
  // Empty means that --data-dir was given at no level. A lone dash is kept as an ordinary path:
  // revoked --data-dir - expects "-".
  std::optional<std::filesystem::path> data_dir = std::nullopt;
  // Unlike data_dir, node has a value in each parse, because the parser supplies the default
  // address when the option is absent.
  std::string node = kNode;
};

// Turns a refused line into a recorded failure that carries the parser's own text, then hands back
// a default Cli. The table loop can therefore go on to the next row, at the price of follow-up
// mismatches for the refused one.
Cli parse_ok(const std::vector<std::string>& argv) {
  auto parsed = Cli::from_arg_matches(argv);
  if (!parsed) {
    ADD_FAILURE() << joined(argv) << " was refused:\n" << parsed.error().text;
    return Cli{};
  }
  // parsed is a local that is not read again, so its contents can be moved out rather than copied.
  return std::move(*parsed);
}

// Vault options with just the namespace set; the two empty fields are kv-node and caps, in that
// order. Rows without vault options write {} in the same place, which must compare equal to what
// the parser builds when none of the three is given.
VaultArgs ns(std::string n) { return VaultArgs{n, std::nullopt, std::nullopt}; }

// ---- accepted command lines -------------------------------------------------

std::vector<Accepted> accepted_cases() {
  // What the condition options must yield when none was given. policy new fills its record by
  // position and needs a value there, while the grant rows use designated initializers and simply
  // leave conditions out.
  const ConditionArgs none{};
  // Numbers may carry a plus sign: --nonce +18446744073709551615 gives the largest 64-bit value.
  // Zero is a value and not an absence, so --max-cpu 0 expects 0u and --length 0 expects 0.
  // Repeatable options keep order and duplicates, so the ports 443, 22, 443, 0, 65535 come back as
  // those five entries. Commas do not split: --tag x,y --tag z gives two tags, "x,y" and "z". An
  // empty text is kept as well, so --action= yields one empty action and not an empty list.
  return {
      // whoami and the globals at any depth
      {argv_of("whoami"), {WhoamiArgs{}}},
      {argv_of("whoami --json"), {WhoamiArgs{true}}},
      {argv_of("--data-dir D whoami"), {WhoamiArgs{}}, "D"},
      {argv_of("whoami --data-dir D"), {WhoamiArgs{}}, "D"},
      {argv_of("--data-dir=D whoami --json"), {WhoamiArgs{true}}, "D"},
      {argv_of("--node A whoami --node B"), {WhoamiArgs{}}, std::nullopt, "B"},
      {argv_of("--data-dir A whoami --data-dir B"), {WhoamiArgs{}}, "B"},
      {argv_of("--node A wallet list"), {WalletCommands{WalletListArgs{}}}, std::nullopt, "A"},
      {argv_of("wallet --node A list"), {WalletCommands{WalletListArgs{}}}, std::nullopt, "A"},
      {argv_of("wallet list --node A"), {WalletCommands{WalletListArgs{}}}, std::nullopt, "A"},
      {argv_of("--node A wallet --node B list --node C"),
       {WalletCommands{WalletListArgs{}}}, std::nullopt, "C"},
      {argv_of("revoked --data-dir -"), {RevokedArgs{}}, "-"},

      // grant and the condition options
      {argv_of("grant --to X --nonce 7"), {GrantArgs{.to = "X", .resource = "*", .nonce = 7}}},
      {{"zu-iam", "grant", "--to=", "--nonce=0", "--action="},
       {GrantArgs{.to = "", .actions = {""}, .resource = "*", .nonce = 0}}},
      {argv_of("grant --nonce +18446744073709551615 --action b:* --to X --action a --resource tag:x "
               "--parent P --role R --json"),
       {GrantArgs{.to = "X",
                  .actions = {"b:*", "a"},
                  .resource = "tag:x",
                  .nonce = 18446744073709551615ULL,
                  .parent = "P",
                  .role = "R",
                  .json = true}}},
      {argv_of("grant --to X --nonce 1 --expires-in 18446744073709551615 --activates-in 5 --max-cpu 0 "
               "--max-mem-mb 4294967295 --max-credits 9 --allowed-port 443 --allowed-port 22 --allowed-port 443 "
               "--allowed-port 0 --allowed-port 65535 --path-prefix /a"),
       {GrantArgs{.to = "X",
                  .resource = "*",
                  .conditions = ConditionArgs{18446744073709551615ULL, 5, 0u, 4294967295u, 9u,
                                              {443, 22, 443, 0, 65535}, "/a"},
                  .nonce = 1}}},

      // sign, revoke, revoked
      {argv_of("sign --action a"), {SignArgs{.action = "a"}}},
      {argv_of("sign --action a --on-node N --method GET --path /p --body-file - --headers"),
       {SignArgs{"a", "N", "GET", "/p", std::filesystem::path("-"), true}}},
      {argv_of("revoke --nonce 18446744073709551615"), {RevokeArgs{18446744073709551615ULL}}},
      {argv_of("revoke --nonce=0"), {RevokeArgs{0}}},
      {argv_of("revoked --json"), {RevokedArgs{true}}},

      // verify
      {argv_of("verify --requester R --action a"), {VerifyArgs{.requester = "R", .action = "a"}}},
      {argv_of("verify --action a --requester R --tag x,y --tag z --pop-max-age 1000 --revocation-ttl 0 "
               "--token T --wallet-label W --fail-closed --no-revocation-check --use-roots --pop-bound --json "
               "--pop-msg M --pop-sig S --pop-method GET --pop-path /p --pop-body-sha256 H --on-node N"),
       {VerifyArgs{"T", "W", "R", "a", "N", {"x,y", "z"}, true, true, 0, true, "M", "S", true, 1000, "GET", "/p",
                   "H", true}}},

      // policy
      {argv_of("policy new --action a"),
       {PolicyCommands{PolicyNewArgs{{"a"}, "*", none}}}},
      {argv_of("policy new --action a --action b --resource r --allowed-port 1"),
       {PolicyCommands{PolicyNewArgs{{"a", "b"}, "r", ConditionArgs{.allowed_ports = {1}}}}}},
      {argv_of("policy validate"), {PolicyCommands{PolicyValidateArgs{}}}},
      {argv_of("policy validate p.json"),
       {PolicyCommands{PolicyValidateArgs{std::filesystem::path("p.json")}}}},
      {argv_of("policy inspect --json TOKEN"),
       {PolicyCommands{PolicyInspectArgs{"TOKEN", true}}}},
      {argv_of("policy inspect TOKEN"),
       {PolicyCommands{PolicyInspectArgs{"TOKEN", false}}}},

      // role
      {argv_of("role put R"), {RoleCommands{RolePutArgs{"R", std::nullopt, std::nullopt}}}},
      {argv_of("role put --policy p.json R --description D"),
       {RoleCommands{RolePutArgs{"R", std::filesystem::path("p.json"), "D"}}}},
      {{"zu-iam", "role", "put", "R", "--description", ""},
       {RoleCommands{RolePutArgs{"R", std::nullopt, ""}}}},
      {argv_of("role get R"), {RoleCommands{RoleGetArgs{"R"}}}},
      {argv_of("role list --json"), {RoleCommands{RoleListArgs{true}}}},
      {argv_of("role rm R"), {RoleCommands{RoleRmArgs{"R"}}}},
      {argv_of("role attach P R"), {RoleCommands{RoleAttach{RoleAttachArgs{"P", "R"}}}}},
      {argv_of("role detach P R"), {RoleCommands{RoleDetach{RoleAttachArgs{"P", "R"}}}}},
      {argv_of("role effective-grants P --json"),
       {RoleCommands{EffectiveGrantsArgs{"P", true}}}},
      {argv_of("role audit"), {RoleCommands{AuditArgs{0, false}}}},
      {argv_of("role audit --since 42 --json"), {RoleCommands{AuditArgs{42, true}}}},
      {argv_of("role compact"), {RoleCommands{RoleCompact{}}}},

      // wallet
      {argv_of("wallet add a n"),
       {WalletCommands{WalletAddArgs{"a", "n", std::nullopt, {}, {}}}}},
      {argv_of("wallet add --org o1 a n t --workspace w --org o2"),
       {WalletCommands{WalletAddArgs{"a", "n", "t", {"o1", "o2"}, {"w"}}}}},
      {argv_of("wallet show a --json"), {WalletCommands{WalletShowArgs{"a", true}}}},
      {argv_of("wallet rm a"), {WalletCommands{WalletRmArgs{"a"}}}},

      // root
      {argv_of("root add K"), {RootCommands{RootAddArgs{"K", std::nullopt, 0, 0}}}},
      {argv_of("root add --valid-for 3600 --label office K --valid-in 60"),
       {RootCommands{RootAddArgs{"K", "office", 60, 3600}}}},
      {argv_of("root list"), {RootCommands{RootListArgs{false}}}},
      {argv_of("root retire K"), {RootCommands{RootRetireArgs{"K", 0}}}},
      {argv_of("root rm K"), {RootCommands{RootRmArgs{"K"}}}},
      {argv_of("root reissue T --nonce 0"),
       {RootCommands{RootReissueArgs{"T", 0, false}}}},

      // device
      {argv_of("device claim D --pub P"),
       {DeviceCommands{DeviceClaimArgs{"D", "P", std::nullopt}}}},
      {argv_of("device request D --pub P --node-id N"),
       {DeviceCommands{DeviceRequestArgs{"D", "P", "N", ""}}}},
      {argv_of("device list"), {DeviceCommands{DeviceListArgs{false}}}},
      {argv_of("device approve X"), {DeviceCommands{DeviceApprove{DeviceIdArgs{"X"}}}}},
      {argv_of("device revoke X"), {DeviceCommands{DeviceRevoke{DeviceIdArgs{"X"}}}}},

      // secret
      {argv_of("secret init"), {SecretCommands{SecretInit{SecretInitArgs{}}}}},
      {argv_of("secret recover --label L"),
       {SecretCommands{SecretRecover{SecretInitArgs{{}, "L"}}}}},
      {argv_of("secret gen K"),
       {SecretCommands{SecretGenArgs{{}, "K", "token", std::nullopt}}}},
      {argv_of("secret gen K --type hex --length 32"),
       {SecretCommands{SecretGenArgs{{}, "K", "hex", 32}}}},
      {argv_of("secret gen K --length 0"), {SecretCommands{SecretGenArgs{{}, "K", "token", 0}}}},
      {argv_of("secret put K"), {SecretCommands{SecretPutArgs{{}, "K", "opaque"}}}},
      {argv_of("secret get K"), {SecretCommands{SecretGetArgs{{}, "K", false}}}},
      {argv_of("secret get K --force --ns N"),
       {SecretCommands{SecretGetArgs{ns("N"), "K", true}}}},
      {argv_of("secret rotate K"), {SecretCommands{SecretRotate{SecretNameArgs{{}, "K"}}}}},
      {argv_of("secret rm K"), {SecretCommands{SecretRm{SecretNameArgs{{}, "K"}}}}},
      {argv_of("secret list --ns N"), {SecretCommands{SecretListArgs{ns("N"), false}}}},
      {argv_of("secret list --json --data-dir D"),
       {SecretCommands{SecretListArgs{{}, true}}}, "D"},
      {argv_of("secret grant APP --read a,b"),
       {SecretCommands{SecretGrantArgs{{}, "APP", "a,b", std::nullopt}}}},
      {argv_of("secret use A -- env"),
       {SecretCommands{SecretUseArgs{{}, {"A", "--", "env"}}}}},
      {argv_of("secret use A -- cmd --ns x -h --data-dir y"),
       {SecretCommands{SecretUseArgs{{}, {"A", "--", "cmd", "--ns", "x", "-h", "--data-dir", "y"}}}}},
      {argv_of("secret use A --ns N -- env"),
       {SecretCommands{SecretUseArgs{{}, {"A", "--ns", "N", "--", "env"}}}}},
      {argv_of("secret use --ns N A B -- prog -v"),
       {SecretCommands{SecretUseArgs{ns("N"), {"A", "B", "--", "prog", "-v"}}}}},
      {argv_of("secret use -- prog"), {SecretCommands{SecretUseArgs{{}, {"prog"}}}}},
      {argv_of("secret use - x"), {SecretCommands{SecretUseArgs{{}, {"-", "x"}}}}},
      {argv_of("secret enrol-issue"),
       {SecretCommands{SecretEnrolIssueArgs{{}, "", 3600}}}},
      {argv_of("secret enrol-issue --ttl 0"),
       {SecretCommands{SecretEnrolIssueArgs{{}, "", 0}}}},
      {argv_of("secret enrol-redeem -"),
       {SecretCommands{SecretEnrolRedeemArgs{{}, "-", ""}}}},

      // service modes
      {argv_of("node-auth"), {NodeAuthArgs{kNode, std::nullopt, "", std::nullopt, false, {}}}},
      {{"zu-iam", "node-auth", "--label", ""}, {NodeAuthArgs{kNode, std::nullopt, "", std::nullopt, false, {}}}},
      {argv_of("node-auth --api A --token T --label L --owner O --no-approve --grant-prefix c: --grant-prefix c: "
               "--grant-prefix a,b --node N"),
       {NodeAuthArgs{"A", "T", "L", "O", true, {"c:", "c:", "a,b"}}}, std::nullopt, "N"},
      {argv_of("daemon --host-ns a --host-ns b"),
       {DaemonArgs{NodeAuthArgs{kNode, std::nullopt, "", std::nullopt, false, {}}, {"a", "b"}}}},
      {argv_of("kv-host"), {KvHostArgs{kNode, std::nullopt, {}}}},
      {argv_of("kv-host --api A --token T --host-ns n"), {KvHostArgs{"A", "T", {"n"}}}},

      // name, attest
      {argv_of("name bind cam x"), {NameCommands{NameBindArgs{"cam", "x", 365}}}},
      {argv_of("name bind cam x --days 0"), {NameCommands{NameBindArgs{"cam", "x", 0}}}},
      // The positional NODE of bind is its own; --node stays the global one.
      {argv_of("name bind cam x --node N"),
       {NameCommands{NameBindArgs{"cam", "x", 365}}}, std::nullopt, "N"},
      {argv_of("name resolve cam"), {NameCommands{NameResolveArgs{"cam"}}}},
      {argv_of("name ls --data-dir D"), {NameCommands{NameLs{}}}, "D"},
      {argv_of("attest google"),
       {AttestCommands{AttestGoogleArgs{std::nullopt, 30, {}, false}}}},
      {argv_of("attest google --caps C --subject S --days 0 --kv-node K --ns N --json"),
       {AttestCommands{AttestGoogleArgs{"S", 0, VaultArgs{"N", "K", "C"}, true}}}},
      {argv_of("attest show"), {AttestCommands{AttestShowArgs{false}}}},
      {argv_of("attest verify"), {AttestCommands{AttestVerifyArgs{}}}},
      {argv_of("attest verify -"),
       {AttestCommands{AttestVerifyArgs{std::filesystem::path("-")}}}},

      // account
      {argv_of("account create"),
       {AccountCommands{AccountCreateArgs{{}, "", std::nullopt}}}},
      {{"zu-iam", "account", "create", "--name", ""},
       {AccountCommands{AccountCreateArgs{{}, "", std::nullopt}}}},
      {argv_of("account enroll-local --re-enroll --ns N"),
       {AccountCommands{AccountEnrollLocalArgs{ns("N"), std::nullopt, true}}}},
      {argv_of("account voucher"),
       {AccountCommands{AccountVoucherArgs{{}, "", 3600}}}},
      {argv_of("account voucher --ttl 18446744073709551615"),
       {AccountCommands{AccountVoucherArgs{{}, "", 18446744073709551615ULL}}}},
      {argv_of("account join -"),
       {AccountCommands{AccountJoinArgs{{}, "-", std::nullopt}}}},
      {argv_of("account devices --json"),
       {AccountCommands{AccountDevicesArgs{{}, true}}}},
      {argv_of("account link-google --email e@x"),
       {AccountCommands{AccountLinkGoogleArgs{{}, "e@x"}}}},
      {argv_of("account revoke not-a-node-id"),
       {AccountCommands{AccountRevokeArgs{{}, "not-a-node-id", false}}}},
  };
}

// Compares the complete outcome of each row: the command record, then the two globals. The checks
// are EXPECTs, so one wrong row does not hide the others. A new option needs a row that gives it
// and one that leaves it out, because its default is part of the expected record.
TEST(ZuIamCliParse, AcceptedCommandLinesGiveTheirRecords) {
  // The vector returned by accepted_cases lives until the loop ends, so the references to its rows
  // stay valid.
  for (const auto& c : accepted_cases()) {
    // The data_dir and node checks print no command line of their own; the trace adds it to their
    // failures.
    SCOPED_TRACE(joined(c.argv));
    Cli cli = parse_ok(c.argv);
    // secret use shows how exact this is. After its first word, everything goes into the rest
    // list: A --ns N -- env gives {"A", "--ns", "N", "--", "env"} with no namespace set. Options
    // before that word are still parsed, so --ns N A B -- prog -v sets the namespace and keeps
    // five words. A leading -- is dropped: -- prog leaves just {"prog"}.
    EXPECT_TRUE(cli.command == c.expected) << "record differs for: " << joined(c.argv);
    // A global may be written at any level, and the deepest one wins: --data-dir A whoami
    // --data-dir B expects B. In secret use A -- cmd --data-dir y the option is part of the rest
    // list, so data_dir must stay empty.
    EXPECT_EQ(cli.data_dir, c.data_dir);
    // With --node A wallet --node B list --node C the expected node is C, while wallet --node A
    // list still gives A, because a value given on a parent carries through to the result. name
    // bind cam x --node N checks that the command's own node, x, and the global one, N, do not
    // overwrite each other.
    EXPECT_EQ(cli.node, c.node);
  }
}

// The index is the position of the alternative inside the Commands variant. Inserting or moving an
// alternative shifts the numbers behind it, so code that dispatches by index has to change in the
// same step. The root help lists the commands in this order too.
TEST(ZuIamCliParse, CommandIndexIsTheDispatchOrder) {
  // Each line carries just the arguments its command requires, so that parsing succeeds and the
  // index can be read. Commands with nested subcommands need one of them, since a bare parent
  // gives help instead of a value.
  const std::vector<std::pair<std::string, std::size_t>> index = {
      {"whoami", 0},          {"grant --to X --nonce 1", 1}, {"verify --requester R --action a", 2},
      {"sign --action a", 3}, {"revoke --nonce 1", 4},       {"revoked", 5},
      {"policy validate", 6}, {"role compact", 7},           {"wallet list", 8},
      {"root list", 9},       {"device list", 10},           {"secret init", 11},
      {"node-auth", 12},      {"daemon", 13},                {"kv-host", 14},
      {"name ls", 15},        {"attest show", 16},           {"account devices", 17}};
  for (const auto& [line, expected] : index) {
    Cli cli = parse_ok(argv_of(line));
    EXPECT_EQ(cli.command.value.index(), expected) << line;
    // name() is the top-level word only: role compact must give role. For a line without a blank,
    // find returns npos and substr then takes the whole line, so revoked is compared as it stands.
    EXPECT_EQ(cli.command.name(), line.substr(0, line.find(' ')));
  }
}

// The byte 0xff cannot occur in valid UTF-8. Options stored as paths must keep such bytes, because
// file names on POSIX systems may contain them, while options stored as text must refuse them.
TEST(ZuIamCliParse, NonUtf8ValuesArePathsButNotTexts) {
  // The escape ends at the closing quote. A hexadecimal digit written straight after \xff would
  // become part of the escape, so longer names need a split literal.
  Cli cli = parse_ok({"zu-iam", "--data-dir", "d\xff", "whoami"});
  EXPECT_EQ(cli.data_dir, std::filesystem::path("d\xff"));
  // The nonce is valid and nothing required is missing, which leaves the value of --to as the
  // reason for the refusal.
  auto refused = Cli::from_arg_matches({"zu-iam", "grant", "--to", "\xff", "--nonce", "1"});
  ASSERT_FALSE(refused);
  // Just the status is compared; the wording for a badly encoded value is left open.
  EXPECT_EQ(refused.error().status, 2);
}

// ---- refused command lines --------------------------------------------------

struct Refused {
  // The same form as in the accepted table: program name first, and written out by hand where an
  // argument is empty, as in the --policy row.
  std::vector<std::string> argv;
  std::string says;  // a piece of the message; empty: any usage error
};

// Counterpart of accepted_cases. The two tables mark the same borders from both sides: port 65535
// is accepted there and 65536 refused here, and the nonce 18446744073709551615 passes while one
// more fails. When a limit or a rule changes, both need a matching edit.
std::vector<Refused> refused_cases() {
  // A detached --nonce -1 is taken for an unknown argument because of its dash, while --nonce=-1
  // reaches the number check and fails as an invalid value. Likewise --to --json does not swallow
  // the flag as a value. Repeats count per level: --data-dir a --data-dir b whoami is refused,
  // although one before and one after whoami is fine. An option is known at its own level only, so
  // secret --ns N list fails. A parent with an option but no subcommand is an error, whereas the
  // bare parent shows help.
  return {
      // unknown names and arguments
      {argv_of("bogus"), "unrecognized subcommand 'bogus'"},
      {argv_of("WHOAMI"), "unrecognized subcommand"},
      {argv_of("-x"), "unexpected argument '-x'"},
      {argv_of("whoami extra"), "unexpected argument 'extra'"},
      {argv_of("whoami --bogus"), "unexpected argument '--bogus'"},
      {argv_of("help bogus"), "unrecognized subcommand 'bogus'"},
      {argv_of("policy bogus"), "unrecognized subcommand 'bogus'"},
      {argv_of("-- whoami"), ""},
      // version only at the root
      {argv_of("whoami --version"), "unexpected argument '--version'"},
      {argv_of("whoami -V"), "unexpected argument '-V'"},
      // a parent given options but no subcommand
      {argv_of("--data-dir D"), "requires a subcommand"},
      {argv_of("policy --data-dir D"), "requires a subcommand"},
      {argv_of("secret --data-dir D"), "requires a subcommand"},
      {argv_of("role --node N"), "requires a subcommand"},
      // missing values and required arguments
      {argv_of("grant --to"), "a value is required for '--to <TO>'"},
      {argv_of("grant --nonce 1 --to --json"), "a value is required for '--to <TO>'"},
      {argv_of("grant --to X"), "--nonce <NONCE>"},
      {argv_of("grant --nonce 1"), "--to <TO>"},
      {argv_of("--data-dir"), "a value is required for '--data-dir <DATA_DIR>'"},
      {argv_of("sign"), "--action <ACTION>"},
      {argv_of("revoke"), "--nonce <NONCE>"},
      {argv_of("verify --requester R"), "--action <ACTION>"},
      {argv_of("verify --action a"), "--requester <REQUESTER>"},
      {argv_of("policy new"), "--action <ACTIONS>"},
      {argv_of("policy new --resource r"), "--action <ACTIONS>"},
      {argv_of("policy inspect --json"), "<TOKEN>"},
      {argv_of("wallet add a"), "<NODE_ID>"},
      {argv_of("wallet show"), "<ALIAS>"},
      {argv_of("device claim D"), "--pub <PUB_B64>"},
      {argv_of("device request D"), "--pub <PUB_B64>"},
      {argv_of("device approve"), "<DEVICE_ID>"},
      {argv_of("device revoke"), "<DEVICE_ID>"},
      {argv_of("name bind cam"), "<NODE>"},
      {argv_of("name resolve"), "<NAME>"},
      {argv_of("secret use"), "<REST>..."},
      {argv_of("secret grant APP"), "--read <READ>"},
      {argv_of("secret rm"), "<NAME>"},
      {argv_of("secret gen"), "<NAME>"},
      {argv_of("secret enrol-redeem"), "<TOKEN>"},
      {argv_of("role attach P"), "<ROLE>"},
      {argv_of("role get"), "<NAME>"},
      {argv_of("role effective-grants --json"), "<PRINCIPAL>"},
      {argv_of("root reissue T"), "--nonce <NONCE>"},
      {argv_of("root add"), "<KEY>"},
      {argv_of("account join"), "<VOUCHER>"},
      {argv_of("account revoke"), "<DEVICE>"},
      // extra positionals
      {argv_of("policy validate a b"), "unexpected argument 'b'"},
      {argv_of("policy inspect a b"), "unexpected argument 'b'"},
      {argv_of("wallet add a n t extra"), "unexpected argument 'extra'"},
      {argv_of("role attach P R X"), "unexpected argument 'X'"},
      {argv_of("role compact extra"), "unexpected argument 'extra'"},
      {argv_of("name ls x"), "unexpected argument 'x'"},
      {argv_of("account join a b"), "unexpected argument 'b'"},
      // each single-valued option and flag at most once per level
      {argv_of("grant --to a --to b --nonce 1"), "'--to <TO>' cannot be used more than once"},
      {argv_of("grant --to a --nonce 1 --nonce 1"), "cannot be used more than once"},
      {argv_of("grant --to a --nonce 1 --json --json"), "'--json' cannot be used more than once"},
      {argv_of("grant --to a --nonce 1 --expires-in 1 --expires-in 2"), "cannot be used more than once"},
      {argv_of("grant --to a --nonce 1 --resource a --resource b"), "cannot be used more than once"},
      {argv_of("verify --requester R --action a --json --json"), "cannot be used more than once"},
      {argv_of("verify --requester R --requester S --action a"), "cannot be used more than once"},
      {argv_of("whoami --json --json"), "cannot be used more than once"},
      {argv_of("--data-dir a --data-dir b whoami"), "cannot be used more than once"},
      {argv_of("whoami --data-dir a --data-dir b"), "cannot be used more than once"},
      {argv_of("whoami --node a --node b"), "cannot be used more than once"},
      {argv_of("node-auth --no-approve --no-approve"), "cannot be used more than once"},
      {argv_of("node-auth --label a --label b"), "cannot be used more than once"},
      {argv_of("attest google --days 1 --days 2"), "cannot be used more than once"},
      {argv_of("secret get K --ns a --ns b"), "cannot be used more than once"},
      {argv_of("secret get K --force --force"), "cannot be used more than once"},
      {argv_of("role put R --policy a --policy b"), "cannot be used more than once"},
      {argv_of("root add K --label a --label b"), "cannot be used more than once"},
      {argv_of("account revoke D --force --force"), "cannot be used more than once"},
      {argv_of("account create --name a --name b"), "cannot be used more than once"},
      {argv_of("device request D --pub a --pub b"), "cannot be used more than once"},
      // flags take no value
      {argv_of("whoami --json=yes"), "a flag takes no value"},
      {argv_of("root list --json=x"), "a flag takes no value"},
      {argv_of("root list --json x"), "unexpected argument 'x'"},
      // numbers: decimal, within the width
      {argv_of("grant --to X --nonce 18446744073709551616"), "invalid value '18446744073709551616'"},
      {argv_of("grant --to X --nonce -1"), "unexpected argument '-1'"},
      {argv_of("grant --to X --nonce=-1"), "invalid value '-1'"},
      {argv_of("grant --to X --nonce abc"), "invalid value 'abc'"},
      {argv_of("grant --to X --nonce=+"), "invalid value '+'"},
      {argv_of("grant --to X --nonce 1.5"), "invalid value '1.5'"},
      {{"zu-iam", "grant", "--to", "X", "--nonce", ""}, "invalid value ''"},
      {argv_of("grant --to X --nonce 1 --max-cpu 4294967296"), "invalid value '4294967296'"},
      {argv_of("grant --to X --nonce 1 --max-mem-mb 4294967296"), "invalid value"},
      {argv_of("grant --to X --nonce 1 --allowed-port 65536"), "invalid value '65536'"},
      {argv_of("grant --to X --nonce 1 --allowed-port 1,2"), "invalid value '1,2'"},
      {argv_of("grant --to X --nonce 1 --allowed-port -1"), ""},
      {argv_of("policy new --action a --max-credits 18446744073709551616"), "invalid value"},
      {argv_of("revoke --nonce 18446744073709551616"), "invalid value"},
      {argv_of("revoke --nonce x"), "invalid value 'x'"},
      {argv_of("verify --requester R --action a --revocation-ttl -5"), ""},
      {argv_of("verify --requester R --action a --pop-max-age 1h"), "invalid value '1h'"},
      {argv_of("name bind n x --days -1"), ""},
      {argv_of("name bind n x --days=-1"), "invalid value '-1'"},
      {argv_of("attest google --days 18446744073709551616"), "invalid value"},
      {argv_of("secret gen K --length 1h"), "invalid value '1h'"},
      {argv_of("secret enrol-issue --ttl 18446744073709551616"), "invalid value"},
      {argv_of("role audit --since 1.5"), "invalid value '1.5'"},
      {argv_of("root add K --valid-in -1"), ""},
      {argv_of("root retire K --in-secs=-1"), "invalid value '-1'"},
      {argv_of("root reissue T --nonce=1h"), "invalid value '1h'"},
      {argv_of("account voucher --ttl -1"), ""},
      {argv_of("account voucher --ttl=-1"), "invalid value '-1'"},
      // paths that must not be empty
      {{"zu-iam", "role", "put", "R", "--policy", ""}, "a value is required for '--policy <POLICY>'"},
      // options belong to the command that defines them
      {argv_of("--json whoami"), "unexpected argument '--json'"},
      {argv_of("secret --ns N list"), "unexpected argument '--ns'"},
      {argv_of("attest --ns N google"), "unexpected argument '--ns'"},
      {argv_of("account --ns N devices"), "unexpected argument '--ns'"},
      {argv_of("kv-host --label x"), "unexpected argument '--label'"},
      {argv_of("kv-host --no-approve"), "unexpected argument '--no-approve'"},
      {argv_of("node-auth --host-ns x"), "unexpected argument '--host-ns'"},
      {argv_of("secret use --bogus A"), "unexpected argument '--bogus'"},
      {argv_of("secret use -x A"), "unexpected argument '-x'"},
  };
}

// Separates usage errors from the help of a bare parent. Both end with status 2 on standard error,
// but here the text has to start with "error: " and still carry a usage line.
TEST(ZuIamCliParse, RefusedCommandLinesAreUsageErrorsWithStatus2) {
  for (const auto& c : refused_cases()) {
    auto parsed = Cli::from_arg_matches(c.argv);
    // ASSERT ends the whole test at the first line that is wrongly accepted, so later rows are not
    // tried. It has to come first, because the error read below exists only when parsing failed.
    ASSERT_FALSE(parsed) << joined(c.argv) << " was accepted";
    // Refers into parsed, which is created anew for each row, so the reference must not outlive
    // the loop body.
    const cli::Exit& exit = parsed.error();
    EXPECT_EQ(exit.status, 2) << joined(c.argv);
    EXPECT_TRUE(exit.to_stderr) << joined(c.argv);
    // Searching backwards from position 0 can match at the very start only, so text printed ahead
    // of the prefix fails the row.
    EXPECT_EQ(exit.text.rfind("error: ", 0), 0u) << joined(c.argv) << ":\n" << exit.text;
    // Searching for an empty string succeeds at position 0, which is how rows with an empty says
    // accept any wording. The other rows hold just a fragment, so the surrounding sentence may
    // change while the quoted argument or option name may not.
    EXPECT_NE(exit.text.find(c.says), std::string::npos) << joined(c.argv) << ":\n" << exit.text;
    // The usage line is matched by its beginning, without the command path, so one check fits
    // errors from the root and from nested commands.
    EXPECT_NE(exit.text.find("Usage: zu-iam"), std::string::npos) << exit.text;
  }
}

}  // namespace
}  // namespace zu_iam::main
