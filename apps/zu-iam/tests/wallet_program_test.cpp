// `zu-iam wallet` as a whole process: the desktop program's join step, every
// refusal of add in its order, the listings, removal and concurrent adds.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "program_runner.hpp"

namespace {

using namespace zu_iam_testing;

class ZuIamWalletCommand : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    id_ = node_id("d");
    token_ = grant("d", {"--to", id_, "--action", "exec", "--nonce", "1"});
  }
  fs::path file() const { return tmp_ / "d" / "wallet.toml"; }
  std::string id_, token_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(ZuIamWalletCommand, JoinStepStoresTheTokenFromStandardInput) {
  // As the desktop program runs it: no --data-dir, token on standard input.
  const Env env = home();
  Finished added = run_program({"wallet", "add", "zu-net", id_}, token_ + "\n", env);
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "stored capability 'zu-net' for node " + id_.substr(0, 16) + "\xE2\x80\xA6\n");
  EXPECT_EQ(added.err, "");
  const fs::path data = tmp_ / "home" / ".local" / "share" / "zu" / "data";
  const fs::path wallet = data / "wallet.toml";
  EXPECT_EQ(file_text(wallet), "[entries.zu-net]\nnode_id = \"" + id_ + "\"\ncap = \"" + token_ + "\"\n");
  EXPECT_EQ(mode_of(wallet), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_TRUE(fs::is_directory(data / "iam"));

  // A second join is refused and leaves the entry alone.
  const std::string before = file_text(wallet);
  Finished again = run_program({"wallet", "add", "zu-net", id_}, "00\n", env);
  expect_failure(again, "Error: bad policy: wallet already has 'zu-net' (remove it first to replace)\n");
  EXPECT_EQ(file_text(wallet), before);
}

TEST_F(ZuIamWalletCommand, AddRefusesInOrderAndLeavesTheFileUnchanged) {
  ASSERT_EQ(run("d", {"wallet", "add", "taken", id_, token_}).status, 0);
  const std::string before = file_text(file());
  const std::string huge(262'145, '0');
  const std::string hex63(63, 'a');
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string report;
  } cases[] = {
      {{"wallet", "add", " ", "bad"}, huge, "Error: bad policy: wallet alias must not be empty\n"},
      {{"wallet", "add", std::string(257, 'x'), "bad"}, huge, "Error: bad policy: wallet alias exceeds 256 bytes\n"},
      {{"wallet", "add", "new", hex63}, huge, "Error: bad policy: node_id must be 64 hex chars\n"},
      {{"wallet", "add", "taken", id_}, huge, "Error: bad policy: token exceeds the 262144-byte wallet limit\n"},
      {{"wallet", "add", "taken", id_}, "zz", "Error: bad policy: wallet already has 'taken' (remove it first to replace)\n"},
      {{"wallet", "add", "new", id_}, "zz\n", "Error: malformed capability chain: capability token is not valid hex\n"},
      {{"wallet", "add", "new", id_}, "",
       "Error: malformed capability chain: malformed capability chain: unexpected end of data\n"},
      {{"wallet", "add", "new", id_, "0000000000000000"}, std::nullopt, "Error: malformed capability chain: empty chain\n"},
      {{"wallet", "add", "new", id_}, std::string("\xff"),
       "Error: reading stdin\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    expect_failure(run("d", c.args, c.input), c.report);
    EXPECT_EQ(file_text(file()), before);
  }

  // A full wallet refuses new aliases but still reports an existing one first.
  std::string full;
  for (int i = 0; i < 10'000; ++i) full += "[entries.e" + std::to_string(i) + "]\nnode_id = \"n\"\n";
  write_text(file(), full);
  expect_failure(run("d", {"wallet", "add", "e1", id_}, token_),
                 "Error: bad policy: wallet already has 'e1' (remove it first to replace)\n");
  expect_failure(run("d", {"wallet", "add", "new", id_}, token_), "Error: bad policy: wallet is full (10000 entries)\n");
  EXPECT_EQ(file_text(file()), full);
}

TEST_F(ZuIamWalletCommand, ListShowAndRemove) {
  EXPECT_EQ(run("d", {"wallet", "list"}).out, "(wallet empty)\n");
  EXPECT_EQ(run("d", {"wallet", "list", "--json"}).out, "{}\n");
  EXPECT_FALSE(fs::exists(file()));

  const std::string upper(64, 'B');
  ASSERT_EQ(run("d", {"wallet", "add", "b", upper, token_ + " ", "--org", "o\"1", "--org", "o2", "--workspace", "w"})
                .status,
            0);
  ASSERT_EQ(run("d", {"wallet", "add", "a", id_}, token_ + "\n").status, 0);

  EXPECT_EQ(run("d", {"wallet", "list"}).out, "a  node=" + id_.substr(0, 16) + "\xE2\x80\xA6\nb  node=BBBBBBBBBBBBBBBB" +
                                                  "\xE2\x80\xA6  orgs=[\"o\\\"1\", \"o2\"]\n");
  EXPECT_EQ(run("d", {"wallet", "list", "--json"}).out,
            "{\n  \"a\": {\n    \"node_id\": \"" + id_ + "\",\n    \"cap\": \"" + token_ + "\"\n  },\n  \"b\": {\n" +
                "    \"node_id\": \"" + upper + "\",\n    \"cap\": \"" + token_ + " \",\n    \"orgs\": [\n" +
                "      \"o\\\"1\",\n      \"o2\"\n    ],\n    \"workspaces\": [\n      \"w\"\n    ]\n  }\n}\n");

  Finished show = run("d", {"wallet", "show", "b"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, "alias    : b\nnode_id  : " + upper + "\norgs     : [\"o\\\"1\", \"o2\"]\nworkspaces: [\"w\"]\n" +
                          "cap      : " + token_ + " \nroot issuer : " + id_ + "\naudience    : " + id_ +
                          "\ndepth       : 1\nabilities   : exec\nresource    : *\nexpires     : never\n");
  Finished json = run("d", {"wallet", "show", "a", "--json"});
  EXPECT_EQ(json.out.rfind("{\"alias\":\"a\",\"cap\":\"" + token_ + "\",\"node_id\":\"" + id_ +
                               "\",\"orgs\":[],\"scope\":{\"abilities\":[\"exec\"],",
                           0),
            0u)
      << json.out;
  EXPECT_NE(json.out.find("\"root_issuer\":\"" + id_ + "\"},\"workspaces\":[]}\n"), std::string::npos);

  expect_failure(run("d", {"wallet", "show", "A"}), "Error: no capability aliased 'A'\n");
  Finished absent = run("d", {"wallet", "rm", "A"});
  EXPECT_EQ(absent.status, 0);
  EXPECT_EQ(absent.out, "no capability aliased 'A'\n");
  Finished removed = run("d", {"wallet", "rm", "b"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "removed capability 'b'\n");
  EXPECT_EQ(file_text(file()), "[entries.a]\nnode_id = \"" + id_ + "\"\ncap = \"" + token_ + "\"\n");
}

TEST_F(ZuIamWalletCommand, HandEditedEntries) {
  write_text(file(), "[entries.empty]\nnode_id = \"n\"\n[entries.junk]\nnode_id = \"n\"\ncap = \"zz\"\n");
  expect_failure(run("d", {"wallet", "show", "empty"}), "Error: entry 'empty' holds no cap token\n");
  expect_failure(run("d", {"wallet", "show", "junk"}),
                 "Error: malformed capability chain: capability token is not valid hex\n");
  EXPECT_EQ(run("d", {"wallet", "list"}).out, "empty  node=n\xE2\x80\xA6\njunk  node=n\xE2\x80\xA6\n");

  write_text(file(), "[entries.x]\n");
  expect_failure(run("d", {"wallet", "list"}),
                 "Error: opening wallet: node error: wallet parse: " + file().string() +
                     ": TOML parse error at line 1, column 1\n  |\n1 | [entries.x]\n  | ^\nmissing field `node_id`\n");
}

// A planted wallet's aliases, node ids and tokens reach the screen with
// control characters as escapes, never as terminal sequences. A token
// decodes with any blanks around it, a carriage return and line breaks among
// them.
TEST_F(ZuIamWalletCommand, ListingsShowControlCharactersAsEscapes) {
  write_text(file(), "[entries.\"w\\u001B]0;owned\\u0007\"]\nnode_id = \"n\\u001B[2J\\u009B1m\"\ncap = \"\\r\\u000B" +
                         token_ + "\\u0085\\u2028\\n\"\n");
  EXPECT_EQ(run("d", {"wallet", "list"}).out, "w\\u{1b}]0;owned\\u{7}  node=n\\u{1b}[2J\\u{9b}1m\xE2\x80\xA6\n");
  Finished show = run("d", {"wallet", "show", "w\x1b]0;owned\x07"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("\nnode_id  : n\\u{1b}[2J\\u{9b}1m\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\ncap      : \\u{d}\\u{b}" + token_ + "\\u{85}\\u{2028}\\u{a}\nroot issuer : "),
            std::string::npos)
      << show.out;
  EXPECT_EQ(show.out.find_first_of("\r\v"), std::string::npos) << show.out;
}

// A hand-edited dotted key of 35,000 parts overflowed the TOML reader's stack
// in every command that reads the wallet.
TEST_F(ZuIamWalletCommand, ATooDeepWalletIsAParseErrorForEveryReader) {
  std::string deep = "x";
  for (int i = 0; i < 35'000; ++i) deep += ".a";
  write_text(file(), deep + " = 1\n");
  const std::string report = "Error: opening wallet: node error: wallet parse: " + file().string() +
                             ": TOML parse error at line 1, column 64\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"wallet", "list"},
        {"wallet", "add", "a", id_, token_},
        {"verify", "--wallet-label", "a", "--requester", id_, "--action", "exec"}}) {
    Finished r = run("d", args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.err.rfind(report, 0), 0u) << r.err.substr(0, 300);
    EXPECT_NE(r.err.find("\na dotted key has more than 32 parts\n"), std::string::npos) << r.err.substr(0, 300);
  }
}

// Another process holding the wallet (a stuck add) makes an add, as the
// desktop's join runs it, give up after the bound instead of waiting forever.
TEST_F(ZuIamWalletCommand, AnAddGivesUpOnALockHeldTooLong) {
  fs::create_directories(tmp_ / "d");
  const fs::path lock = tmp_ / "d" / "wallet.toml.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Finished r = run("d", {"wallet", "add", "a", id_, token_});
  ::close(fd);
  expect_failure(r, "waiting for " + lock.string() + ": another process holds its lock\n" +
                        "Error: opening wallet: node error: wallet io: locking " + lock.string() +
                        ": another process has held the lock for 10 s; try again once it has finished\n");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(run("d", {"wallet", "add", "a", id_, token_}).status, 0);
}

TEST_F(ZuIamWalletCommand, ConcurrentAddsKeepEveryEntry) {
  constexpr int kRuns = 16;
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<Process>(
        std::vector<std::string>{"--data-dir", (tmp_ / "d").string(), "wallet", "add", "w" + std::to_string(i), id_},
        token_, home()));
  }
  for (auto& r : runs) {
    Finished f = r->wait();
    EXPECT_EQ(f.status, 0) << f.err;
  }
  const std::string list = run("d", {"wallet", "list"}).out;
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_NE(list.find("w" + std::to_string(i) + "  node="), std::string::npos) << i << "\n" << list;
  }
  std::size_t lines = 0;
  for (char c : list) lines += c == '\n';
  EXPECT_EQ(lines, static_cast<std::size_t>(kRuns));
}

}  // namespace
