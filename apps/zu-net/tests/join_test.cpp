#include "bramble_native/join.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <future>

#include "bramble_native/http_get.hpp"
#include "bramble_native/ipc.hpp"
#include "bramble_native/runtime.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"
#include "zu/hex.hpp"
#include "zu_cap/capability.hpp"
#include "zu_identity/identity.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace bramble_native {
namespace {

namespace fs = std::filesystem;
using zu_net_test::HttpAnswer;
using zu_net_test::LoopbackServer;
using zu_testing::ScopedEnv;
using zu_net_test::write_script;
using zu_net_test::write_text;

const std::string kNode = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
const std::string kIssuer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A grant token of one link from a fixed test key to `audience`.
std::string grant_for(const std::string& audience_hex, std::uint64_t not_after = 0, std::string ability = "*") {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto signer = zu_identity::Identity::from_secret_bytes(seed);
  zu_cap::NodeId audience{};
  EXPECT_TRUE(zu::hex_decode_into(audience_hex, audience));
  zu_cap::Caveats caveats;
  caveats.not_after = not_after;
  const auto link = zu_cap::SignedCapability::issue(signer, audience, {std::move(ability)}, zu_cap::Resource::any(),
                                                    caveats, 7, std::nullopt);
  return zu_cap::encode_chain(std::span(&link, 1));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A private HOME and PATH: the identity program is the test double
// (fake_zu_iam.sh), `hostname` and `xdg-open` are scripts that record what
// they were asked. Nothing outside the temporary folder is touched.
class ZuNetJoin : public ::testing::Test {
 protected:
  zu_testing::TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv path{"PATH", (dir / "bin").string()};
  ScopedEnv node{"FAKE_ZU_IAM_NODE", kNode};
  ScopedEnv gate{"ZU_GATE_URL", "https://gate.test"};

  void SetUp() override {
    fs::create_directories(dir / "bin");
    // A copy, so a test that replaces it never touches the checked-in double.
    fs::copy_file(zu_net_test::source_dir() / "tests/fake_zu_iam.sh", dir / "bin/zu-iam");
    fake_hostname("desk-1.local\n");
    write_script(dir / "bin/xdg-open", "#!/bin/sh\n/usr/bin/env > \"" + (dir / "browser.env").string() +
                                           "\"\nprintf '%s' \"$1\" > \"" + (dir / "opened").string() + "\"\n");
  }

  void fake_hostname(const std::string& output) {
    write_text(dir / "hostname.out", output);
    write_script(dir / "bin/hostname", "#!/bin/sh\n/bin/cat \"" + (dir / "hostname.out").string() + "\"\n");
  }

  std::string opened() {
    for (int i = 0; i < 200 && !fs::exists(dir / "opened"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return zu_net_test::read_text(dir / "opened");
  }

  fs::path wallet_entry(const std::string& alias) { return dir / "data/zu/data/fake-wallet" / alias; }
};

TEST_F(ZuNetJoin, NodeKeyIsTakenAsPrinted) {
  const std::string upper = "AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12";
  ScopedEnv printed("FAKE_ZU_IAM_NODE", upper);
  auto key = node_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, upper);
}

TEST_F(ZuNetJoin, NodeKeyFailures) {
  {
    ScopedEnv failing("FAKE_ZU_IAM_NODE", "fail");
    EXPECT_EQ(node_key().error(), "zu-iam whoami gave no node key: Error: node key file is corrupt");
  }
  {
    ScopedEnv short_key("FAKE_ZU_IAM_NODE", kNode.substr(1));
    EXPECT_EQ(node_key().error(), "zu-iam whoami gave no node key: ");
  }
  fs::remove(dir / "bin/zu-iam");
  EXPECT_EQ(node_key().error(), "zu is not installed on this computer (zu-iam: No such file or directory (os error 2))");
}

struct HostCase {
  const char* raw;
  const char* expected;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << zu_net_test::label(c.raw); }

class ZuNetHostname : public ::testing::TestWithParam<HostCase> {};

TEST_P(ZuNetHostname, KeepsOnlyWhatTheJoinPageTakes) {
  EXPECT_EQ(clean_hostname(GetParam().raw), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ZuNetHostname,
                         ::testing::Values(HostCase{"my_host\n", "myhost"}, HostCase{"-abc\n", "computer"},
                                           HostCase{"", "computer"}, HostCase{"  box.lan \r\n", "box.lan"},
                                           HostCase{".dot", "computer"}, HostCase{"h\xC3\xA9llo", "hllo"},
                                           HostCase{"_a", "a"}));

TEST_F(ZuNetJoin, HostnameRunsTheProgram) {
  fake_hostname("work_station\n");
  EXPECT_EQ(hostname(), "workstation");
  fake_hostname(std::string(80, 'x'));
  EXPECT_EQ(hostname(), std::string(63, 'x'));
  fs::remove(dir / "bin/hostname");
  EXPECT_EQ(hostname(), "computer");
}

struct InviteCase {
  const char* invite;
  const char* code;  // nullptr: refused
};

void PrintTo(const InviteCase& c, std::ostream* os) { *os << zu_net_test::label(c.invite); }

class ZuNetInvite : public ::testing::TestWithParam<InviteCase> {};

TEST_P(ZuNetInvite, LastPieceOfALinkOrABareCode) {
  auto code = invite_code(GetParam().invite);
  if (GetParam().code == nullptr) {
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), "that invite link is not one of ours");
  } else {
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, GetParam().code);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ZuNetInvite,
                         ::testing::Values(InviteCase{"https://gate.test/i/Ab-9_z", "Ab-9_z"},
                                           InviteCase{"  Ab-9_z \n", "Ab-9_z"},
                                           InviteCase{"https://gate.test/i/", ""}, InviteCase{"", ""},
                                           InviteCase{"https://gate.test/i?code=x", nullptr},
                                           InviteCase{"https://gate.test/i/a.b", nullptr},
                                           InviteCase{"abc def", nullptr}));

TEST_F(ZuNetJoin, StartOpensTheJoinPage) {
  ASSERT_TRUE(join_start(std::nullopt));
  EXPECT_EQ(opened(), "https://gate.test/__gate/join?node=" + kNode + "&host=desk-1.local");
}

// Tokens in our environment stay with us: the browser is started with what a
// desktop session needs.
TEST_F(ZuNetJoin, TheBrowserGetsNoSecretsOfOurs) {
  ScopedEnv token{"ZU_API_TOKEN", "api-token-value"};
  ScopedEnv grant{"PRINTER_REPORT_GRANT", "grant-value"};
  ScopedEnv display{"DISPLAY", ":42"};
  ASSERT_TRUE(join_start(std::nullopt));
  ASSERT_FALSE(opened().empty());
  const std::string env = zu_net_test::read_text(dir / "browser.env");
  EXPECT_EQ(env.find("api-token-value"), std::string::npos) << env;
  EXPECT_EQ(env.find("grant-value"), std::string::npos) << env;
  EXPECT_NE(env.find("DISPLAY=:42\n"), std::string::npos) << env;
  EXPECT_NE(env.find("HOME=" + dir.path().string() + "\n"), std::string::npos) << env;
}

TEST_F(ZuNetJoin, StartAddsTheInviteCode) {
  ASSERT_TRUE(join_start(std::string("https://gate.test/invite/Xy_7-q")));
  EXPECT_EQ(opened(), "https://gate.test/__gate/join?node=" + kNode + "&host=desk-1.local&invite=Xy_7-q");
}

TEST_F(ZuNetJoin, StartFailures) {
  EXPECT_EQ(join_start(std::string("https://x/?a")).error(), "that invite link is not one of ours");
  fs::remove(dir / "bin/xdg-open");
  EXPECT_EQ(join_start(std::nullopt).error(), "could not open the browser: No such file or directory (os error 2)");
  ScopedEnv failing("FAKE_ZU_IAM_NODE", "fail");
  EXPECT_EQ(join_start(std::nullopt).error(), "zu-iam whoami gave no node key: Error: node key file is corrupt");
}

// The gate's pages carry the node key and the sign-in, its status answer the
// grant: a gate address that is not https is refused, never opened.
TEST_F(ZuNetJoin, AGateAddressThatIsNotHttpsIsNotOpened) {
  for (const std::string address : {"http://gate.test", "gate.test", "ftp://gate.test", " https://gate.test"}) {
    ScopedEnv plain("ZU_GATE_URL", address);
    auto started = join_start(std::nullopt);
    ASSERT_FALSE(started) << address;
    EXPECT_EQ(started.error(), "ZU_GATE_URL must be an https:// address, not " + address);
  }
  EXPECT_FALSE(fs::exists(dir / "opened"));
  ScopedEnv upper("ZU_GATE_URL", "HTTPS://gate.test");
  EXPECT_TRUE(join_start(std::nullopt));
}

// A password in the gate's address is the user's: a refusal or a failed poll
// names the address with it hidden.
TEST_F(ZuNetJoin, AGateAddressWithAPasswordIsNeverShown) {
  for (const std::string address : {"http://user:secret@gate.test", "https://user:secret@gate.test",
                                    "https://:secret@127.0.0.1:1/"}) {
    SCOPED_TRACE(address);
    ScopedEnv with_password("ZU_GATE_URL", address);
    auto polled = join_poll();
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().find("secret"), std::string::npos) << polled.error();
    EXPECT_NE(polled.error().find("***@"), std::string::npos) << polled.error();
  }
  EXPECT_EQ(http_get_text("https://user:secret@gate.test/s", std::chrono::seconds(1)).error(),
            "not an http or https address: https://***@gate.test/s");
}

TEST_F(ZuNetJoin, StateWithoutAJoinFile) {
  EXPECT_EQ(zu_json::to_compact(join_state()),
            R"({"expires_at":null,"host":"desk-1.local","joined":false,"node":")" + kNode + R"("})");
}

TEST_F(ZuNetJoin, StateReadsTheJoinFile) {
  write_text(join_file(), R"({"expires_at":1700,"grant":")" + grant_for(kNode) + R"(","issuer":"","node":")" + kNode + R"("})");
  EXPECT_EQ(join_state().member("joined"), true);
  EXPECT_EQ(join_state().member("expires_at"), 1700);
  write_text(join_file(), R"({"expires_at":"soon","grant":"g","issuer":"","node":"other"})");
  EXPECT_EQ(join_state().member("joined"), false);
  EXPECT_EQ(join_state().member("expires_at"), "soon");
  write_text(join_file(), "not json");
  EXPECT_EQ(join_state().member("joined"), false);
  EXPECT_TRUE(join_state().member("expires_at").is_null());
}

// A join file from an older run or from a hand is this computer's join only
// when its grant is one this node can use.
TEST_F(ZuNetJoin, StateTakesOnlyAGrantThisNodeCanUse) {
  const std::string ours = R"(","node":")" + kNode + R"("})";
  const std::vector<std::pair<std::string, bool>> rows = {
      {grant_for(kNode), true},
      {grant_for(kNode, 4102444800), true},
      {"g", false},
      {"", false},
      {grant_for(kIssuer), false},
      {grant_for(kNode, 1000), false},
  };
  for (const auto& [grant, joined] : rows) {
    write_text(join_file(), R"({"expires_at":1700,"grant":")" + grant + R"(","issuer":")" + ours);
    EXPECT_EQ(join_state().member("joined"), joined) << grant;
    EXPECT_EQ(join_state().member("expires_at"), 1700) << grant;
  }
  write_text(join_file(), R"({"expires_at":1700,"issuer":")" + ours);
  EXPECT_EQ(join_state().member("joined"), false);
}

// A join file found open to others (restored from a copy) holds a grant: it
// is closed to them when read, not only at the next join.
TEST_F(ZuNetJoin, StateClosesAJoinFileFoundOpenToOthers) {
  const std::string text = R"({"expires_at":1700,"grant":")" + grant_for(kNode) + R"(","issuer":"","node":")" + kNode + R"("})";
  for (const mode_t found : {0644u, 0660u, 0604u}) {
    write_text(join_file(), text);
    ::chmod(join_file().c_str(), found);
    EXPECT_EQ(join_state().member("joined"), true) << std::oct << found;
    EXPECT_EQ(mode_of(join_file()), 0600u) << std::oct << found;
    EXPECT_EQ(zu_net_test::read_text(join_file()), text);
  }
}

TEST_F(ZuNetJoin, StateWithoutANodeKey) {
  fs::remove(dir / "bin/zu-iam");
  EXPECT_EQ(zu_json::to_compact(join_state()),
            R"x({"error":"zu is not installed on this computer (zu-iam: No such file or directory (os error 2))",)x"
            R"x("joined":false,"node":null})x");
}

TEST(ZuNetJoinFile, UnderHomeOrRelative) {
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(join_file(), fs::path("/home/someone/.config/bramble/join.json"));
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(join_file(), fs::path(".config/bramble/join.json"));
}

TEST(ZuNetWritePrivate, OwnerOnlyAlsoForAnOlderFile) {
  zu_testing::TempDir dir;
  const auto file = dir / "join.json";
  write_text(file, "old old old");
  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(write_private(file, "new"));
  EXPECT_EQ(zu_net_test::read_text(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  auto failed = write_private(dir / "missing/x", "y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

TEST(ZuNetWritePrivate, AWriteCutShortLeavesTheFileBefore) {
  // The new text cannot be written whole (a file size limit stands in for a
  // full disk or a stop mid-write): the join file still holds the old one.
  zu_testing::TempDir dir;
  const auto file = dir / "join.json";
  const std::string old = R"x({"expires_at":null,"grant":"aa","issuer":"","node":"n"})x";
  write_text(file, old);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(write_private(file, R"x({"expires_at":null,"grant":"bbbb","issuer":"","node":"n"})x") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was reported done";
  EXPECT_EQ(zu_net_test::read_text(file), old);
}

// The gate stub: join status answers over HTTPS with a certificate of a test
// CA that the client trusts through SSL_CERT_FILE.
class ZuNetJoinPoll : public ZuNetJoin {
 protected:
  zu_net_test::TestCa ca = zu_net_test::make_test_ca();
  std::mutex mutex;
  std::vector<HttpAnswer> answers;  // one per request; the last one repeats
  std::unique_ptr<LoopbackServer> server;
  std::unique_ptr<ScopedEnv> trust;
  std::unique_ptr<ScopedEnv> gate_env;

  void SetUp() override {
    ZuNetJoin::SetUp();
    write_text(dir / "ca.pem", ca.ca_cert_pem);
    trust = std::make_unique<ScopedEnv>("SSL_CERT_FILE", (dir / "ca.pem").string());
    server = std::make_unique<LoopbackServer>(
        [this](const std::string&) {
          std::lock_guard lock(mutex);
          HttpAnswer a = answers.front();
          if (answers.size() > 1) answers.erase(answers.begin());
          return a;
        },
        &ca);
    gate_env = std::make_unique<ScopedEnv>("ZU_GATE_URL", server->base_url("localhost") + "/");
  }

  void TearDown() override { server.reset(); }

  void answer_with(std::vector<HttpAnswer> list) {
    std::lock_guard lock(mutex);
    answers = std::move(list);
  }
};

HttpAnswer body(std::string text) { return HttpAnswer{200, std::move(text)}; }

std::string approval(const std::string& grant) {
  return zu_json::to_compact(zu_json::Value(zu_json::Object{{"state", "approved"}, {"grant", grant}, {"issuer", kIssuer}}));
}

// A grant this node cannot use is not kept, and the join before it stays.
TEST_F(ZuNetJoinPoll, AGrantThisNodeCannotUseIsNotKept) {
  const std::string good = grant_for(kNode);
  answer_with({body(approval(good))});
  ASSERT_EQ(*join_poll(), "joined");
  const std::string kept = zu_net_test::read_text(join_file());
  const std::string wallet = zu_net_test::read_text(wallet_entry("zu-net"));
  struct Row {
    std::string grant;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"GRANT-TOKEN", "the sign-in server's grant is not one I can read"},
      {"zz" + good, "the sign-in server's grant is not one I can read"},
      {good.substr(0, good.size() / 2), "the sign-in server's grant is not one I can read"},
      {grant_for(kIssuer), "the sign-in server's grant is for another computer"},
      {grant_for(kNode, 1000), "the sign-in server's grant has already expired"},
  };
  for (const Row& row : rows) {
    answer_with({body(approval(row.grant))});
    auto polled = join_poll();
    ASSERT_FALSE(polled) << row.error;
    EXPECT_EQ(polled.error(), row.error);
    EXPECT_EQ(zu_net_test::read_text(join_file()), kept) << row.error;
    EXPECT_EQ(zu_net_test::read_text(wallet_entry("zu-net")), wallet) << row.error;
  }
  // Nothing of another computer is shown as this one's join.
  fs::remove(join_file());
  answer_with({body(approval(grant_for(kIssuer)))});
  EXPECT_FALSE(join_poll());
  EXPECT_EQ(join_state().member("joined"), false);
  // A node key printed in upper case is the same node.
  std::string upper = kNode;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  ScopedEnv shouted("FAKE_ZU_IAM_NODE", upper);
  answer_with({body(approval(good))});
  EXPECT_EQ(*join_poll(), "joined");
}

TEST_F(ZuNetJoinPoll, WaitingThenApprovedWritesTheJoinFileAndTheWallet) {
  const std::string grant = grant_for(kNode);
  answer_with({body(R"({"state":"waiting"})"),
               body(R"({"state":"approved","grant":")" + grant + R"(","issuer":")" + kIssuer +
                    R"(","expires_at":1893456000,"extra":1})")});
  auto first = join_poll();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "waiting");
  EXPECT_FALSE(fs::exists(join_file()));

  auto second = join_poll();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "joined");
  EXPECT_EQ(zu_net_test::read_text(join_file()),
            R"({"expires_at":1893456000,"grant":")" + grant + R"(","issuer":")" + kIssuer + R"(","node":")" +
                kNode + R"("})");
  EXPECT_EQ(mode_of(join_file()), 0600u);
  EXPECT_EQ(mode_of(join_file().parent_path()), 0700u);
  EXPECT_EQ(zu_net_test::read_text(wallet_entry("zu-net")), kIssuer + " " + grant);
  EXPECT_EQ(join_state().member("joined"), true);

  const auto targets = server->targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/__gate/join/status?node=" + kNode);
}

TEST_F(ZuNetJoinPoll, ApprovedWithoutIssuerSkipsTheWallet) {
  const std::string grant = grant_for(kNode);
  answer_with({body(R"({"state":"approved","grant":")" + grant + R"("})")});
  ASSERT_EQ(*join_poll(), "joined");
  EXPECT_EQ(zu_net_test::read_text(join_file()),
            R"({"expires_at":null,"grant":")" + grant + R"(","issuer":"","node":")" + kNode + R"("})");
  EXPECT_FALSE(fs::exists(wallet_entry("zu-net")));
}

// The wallet refuses an issuer that is no node id; the join is kept all the
// same. The issuer is the sign-in server's word: whatever it starts with, the
// wallet takes it as the node id, never as an option.
TEST_F(ZuNetJoinPoll, WalletRefusalIsOnlyANote) {
  const std::string grant = grant_for(kNode);
  for (const std::string& issuer :
       {std::string(64, 'z'), "-" + kIssuer.substr(1), "--" + kIssuer.substr(2), "--orgs=" + kIssuer.substr(7)}) {
    ASSERT_EQ(issuer.size(), 64u);
    fs::remove(dir / "data/zu/data/fake-wallet.log");
    answer_with({body(R"({"state":"approved","grant":")" + grant + R"(","issuer":")" + issuer + R"("})")});
    ::testing::internal::CaptureStderr();
    auto polled = join_poll();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_EQ(*polled, "joined");
    EXPECT_EQ(err, "zu-iam wallet add did not take the grant; it is in " + join_file().string() + "\n");
    EXPECT_EQ(zu_net_test::read_text(dir / "data/zu/data/fake-wallet.log"),
              "Error: node_id must be 64 hex chars, got '" + issuer + "'\n");
  }
}

TEST_F(ZuNetJoinPoll, SecondApprovalRewritesTheFileAndTheWalletRefuses) {
  const std::string first = grant_for(kNode, 0, "first");
  const std::string second = grant_for(kNode, 0, "second");
  answer_with({body(R"({"state":"approved","grant":")" + first + R"(","issuer":")" + kIssuer + R"("})"),
               body(R"({"state":"approved","grant":")" + second + R"(","issuer":")" + kIssuer + R"("})")});
  ASSERT_EQ(*join_poll(), "joined");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(*join_poll(), "joined");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("did not take the grant"), std::string::npos);
  EXPECT_NE(zu_net_test::read_text(join_file()).find("\"" + second + "\""), std::string::npos);
  EXPECT_EQ(zu_net_test::read_text(wallet_entry("zu-net")), kIssuer + " " + first);
}

TEST_F(ZuNetJoinPoll, WalletChildThatReadsNothingIsReaped) {
  // zu-iam that ignores its input: the note is printed, no child is left.
  write_script(dir / "bin/zu-iam", "#!/bin/sh\n[ \"$1\" = whoami ] && printf '%s\\n' \"$FAKE_ZU_IAM_NODE\"\nexit 1\n");
  answer_with({body(R"({"state":"approved","grant":")" + grant_for(kNode, 0, std::string(256u << 10, 'a')) +
                    R"(","issuer":")" + kIssuer + R"("})")});
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(*join_poll(), "joined");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("did not take the grant"), std::string::npos);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child left, running or zombie
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ZuNetJoinPoll, FailureRows) {
  answer_with({body(R"({"state":"approved"})")});
  EXPECT_EQ(join_poll().error(), "approved without a grant");
  answer_with({body(R"({"state":"approved","grant":""})")});
  EXPECT_EQ(join_poll().error(), "approved without a grant");
  answer_with({body("<html>sign in</html>")});
  EXPECT_EQ(join_poll().error(), "the sign-in server gave an answer I could not read");
  answer_with({HttpAnswer{500, "oops"}});
  auto status_error = join_poll();
  ASSERT_FALSE(status_error);
  EXPECT_EQ(status_error.error().rfind("the sign-in server did not answer (", 0), 0u) << status_error.error();
  EXPECT_NE(status_error.error().find("500"), std::string::npos) << status_error.error();
  answer_with({HttpAnswer{200, "\xFF\xFE"}});
  EXPECT_EQ(join_poll().error().rfind("the sign-in server did not answer (", 0), 0u);
  EXPECT_FALSE(fs::exists(join_file()));
}

TEST_F(ZuNetJoinPoll, AnApprovalTooLargeToReadBackIsNotKept) {
  answer_with({body(approval(grant_for(kNode)))});
  ASSERT_EQ(*join_poll(), "joined");
  const std::string kept = zu_net_test::read_text(join_file());
  // The largest answer the client takes; the file would add the node key.
  const std::string head = R"({"state":"approved","grant":")";
  const std::string tail = R"("})";
  answer_with({body(head + std::string(kMaxHttpBody - head.size() - tail.size(), 'g') + tail)});
  auto polled = join_poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "the sign-in server's approval is too large to keep");
  EXPECT_EQ(zu_net_test::read_text(join_file()), kept);
  EXPECT_EQ(join_state().member("joined"), true);
}

TEST_F(ZuNetJoinPoll, AnyOtherStateIsWaiting) {
  for (const char* answer : {R"({"state":"denied","grant":"G"})", R"({"grant":"G"})", "[1]", R"({"state":1})"}) {
    answer_with({body(answer)});
    EXPECT_EQ(*join_poll(), "waiting") << answer;
  }
  EXPECT_FALSE(fs::exists(join_file()));
}

TEST_F(ZuNetJoinPoll, UntrustedCertificateIsNoAnswer) {
  ScopedEnv other("SSL_CERT_FILE", (dir / "nothing.pem").string());
  ScopedEnv no_dir("SSL_CERT_DIR", (dir / "no-certs").string());
  answer_with({body(R"({"state":"waiting"})")});
  auto polled = join_poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().rfind("the sign-in server did not answer (secure connection to localhost:", 0), 0u)
      << polled.error();
}

TEST_F(ZuNetJoinPoll, APlainHttpGateGetsNoStatusRequestAndNoGrantIsKept) {
  LoopbackServer plain(
      [](const std::string&) {
        return body(R"({"state":"approved","grant":"GRANT-TOKEN","issuer":")" + kIssuer + R"("})");
      },
      nullptr);
  ScopedEnv gate_plain("ZU_GATE_URL", plain.base_url());
  auto polled = join_poll();
  ASSERT_FALSE(polled) << *polled;
  EXPECT_EQ(polled.error(), "ZU_GATE_URL must be an https:// address, not " + plain.base_url());
  EXPECT_TRUE(plain.targets().empty());
  EXPECT_FALSE(fs::exists(join_file()));
  EXPECT_FALSE(fs::exists(wallet_entry("zu-net")));
}

TEST_F(ZuNetJoinPoll, AddressesAreCheckedAgainstTheCertificatesAddresses) {
  ScopedEnv gate_by_ip("ZU_GATE_URL", server->base_url("127.0.0.1"));
  answer_with({body(R"({"state":"waiting"})")});
  EXPECT_EQ(*join_poll(), "waiting");
}

TEST_F(ZuNetJoinPoll, NoServerIsNoAnswer) {
  const std::string url = server->base_url("127.0.0.1");
  server.reset();
  ScopedEnv gone("ZU_GATE_URL", url);
  auto polled = join_poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "the sign-in server did not answer (connect to 127.0.0.1:" + url.substr(url.rfind(':') + 1) +
                                ": Connection refused)");
}

TEST_F(ZuNetJoinPoll, JoinFolderThatCannotBeMadeIsTheSystemsText) {
  write_text(dir / ".config", "a file where the folder should be");
  answer_with({body(approval(grant_for(kNode)))});
  auto polled = join_poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "Not a directory (os error 20)");
}

TEST_F(ZuNetJoinPoll, ThroughTheIpcTableOnTheRuntime) {
  answer_with({body(approval(grant_for(kNode)))});
  class NoWindow final : public platform::Webview {
   protected:
    zu::Expected<int, std::string> run_impl(platform::SetupHook, platform::IpcHandler) override { return 0; }
    void quit_impl(int) override {}
    bool has_window_impl(std::string_view) const override { return false; }
    bool move_window_impl(std::string_view, int, int) override { return false; }
    void snapshot_png_impl(std::string_view, const std::string&, platform::SnapshotDone) override {}
    void dispatch_impl(std::function<void()> task) override { task(); }
  } app;
  Runtime runtime;
  std::promise<platform::IpcAnswer> promise;
  auto answered = promise.get_future();
  ASSERT_TRUE(handle_ipc(app, runtime, "join_poll", zu_json::Value::object(), [&](platform::IpcAnswer a) { promise.set_value(a); }));
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto answer = answered.get();
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "\"joined\"");
}

TEST_F(ZuNetJoinPoll, EveryStepHasADeadline) {
  answer_with({HttpAnswer{200, "", "application/json", /*hang=*/true}});
  const auto started = std::chrono::steady_clock::now();
  auto got = http_get_text(server->base_url("localhost") + "/slow", std::chrono::milliseconds(700));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "read from localhost:" + std::to_string(server->port()) + ": no answer in time");
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Answers one connection with `head` (and no body), then closes it.
class RawHttpPeer {
 public:
  explicit RawHttpPeer(std::string head) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, head = std::move(head)] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char request[4096];
      (void)::recv(conn, request, sizeof request, 0);
      (void)::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_WR);
      char rest[256];
      while (::recv(conn, rest, sizeof rest, 0) > 0) {
      }
      ::close(conn);
    });
  }
  ~RawHttpPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + authority() + "/__gate/join/status"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A length from the server is not an allocation size: a body announced over
// the limit is refused from its header, whatever the number.
TEST(ZuNetHttpGet, RefusesAnnouncedBodiesOverTheLimit) {
  for (const char* length : {"1048577", "1099511627776", "18446744073709551615"}) {
    SCOPED_TRACE(length);
    RawHttpPeer peer(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ") + length +
                     "\r\n\r\n");
    auto got = http_get_text(peer.url(), std::chrono::seconds(10));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), peer.authority() + " answered with a body of " + std::string(length) +
                               " bytes, larger than the limit of 1048576 bytes; it is not a status this program reads");
  }
}

// Nothing listens on port 1 of ::1: the connect is refused at once.
TEST(ZuNetHttpGet, NamesAnIpv6ServerInBrackets) {
  auto got = http_get_text("http://[::1]:1/__gate/join/status", std::chrono::seconds(5));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("connect to [::1]:1: ")) << got.error();
}

TEST(ZuNetHttpGet, RefusesOtherSchemes) {
  EXPECT_EQ(http_get_text("ftp://x/", std::chrono::seconds(1)).error(), "not an http or https address: ftp://x/");
}

}  // namespace
}  // namespace bramble_native

namespace bramble_native {
namespace {

// The same join against the identity program built beside zu-net: its
// `whoami` gives the node key, and its `wallet add` gets the grant.
class ZuNetJoinWithRealZuIam : public ZuNetJoinPoll {
 protected:
  std::optional<fs::path> real = zu_net_test::built_zu_iam();
  void SetUp() override {
    if (!real) GTEST_SKIP() << "zu-iam is not built in this build folder";
    ZuNetJoinPoll::SetUp();
    fs::remove(dir / "bin/zu-iam");
    fs::create_symlink(*real, dir / "bin/zu-iam");
  }
};

TEST_F(ZuNetJoinWithRealZuIam, WhoamiNodeKeyAndApprovedJoin) {
  auto printed = zu_testing::run_program({real->string(), "whoami"}, {}, std::chrono::seconds(60));
  ASSERT_EQ(printed.status, 0) << printed.err;
  const std::string node_id = printed.out.substr(0, printed.out.find('\n'));
  ASSERT_EQ(node_id.size(), 64u);
  auto key = node_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, node_id);
  EXPECT_EQ(join_state().member("node"), node_id);

  answer_with({body(R"({"state":"approved","grant":")" + grant_for(node_id) + R"(","issuer":")" + std::string(64, 'z') +
                    R"("})")});
  ::testing::internal::CaptureStderr();
  auto polled = join_poll();
  const std::string note = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(*polled, "joined");
  EXPECT_EQ(server->targets().back(), "/__gate/join/status?node=" + node_id);
  EXPECT_NE(zu_net_test::read_text(join_file()).find("\"node\":\"" + node_id + "\""), std::string::npos);
  EXPECT_EQ(join_state().member("joined"), true);
  // The issuer is no node id, so the real wallet refuses the grant (or, in a
  // build whose wallet is not there yet, cannot take it): only a note.
  EXPECT_EQ(note, "zu-iam wallet add did not take the grant; it is in " + join_file().string() + "\n");
}

TEST_F(ZuNetJoinWithRealZuIam, ApprovedGrantLandsInTheRealWallet) {
  auto listed = zu_testing::run_program({real->string(), "wallet", "list"}, {}, std::chrono::seconds(60));
  if (listed.status != 0) {
    GTEST_SKIP() << "this zu-iam has no working wallet yet (" << listed.err
                 << "); the wallet step is covered with the test double fake_zu_iam.sh";
  }
  auto key = node_key();
  ASSERT_TRUE(key) << key.error();
  const std::string node_id = *key;
  // A real grant for this node, issued by another identity.
  const std::string issuer_dir = (dir / "issuer").string();
  auto issuer =
      zu_testing::run_program({real->string(), "--data-dir", issuer_dir, "whoami"}, {}, std::chrono::seconds(60));
  ASSERT_EQ(issuer.status, 0) << issuer.err;
  const std::string issuer_id = issuer.out.substr(0, 64);
  auto minted = zu_testing::run_program(
      {real->string(), "--data-dir", issuer_dir, "grant", "--to", node_id, "--action", "*", "--nonce", "7"},
      {}, std::chrono::seconds(60));
  ASSERT_EQ(minted.status, 0) << minted.err;
  std::string token = minted.out;
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();

  answer_with({body(zu_json::to_compact(
      zu_json::Value(zu_json::Object{{"state", "approved"}, {"grant", token}, {"issuer", issuer_id}})))});
  ::testing::internal::CaptureStderr();
  auto polled = join_poll();
  const std::string note = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(note, "");
  auto after = zu_testing::run_program({real->string(), "wallet", "list"}, {}, std::chrono::seconds(60));
  EXPECT_NE(after.out.find("zu-net"), std::string::npos) << after.out << after.err;
}

}  // namespace
}  // namespace bramble_native
