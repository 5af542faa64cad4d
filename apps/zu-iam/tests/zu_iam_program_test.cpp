// The built zu-iam program run as a whole process: exit statuses, standard
// streams and files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "program_runner.hpp"

namespace {
namespace fs = std::filesystem;
using zu_iam_testing::file_text;
using zu_iam_testing::Finished;
using zu_iam_testing::program;

// Runs zu-iam with `args`; `env` entries override the inherited environment
// (an empty optional removes the variable). Standard output goes to
// `stdout_path` instead of being captured when one is given.
Finished run(const std::vector<std::string>& args, const zu_testing::EnvChanges& env = {},
             const char* stdout_path = nullptr) {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Finished r = zu_testing::run_program(argv, env, std::chrono::seconds(60), {}, std::nullopt,
                                       stdout_path ? fs::path(stdout_path) : fs::path());
  EXPECT_GE(r.status, 0) << "zu-iam did not exit normally";
  return r;
}

class ZuIamProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program())) << "build the zu-iam program first: " << program();
  }
  // Keeps runs away from the real user's data directory.
  zu_testing::EnvChanges private_home() const {
    return {{"HOME", (tmp_ / "home").string()}, {"XDG_DATA_HOME", std::nullopt}};
  }
  zu_testing::TempDir tmp_;
};

// 64 lower-case hex digits and a line feed.
bool is_node_id_line(const std::string& text) {
  if (text.size() != 65 || text.back() != '\n') return false;
  for (std::size_t i = 0; i < 64; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST_F(ZuIamProgram, NoArgumentsPrintsHelpOnStandardErrorWithStatus2) {
  Finished r = run({}, private_home());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("IAM over ZU capabilities: mint, attenuate, verify, revoke, and manage roles/wallet/roots.\n", 0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("Usage: zu-iam [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_EQ(r.err, run({"--help"}, private_home()).out);
  EXPECT_FALSE(fs::exists(tmp_ / "home" / ".local"));
}

TEST_F(ZuIamProgram, WhoamiPrintsTheNodeIdAndKeepsIt) {
  const std::string data = (tmp_ / "data").string();
  Finished first = run({"whoami", "--data-dir", data});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(is_node_id_line(first.out)) << first.out;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(fs::file_size(tmp_ / "data" / "identity" / "node.key"), 32u);

  Finished second = run({"--data-dir", data, "whoami"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, first.out);

  Finished json = run({"whoami", "--json", "--data-dir", data});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"node_id\":\"" + first.out.substr(0, 64) + "\"}\n");

  Finished elsewhere = run({"whoami", "--data-dir", (tmp_ / "other").string()});
  EXPECT_EQ(elsewhere.status, 0);
  EXPECT_NE(elsewhere.out, first.out);
}

TEST_F(ZuIamProgram, DefaultDataDirFollowsXdgThenHome) {
  Finished xdg = run({"whoami"}, {{"XDG_DATA_HOME", (tmp_ / "xdg").string()}, {"HOME", (tmp_ / "home").string()}});
  ASSERT_EQ(xdg.status, 0) << xdg.err;
  EXPECT_TRUE(fs::exists(tmp_ / "xdg" / "zu" / "data" / "identity" / "node.key"));

  Finished home = run({"whoami"}, private_home());
  ASSERT_EQ(home.status, 0) << home.err;
  EXPECT_TRUE(fs::exists(tmp_ / "home" / ".local" / "share" / "zu" / "data" / "identity" / "node.key"));
  EXPECT_NE(home.out, xdg.out);

  Finished none = run({"whoami"}, {{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: cannot determine the default ZU data dir; pass --data-dir\n");
}

// HOME naming a file: the reason is that a folder on the way is a file.
TEST_F(ZuIamProgram, AHomeThatIsAFileIsNamedAsNoFolder) {
  const fs::path home = tmp_ / "home";
  zu_iam_testing::write_text(home, "x");
  Finished r = run({"whoami"}, {{"XDG_DATA_HOME", std::nullopt}, {"HOME", home.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: creating identity dir " + (home / ".local/share/zu/data/identity").string() +
                       "\n\nCaused by:\n    Not a directory (os error 20)\n");
  EXPECT_EQ(file_text(home), "x");
}

TEST_F(ZuIamProgram, CorruptKeyIsReportedAndLeftUntouched) {
  const fs::path key = tmp_ / "identity" / "node.key";
  fs::create_directories(key.parent_path());
  const std::string content(31, '\x07');
  std::ofstream(key, std::ios::binary) << content;

  for (const char* json : {"", "--json"}) {
    std::vector<std::string> args{"--data-dir", tmp_.path().string(), "whoami"};
    if (*json) args.push_back(json);
    Finished r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: loading ZU identity\n\nCaused by:\n    corrupt key file — delete " + key.string() +
                         " and restart\n");
    EXPECT_EQ(file_text(key), content);
  }
}

TEST_F(ZuIamProgram, VersionAndHelpAreOnStandardOutput) {
  Finished version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zu-iam 0.1.0\n");
  EXPECT_EQ(version.err, "");

  Finished help = run({"help", "whoami"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Print this machine's ZU node id (the principal it acts as)"), std::string::npos);
  EXPECT_EQ(help.err, "");

  Finished bare = run({"policy"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: zu-iam policy [OPTIONS] <COMMAND>"), std::string::npos);
}

TEST_F(ZuIamProgram, UsageErrorsEndWithStatus2BeforeAnyFileIsTouched) {
  const std::string data = (tmp_ / "data").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"whoami", "--json", "--json", "--data-dir", data},
        {"whoami", "--version", "--data-dir", data},
        {"--data-dir", data, "bogus"},
        {"--data-dir", data, "secret", "--ns", "N", "list"}}) {
    Finished r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

// An empty data folder (an unset variable in a script) is no folder: read as
// the working folder, it would get a new node key there.
TEST_F(ZuIamProgram, AnEmptyDataDirIsAUsageError) {
  const fs::path work = tmp_ / "work";
  fs::create_directories(work);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--data-dir", "", "whoami"}, {"whoami", "--data-dir="},
        {"--data-dir=", "wallet", "list"}, {"--data-dir", "", "sign", "--action", "exec"}}) {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Finished r = zu_testing::run_program(argv, private_home(), std::chrono::seconds(60), work);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: a value is required for '--data-dir <DATA_DIR>' but none was supplied\n", 0), 0u)
        << r.err;
  }
  EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(ZuIamProgram, AttestAndAccountReachTheirHandlers) {
  Finished r = run({"attest", "show"}, private_home());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(no attestations held \xE2\x80\x94 run `zu-iam attest google`)\n");
  EXPECT_EQ(r.err, "");

  // No key-value host and no mirror: the account index cannot be shown.
  auto env = private_home();
  env["ZU_KV_NODE"] = std::nullopt;
  env["ZU_NET_RELAY"] = std::nullopt;
  Finished account = run({"--node", "http://127.0.0.1:1", "account", "devices"}, env);
  EXPECT_EQ(account.status, 1);
  EXPECT_EQ(account.out, "");
  EXPECT_NE(account.err.find("Error: reading the account index (and no local mirror exists)\n\nCaused by:\n    "
                             "no zu-kv host serves namespace iam:account"),
            std::string::npos)
      << account.err;
}

TEST_F(ZuIamProgram, UnwritableOutputIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string data = (tmp_ / "data").string();
  // A full device, and a closed standard output: what was printed is lost.
  const struct {
    const char* redirect;
    const char* cause;
  } outputs[] = {{">/dev/full", "No space left on device (os error 28)"}, {">&-", "Bad file descriptor (os error 9)"}};
  for (const auto& output : outputs) {
    // Results, and help and version texts that were asked for, alike.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"whoami", "--data-dir", data}, {"--help"}, {"--version"}, {"help", "wallet"},
          {"wallet", "--help"}, {"--data-dir", data, "role", "list"}}) {
      std::vector<std::string> argv{"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + output.redirect,
                                    program().string()};
      argv.insert(argv.end(), args.begin(), args.end());
      Finished r = zu_testing::run_program(argv, private_home());
      EXPECT_EQ(r.status, 1) << output.redirect << " " << args[0];
      EXPECT_EQ(r.err, std::string("Error: writing to standard output\n\nCaused by:\n    ") + output.cause + "\n")
          << output.redirect << " " << args[0];
    }
  }
}

// Started with standard input closed, a command that reads it fails: read as
// empty, `sign` would sign an empty body and report a success.
TEST_F(ZuIamProgram, AClosedStandardInputIsAReadError) {
  const std::string data = (tmp_ / "data").string();
  const std::string node(64, 'a');
  ASSERT_EQ(run({"--data-dir", data, "whoami"}, private_home()).status, 0);  // a key to sign with
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sign", "--action", "exec", "--headers", "--body-file", "-"},
        {"wallet", "add", "w", node},
        {"policy", "validate"}}) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-", program().string(), "--data-dir", data};
    argv.insert(argv.end(), args.begin(), args.end());
    Finished r = zu_testing::run_program(argv, private_home());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "Error: reading stdin\n\nCaused by:\n    Bad file descriptor (os error 9)\n") << args[0];
  }
}

// A key that is a FIFO would block whoami forever; it is refused at once.
TEST_F(ZuIamProgram, AKeyThatIsAFifoIsRefused) {
  const fs::path key = tmp_ / "fifo" / "identity" / "node.key";
  fs::create_directories(key.parent_path());
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  Finished fifo = run({"whoami", "--data-dir", (tmp_ / "fifo").string()});
  EXPECT_EQ(fifo.status, 1);
  EXPECT_EQ(fifo.err, "Error: loading ZU identity\n\nCaused by:\n    " + key.string() +
                          " is not a regular file \xE2\x80\x94 remove it and restart\n");
}

// Started with standard output (or error) closed, a file the program opens
// would take the free descriptor, and its printed lines would land in it.
TEST_F(ZuIamProgram, ClosedStandardStreamsAreNotTakenByItsFiles) {
  const fs::path policy = tmp_ / "policy.json";
  zu_iam_testing::write_text(policy, R"({"statements": [{"actions": ["exec"], "resource": "any"}]})");
  int n = 0;
  for (const char* closing : {">&-", "2>&- >&-", "<&- >&- 2>&-"}) {
    const fs::path data = tmp_ / ("data" + std::to_string(n++));
    // The shell closes the streams and then becomes zu-iam.
    const std::vector<std::string> argv{"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + closing,
                                        program().string(), "--data-dir", data.string(), "role", "put", "r",
                                        "--policy", policy.string()};
    Finished r = zu_testing::run_program(argv, private_home());
    // The role is put; only its report is lost, and that is said by the status.
    EXPECT_EQ(r.status, 1) << closing << ": " << r.err;
    EXPECT_EQ(file_text(data / "iam" / "catalog.json.lock"), "") << closing;
    EXPECT_NE(file_text(data / "iam" / "catalog.json").find("\"r\""), std::string::npos) << closing;
  }
}

}  // namespace
