#include "zu_iam/main/secret_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zu/hex.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/open_wallet.hpp"
#include "zu_iam/main/vault_context.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu_iam::main;

std::string text_of(const zu_secrets::SecretBytes& bytes) { return std::string(zu::as_text(bytes.view())); }

std::string generated(std::string_view type, std::optional<std::size_t> length = std::nullopt) {
  auto value = generate_secret_value(type, length);
  EXPECT_TRUE(value) << type << (value ? "" : ": " + value.error().message());
  return value ? text_of(*value) : std::string();
}

bool all_in(std::string_view text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kB64u = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!@#$%^&*-_=+";

TEST(ZuIamGenerateSecretValue, TypesAndLengths) {
  const struct {
    const char* type;
    std::optional<std::size_t> length;
    std::size_t size;
    std::string_view alphabet;
  } cases[] = {
      {"token", std::nullopt, 64, kHex},    {"TOKEN", 16, 32, kHex},        {"hex", 1, 2, kHex},
      {"base64", std::nullopt, 43, kB64u},  {"Base64", 3, 4, kB64u},        {"password", std::nullopt, 24, kPasswordAlphabet},
      {"pass", 100, 100, kPasswordAlphabet}, {"aes-256", 16, 64, kHex},     {"AES256", std::nullopt, 64, kHex},
      {"token", 0, 0, kHex},                {"password", 0, 0, kPasswordAlphabet},
  };
  for (const auto& c : cases) {
    const std::string value = generated(c.type, c.length);
    EXPECT_EQ(value.size(), c.size) << c.type;
    EXPECT_TRUE(all_in(value, c.alphabet)) << c.type << ": " << value;
  }
  EXPECT_NE(generated("token"), generated("token"));
}

TEST(ZuIamGenerateSecretValue, UuidVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string uuid = generated("uuid", 3);
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[13], '-');
    EXPECT_EQ(uuid[18], '-');
    EXPECT_EQ(uuid[23], '-');
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ZuIamGenerateSecretValue, UnsupportedTypesAndHugeLengths) {
  auto opaque = generate_secret_value("Opaque", std::nullopt);
  ASSERT_FALSE(opaque);
  const std::string message = opaque.error().message();
  EXPECT_EQ(message.rfind("unsupported secret type 'opaque'. Supported: token, hex, password, base64, uuid, aes-256. (", 0),
            0u)
      << message;
  EXPECT_EQ(message.back(), '.');
  EXPECT_NE(message.find("ed25519"), std::string::npos);
  EXPECT_FALSE(generate_secret_value("rsa", 16));
  EXPECT_EQ(generate_secret_value("token", std::size_t(1) << 40).error().message(),
            "secret length 1099511627776 exceeds the limit of 1048576");
}

// Every byte from 0 to 255 once: the bytes that are used hit each character
// equally often, the others are passed over.
TEST(ZuIamGenerateSecretValue, PasswordCharactersWithoutBias) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> out(300);
  const std::size_t written = password_chars_from(all, out);
  ASSERT_EQ(written, 207u);
  std::map<char, int> counts;
  for (std::size_t i = 0; i < written; ++i) ++counts[static_cast<char>(out[i])];
  ASSERT_EQ(counts.size(), kPasswordAlphabet.size());
  for (const auto& [c, n] : counts) EXPECT_EQ(n, 3) << c;
  // Stops when the output is full; passes over every byte from 207 up.
  std::vector<std::uint8_t> two(2);
  EXPECT_EQ(password_chars_from(all, two), 2u);
  EXPECT_EQ(std::string(two.begin(), two.end()), "AB");
  const std::vector<std::uint8_t> high{207, 255, 68};
  EXPECT_EQ(password_chars_from(high, two), 1u);
  EXPECT_EQ(two[0], '+');
}

TEST(ZuIamGrantsKvAction, ReadsEachAbility) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"kv:read"}, true},          {{"exec", "kv:*"}, true}, {{"kv:write"}, true},
      {{"kv:"}, false},             {{"exec:kv:read"}, false}, {{"kvx:read"}, false},
      {{"KV:read"}, false},         {{"exec"}, false},          {{}, false},
      {{"tag:kv:box"}, false},
  };
  for (const auto& [abilities, expected] : cases) {
    EXPECT_EQ(grants_kv_action(abilities), expected) << (abilities.empty() ? "" : abilities.front());
  }
}

// The wallet keeps an alias as typed, so " ops" is an entry of its own
// beside "ops": --caps " ops" presents that entry's grant, not the other's.
TEST(ZuIamVaultCapability, AnAliasIsTakenAsTyped) {
  zu_testing::TempDir tmp;
  Cli cli;
  cli.data_dir = tmp.path();
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto node = zu_identity::Identity::from_secret_bytes(seed);
  const auto checker = zu_iam::grant::GrantChecker::standard();
  const auto kv_read = zu_iam::policy::Policy::single_allow(
      {"kv:read"}, zu_iam::policy::ResourceMatch{zu_iam::policy::ResourceMatch::Any{}}, {});
  std::map<std::string, std::string> tokens;
  {
    auto wallet = open_wallet_for_update(cli);
    ASSERT_TRUE(wallet);
    std::uint64_t nonce = 0;
    for (const std::string alias : {"ops", " ops", "ops "}) {
      auto minted = zu_iam::policy::mint_root(checker.universe, node, node.public_key(), kv_read, ++nonce);
      ASSERT_TRUE(minted);
      tokens[alias] = minted->second;
      ASSERT_TRUE(wallet->add(checker, alias, zu::hex_encode(node.public_key()), minted->second, {}, {}));
    }
  }
  for (const auto& [alias, token] : tokens) {
    auto presented = vault_capability(cli, alias);
    ASSERT_TRUE(presented && *presented) << '"' << alias << '"';
    EXPECT_EQ(**presented, token) << '"' << alias << '"';
  }
  // Spaces around an alias the wallet does not hold are still let go.
  auto loose = vault_capability(cli, "\tops  ");
  ASSERT_TRUE(loose && *loose);
  EXPECT_EQ(**loose, tokens["ops"]);
}

TEST(ZuIamSecretEnvName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"db-password.main", "DB_PASSWORD_MAIN"}, {"stra\xC3\x9F" "e", "STRASSE"}, {"caf\xC3\xA9", "CAF_"},
      {"1-pass", "1_PASS"}, {"", ""}, {"a b", "A_B"}, {"\xC4\xB1", "I"},  // dotless i upper-cases to I
      {"\xF0\x9F\x98\x80x", "_X"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(secret_env_name(name), expected) << name;
}

TEST(ZuIamSpawnContext, NamesTheProgram) {
  EXPECT_EQ(*spawn_context(3, "prog"), 3);
  auto failed = spawn_context(zu::unexpected(zu::Error("No such file or directory (os error 2)")), "prog");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "spawning prog");
  EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

// Runs read_secret_input with `input` as standard input (a pipe).
zu::Expected<zu_secrets::SecretBytes, zu::Error> read_from(std::string_view input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  auto value = read_secret_input();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return value;
}

TEST(ZuIamReadSecretInput, OneLineWithoutItsEnding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc\r\n", "abc"}, {"first\nsecond\n", "first"}, {"trail  \n", "trail  "}, {"", ""},
      {"no newline", "no newline"}, {"x\r\r\n", "x"}, {"\n", ""},
  };
  for (const auto& [input, expected] : cases) {
    auto value = read_from(input);
    ASSERT_TRUE(value) << input;
    EXPECT_EQ(text_of(*value), expected);
  }
  auto bad = read_from("\xff\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reading value from stdin");
  EXPECT_EQ(bad.error().causes(), std::vector<std::string>{"stream did not contain valid UTF-8"});
}

// At a terminal (a pseudo-terminal here) the prompt shows, the typed value
// does not, and echo is back on afterwards.
TEST(ZuIamReadSecretInput, TerminalReadsWithoutEcho) {
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(result[0]);
    auto value = read_secret_input();
    termios after {};
    ::tcgetattr(STDIN_FILENO, &after);
    std::string report = value ? text_of(*value) : "error";
    report += (after.c_lflag & ECHO) != 0 ? "|echo" : "|no echo";
    ssize_t ignored = ::write(result[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(result[1]);
  // Echo is off, so the prompt says the value is hidden (it said "visible").
  constexpr std::string_view kPrompt = "paste value (hidden): ";
  std::string screen;
  char buf[256];
  bool typed = false;
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    screen.append(buf, static_cast<std::size_t>(n));
    // Typed after any prompt's ": ", so that a wrong prompt fails the test
    // instead of leaving the child waiting.
    if (!typed && screen.find("): ") != std::string::npos) {
      ASSERT_EQ(::write(master, "hunter2\n", 8), 8);
      typed = true;
    }
  }
  std::string report;
  for (;;) {
    const ssize_t n = ::read(result[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ::close(result[0]);
  EXPECT_EQ(screen, std::string(kPrompt) + "\r\n");
  EXPECT_EQ(report, "hunter2|echo");
}

// A signal that ends the program at the hidden prompt (Ctrl-C typed at the
// terminal, or one sent from outside) still gives the terminal its echo back.
TEST(ZuIamReadSecretInput, EchoComesBackWhenASignalEndsTheRead) {
  const std::pair<int, std::string_view> cases[] = {{SIGINT, "\x03"}, {SIGINT, ""}, {SIGTERM, ""}, {SIGHUP, ""}};
  for (const auto& [sig, typed] : cases) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // As a shell starts a command: a run started with these ignored (a
      // background job) passes that on, the prompt keeps an ignored signal
      // ignored, and the child would never end.
      for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
      (void)read_secret_input();
      ::_exit(0);
    }
    // Held open here, so that the terminal's settings outlive the child.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::string screen;
    char buf[256];
    while (screen.find("): ") == std::string::npos) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      ASSERT_GT(n, 0);
      screen.append(buf, static_cast<std::size_t>(n));
    }
    if (typed.empty()) {
      ::kill(pid, sig);
    } else {
      ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "signal " << sig << (typed.empty() ? " sent" : " typed");
    ::close(slave);
    ::close(master);
  }
}

class ZuIamDeviceKeyFile : public ::testing::Test {
 protected:
  fs::path file() const { return tmp_ / "iam" / "secrets-device.json"; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  zu::Expected<zu_secrets::DeviceKey, zu::Error> load() { return device_key(tmp_.path()); }
  zu_testing::TempDir tmp_;
};

TEST_F(ZuIamDeviceKeyFile, CreatedOnceThenRead) {
  ::testing::internal::CaptureStderr();
  auto first = load();
  const std::string notice = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(notice, "(generated this device's vault key in " + file().string() + ")\n");
  EXPECT_EQ(read(), first->to_json());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::testing::internal::CaptureStderr();
  auto second = load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

// Changed: a blank file used to be replaced by a new key.
TEST_F(ZuIamDeviceKeyFile, BlankFileIsRefusedAndKept) {
  fs::create_directories(file().parent_path());
  for (const char* blank : {"", " \n\t"}) {
    std::ofstream(file(), std::ios::trunc) << blank;
    ::testing::internal::CaptureStderr();
    auto key = load();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(),
              "the device key file " + file().string() +
                  " is blank; it is left as it is. Restore it from a backup, or move it away to generate a new key "
                  "(vaults enrolled with the old key must then enrol this device again)");
    EXPECT_EQ(read(), blank);
  }
}

// Only a missing file means "create": a name that cannot be looked up (a
// symbolic link to itself here) is an error, and nothing is written.
TEST_F(ZuIamDeviceKeyFile, OtherLookupErrorsAreReported) {
  fs::create_directories(file().parent_path());
  fs::create_symlink(file().filename(), file());
  auto key = load();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "read " + file().string());
  EXPECT_EQ(key.error().causes(), std::vector<std::string>{"Too many levels of symbolic links (os error 40)"});
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ZuIamDeviceKeyFile, FolderIsClosedToOthers) {
  fs::create_directories(file().parent_path());
  ASSERT_EQ(::chmod(file().parent_path().c_str(), 0755), 0);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(load());
  ::testing::internal::GetCapturedStderr();
  struct stat st {};
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Written through a temporary file that is gone afterwards.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"secrets-device.json"});
}

TEST_F(ZuIamDeviceKeyFile, InvalidFileIsRefusedAndKept) {
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << "{not json";
  auto key = load();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "parse device key");
  ASSERT_FALSE(key.error().causes().empty());
  EXPECT_EQ(key.error().causes()[0], "parse DeviceKey JSON");
  EXPECT_EQ(read(), "{not json");

  std::ofstream(file(), std::ios::trunc) << "\xff";
  EXPECT_EQ(load().error().message(), "read " + file().string());
}

TEST_F(ZuIamDeviceKeyFile, StoredIdIsUsedAsIs) {
  auto key = *zu_secrets::DeviceKey::generate();
  key.id = "0000000000000000";
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << key.to_json();
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, "0000000000000000");
}

}  // namespace

// The vault handles of separate commands on one data folder.
class ZuIamVaultPins : public ::testing::Test {
 protected:
  zu::Expected<zu_iam_core::secrets::Vault, zu::Error> command() {
    Cli cli;
    cli.data_dir = tmp_.path();
    VaultArgs args;
    args.ns = "app:pins";
    ::testing::internal::CaptureStderr();  // the device key's first-use line
    auto vault = vault_context(cli, args);
    ::testing::internal::GetCapturedStderr();
    return vault;
  }
  zu_testing::TempDir tmp_;
};

// One command read version 3 of a secret before the other rotated it to 4
// and remembered 4, and remembers 3 after that. The file keeps 4: a 3 put
// back by a host must still be refused.
TEST_F(ZuIamVaultPins, AnOlderVersionLandingLaterKeepsTheNewer) {
  auto slow = command();
  auto quick = command();
  ASSERT_TRUE(slow && quick);
  const std::string created = "2026-01-01T00:00:00.000Z";
  const std::string recreated = "2026-02-01T00:00:00.000Z";

  struct Case {
    zu_iam_core::secrets::SeenVersion later;
    zu_iam_core::secrets::SeenVersion kept;
  };
  const Case cases[] = {
      {{created, 3}, {created, 4}},      // older, same secret: ignored
      {{created, 5}, {created, 5}},      // newer: taken
      {{recreated, 1}, {recreated, 1}},  // another secret by that name
  };
  ASSERT_TRUE(quick->versions->set("db", {created, 4}));
  for (const auto& c : cases) {
    ASSERT_TRUE(slow->versions->set("db", c.later));
    auto held = quick->versions->get("db");
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE(*held);
    EXPECT_EQ(**held, c.kept) << c.later.created_at << " v" << c.later.version;
  }
}

// One command read master m1 and follows a record to m2; meanwhile the other
// re-keyed to m3 and remembered m3. The first saves after that: the file
// keeps m3, so the older master's records stay refused.
TEST_F(ZuIamVaultPins, AMasterSavedAfterAnotherCommandMovedOnKeepsTheLater) {
  auto first = command();
  auto slow = command();
  auto quick = command();
  ASSERT_TRUE(first && slow && quick);
  ASSERT_TRUE(first->pin->set("m1"));

  auto slow_read = slow->pin->get();
  ASSERT_TRUE(slow_read && *slow_read == "m1");
  auto quick_read = quick->pin->get();
  ASSERT_TRUE(quick_read && *quick_read == "m1");
  ASSERT_TRUE(quick->pin->set("m3"));
  ASSERT_TRUE(slow->pin->set("m2"));

  auto held = first->pin->get();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, std::optional<std::string>("m3"));

  // With nothing in between, a command's change is kept.
  ASSERT_TRUE(quick->pin->set("m4"));
  held = first->pin->get();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, std::optional<std::string>("m4"));
}

// As before, but the slow command reads the pin again just before it saves
// (remembering the master of its own re-key does so): what it sees then is
// another command's master, not one it checked m2 against.
TEST_F(ZuIamVaultPins, AMasterReadAgainBeforeTheSaveStillKeepsTheLater) {
  auto slow = command();
  auto quick = command();
  ASSERT_TRUE(slow && quick);
  ASSERT_TRUE(quick->pin->set("m1"));

  auto slow_read = slow->pin->get();
  ASSERT_TRUE(slow_read && *slow_read == "m1");
  ASSERT_TRUE(quick->pin->set("m3"));
  auto again = slow->pin->get();
  ASSERT_TRUE(again && *again == "m3");
  ASSERT_TRUE(slow->pin->set("m2"));

  auto held = quick->pin->get();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, std::optional<std::string>("m3"));
}

// A namespace's pins in a form this program never writes (a hand edit, a
// damaged file) are refused and left as they are: read as unset, they would
// make this device trust the next host or master it meets and overwrite them.
TEST_F(ZuIamVaultPins, PinsOfAnotherFormAreRefusedAndKept) {
  const fs::path file = tmp_.path() / "iam" / "vault-pins.json";
  for (const char* text : {R"x({"app:pins":"h"})x", R"x({"app:pins":{"host":7}})x", R"x({"app:pins":{"host":null}})x",
                           R"x({"app:pins":{"master":["m1"]}})x", R"x({"app:pins":{"secrets":["db"]}})x"}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
    auto vault = command();
    ASSERT_FALSE(vault) << text;
    EXPECT_NE(vault.error().message().find(file.string()), std::string::npos) << vault.error().message();
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  // Another namespace's pins still read.
  std::ofstream(file, std::ios::trunc) << R"x({"app:other":{"host":7},"app:pins":{"master":"m1"}})x";
  auto vault = command();
  ASSERT_TRUE(vault) << vault.error().message();
  auto held = vault->pin->get();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, std::optional<std::string>("m1"));
}

// A secret's remembered version in a form this program never writes is
// refused and kept: read as none, an older record put back by a host would
// be opened as current and the pin lowered to it.
TEST_F(ZuIamVaultPins, AVersionPinOfAnotherFormIsRefusedAndKept) {
  const fs::path file = tmp_.path() / "iam" / "vault-pins.json";
  const std::string created = "2026-01-01T00:00:00.000Z";
  const std::vector<std::string> entries = {R"x("v4")x", R"x({"createdAt":")x" + created + R"x(","version":"4"})x",
                                            R"x({"createdAt":")x" + created + R"x(","version":-4})x",
                                            R"x({"createdAt":7,"version":4})x", R"x({"version":4})x"};
  for (const std::string& entry : entries) {
    const std::string text = R"x({"app:pins":{"secrets":{"db":)x" + entry + "}}}";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
    auto vault = command();
    ASSERT_TRUE(vault) << vault.error().message();
    auto held = vault->versions->get("db");
    ASSERT_FALSE(held) << entry;
    EXPECT_NE(held.error().message().find(file.string()), std::string::npos) << held.error().message();
    EXPECT_FALSE(vault->versions->set("db", {created, 3})) << entry;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  // Other secrets' pins still read.
  std::ofstream(file, std::ios::trunc) << R"x({"app:pins":{"secrets":{"db":{"createdAt":")x" << created
                                       << R"x(","version":4,"note":1},"x":5}}})x";
  auto vault = command();
  ASSERT_TRUE(vault) << vault.error().message();
  auto held = vault->versions->get("db");
  ASSERT_TRUE(held && *held) << (held ? "none" : held.error().message());
  EXPECT_EQ(**held, (zu_iam_core::secrets::SeenVersion{created, 4}));
}
