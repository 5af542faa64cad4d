// `zu-iam secret` as a whole process against a real vault KV host: the
// zu-iam kv-host mode on the mesh program zu-localbroker. Commands run on the
// host's own node, which needs no capability.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "program_runner.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/crypto.hpp"
#include "zu_secrets/enc.hpp"
#include "zu_secrets/records.hpp"

namespace {

using namespace zu_iam_testing;
using Clock = std::chrono::steady_clock;

class ZuIamSecretCommand : public BrokerTest {
 protected:
  Finished ok(const std::string& device, std::vector<std::string> args, std::optional<std::string> input = {}) {
    Finished r = secret(device, std::move(args), std::move(input));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // The line a first vault command on `device` writes before anything else.
  std::string notice(const std::string& device) const {
    return "(generated this device's vault key in " + (tmp_ / device / "iam" / "secrets-device.json").string() + ")\n";
  }
};

TEST_F(ZuIamSecretCommand, InitOnceThenOnOtherDevices) {
  Finished first = ok("a", {"init", "--ns", "v"});
  const std::string a = vault_id("a");
  EXPECT_EQ(first.out, "vault created; this device (" + a + ") is enrolled as owner.\n");
  EXPECT_EQ(first.err, notice("a"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "a" / "iam" / "secrets-device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Finished again = ok("a", {"init", "--ns", "v"});
  EXPECT_EQ(again.out, "vault already exists; this device is already enrolled.\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(ok("b", {"init", "--ns", "v"}).out,
            "a vault already exists. run `secret recover --ns v` to re-establish from this owner key, or pair this "
            "device from a trusted one.\n");
  expect_failure(secret("b", {"gen", "k", "--ns", "v"}),
                 "Error: this device is not enrolled \xE2\x80\x94 pair it and approve it from a trusted device\n");
  expect_failure(secret("b", {"gen", "k", "--ns", "empty"}), "Error: no vault yet \xE2\x80\x94 run `secret init --ns empty`\n");
}

// The longest --ttl gives an enrol token that lasts, not one that wrapped
// into the past.
TEST_F(ZuIamSecretCommand, AnEnrolTokenOfTheLongestTtlCanBeRedeemed) {
  ok("a", {"init", "--ns", "v"});
  const std::string token = ok("a", {"enrol-issue", "--ns", "v", "--ttl", "18446744073709551615"}).out.substr(0, 81);
  ok("b", {"enrol-redeem", token, "--ns", "v"});
  ok("a", {"put", "k", "--ns", "v"}, "x\n");
  EXPECT_EQ(ok("b", {"get", "k", "--ns", "v"}).out, "x");
}

// A creation cut short after this device's record, and the vault then made
// by another device: `init` here said this device was enrolled, while its
// record held a master the vault does not use. It fails and says what to do,
// and nothing is sealed under that master until the device is enrolled.
TEST_F(ZuIamSecretCommand, InitAfterACreationCutShortIsNotToldItIsEnrolled) {
  ok("a", {"init", "--ns", "v"});
  edit_store("v", [](zu_json::Value& m) { m.if_object()->erase("meta"); });
  ok("b", {"init", "--ns", "v"});
  const std::string a = vault_id("a");
  const std::string refusal =
      "Error: check d." + a + "\n\nCaused by:\n    this device's record holds master ";
  Finished again = secret("a", {"init", "--ns", "v"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err.rfind(refusal, 0), 0u) << again.err;
  EXPECT_NE(again.err.find("enrol this device with `secret enrol-issue --ns v` on an enrolled device and `secret "
                           "enrol-redeem <token> --ns v` here"),
            std::string::npos)
      << again.err;
  Finished put = secret("a", {"put", "k", "--ns", "v"}, "x\n");
  EXPECT_EQ(put.status, 1);
  EXPECT_EQ(put.err.rfind(refusal, 0), 0u) << put.err;

  const std::string token = ok("b", {"enrol-issue", "--ns", "v"}).out.substr(0, 81);
  ok("a", {"enrol-redeem", token, "--ns", "v"});
  EXPECT_EQ(ok("a", {"init", "--ns", "v"}).out, "vault already exists; this device is already enrolled.\n");
  ok("a", {"put", "k", "--ns", "v"}, "x\n");
  EXPECT_EQ(ok("b", {"get", "k", "--ns", "v"}).out, "x");
}

// A record of this device that fails the checks every use of the master
// makes (altered in the store; rewritten by a re-key on another device
// while this one no longer remembers the vault's master) enrols it in
// nothing: `init` says why, as a put does, instead of calling the device
// enrolled.
TEST_F(ZuIamSecretCommand, InitOnARecordThatFailsItsChecksSaysWhy) {
  const auto account = [&](const std::string& device, std::vector<std::string> args) {
    Finished r = through_broker(device, "account", std::move(args), std::nullopt);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  account("a", {"create"});
  for (const char* device : {"b", "c"}) account(device, {"join", account("a", {"voucher"}).substr(0, 81)});
  // a's re-key gives b the next master in a record a writes.
  account("a", {"revoke", node_id("c")});
  const std::string ns = "iam:account";
  struct Case {
    std::string device;
    std::function<void()> spoil;
    std::string cause;
  };
  // b's first: a's altered record would spoil b's too.
  const std::vector<Case> cases = {
      {"b", [&] { fs::remove(tmp_ / "b" / "iam" / "vault-pins.json"); },
       "Error: check d." + vault_id("b") + "\n\nCaused by:\n    the record was written by device "},
      {"a", [&] { edit_store(ns, [&](zu_json::Value& m) { m["d." + vault_id("a")]["label"] = "altered"; }); },
       "Error: check d." + vault_id("a") + "\n\nCaused by:\n    "},
  };
  for (const Case& c : cases) {
    c.spoil();
    Finished put = secret(c.device, {"put", "k", "--ns", ns}, "x\n");
    EXPECT_EQ(put.status, 1) << c.device;
    EXPECT_EQ(put.err.rfind(c.cause, 0), 0u) << c.device << ": " << put.err;
    Finished init = secret(c.device, {"init", "--ns", ns});
    EXPECT_EQ(init.status, 1) << c.device << ": " << init.out;
    EXPECT_EQ(init.out, "") << c.device;
    EXPECT_EQ(init.err.rfind(c.cause, 0), 0u) << c.device << ": " << init.err;
  }
}

TEST_F(ZuIamSecretCommand, DefaultNamespaceIsTheDeviceId) {
  ok("a", {"init"});
  ok("a", {"gen", "k"});
  // The same device, naming its namespace explicitly, sees the secret.
  EXPECT_NE(ok("a", {"list", "--ns", vault_id("a")}).out.find("k "), std::string::npos);
}

TEST_F(ZuIamSecretCommand, GeneratePutGetRotate) {
  ok("a", {"init", "--ns", "v"});
  Finished gen = ok("a", {"gen", "K", "--ns", "v"});
  ASSERT_EQ(gen.out.size(), std::string("stored K  type=token  v1  fp=0123456789abcdef  (value never displayed)\n").size())
      << gen.out;
  EXPECT_EQ(gen.out.rfind("stored K  type=token  v1  fp=", 0), 0u);
  EXPECT_EQ(ok("a", {"gen", "K", "--ns", "v"}).out.substr(0, 25), "stored K  type=token  v2 ");
  EXPECT_EQ(ok("a", {"gen", "H", "--type", "HEX", "--ns", "v"}).out.substr(0, 23), "stored H  type=HEX  v1 ");
  Finished hex = ok("a", {"get", "H", "--ns", "v"});
  EXPECT_EQ(hex.out.size(), 64u);

  Finished rsa = secret("a", {"gen", "R", "--type", "rsa", "--ns", "v"});
  EXPECT_EQ(rsa.status, 1);
  EXPECT_EQ(rsa.err.rfind("Error: unsupported secret type 'rsa'. Supported: token, hex, password, base64, uuid, aes-256. (", 0),
            0u)
      << rsa.err;
  expect_failure(secret("a", {"get", "R", "--ns", "v"}), "Error: no secret named R\n");

  expect_failure(secret("a", {"put", "P", "--ns", "v"}, "\nrest\n"), "Error: empty value\n");
  Finished put = ok("a", {"put", "P", "--ns", "v"}, "abcdef\r\nignored\n");
  EXPECT_EQ(put.out.rfind("stored P  v1  fp=", 0), 0u) << put.out;
  EXPECT_NE(put.out.find("  (not displayed)\n"), std::string::npos);
  Finished got = ok("a", {"get", "P", "--ns", "v"});
  EXPECT_EQ(got.out, "abcdef");
  EXPECT_EQ(put.out.find("abcdef"), std::string::npos);

  // A put secret keeps the type "opaque", which the generator refuses.
  Finished opaque = secret("a", {"rotate", "P", "--ns", "v"});
  EXPECT_EQ(opaque.status, 1);
  EXPECT_EQ(opaque.err.rfind("Error: unsupported secret type 'opaque'.", 0), 0u) << opaque.err;
  expect_failure(secret("a", {"rotate", "nope", "--ns", "v"}),
                 "Error: no such secret to rotate\n\nCaused by:\n    no secret named nope\n");
  Finished rotated = ok("a", {"rotate", "H", "--ns", "v"});
  EXPECT_EQ(rotated.out.rfind("rotated H -> v2  fp=", 0), 0u) << rotated.out;
  EXPECT_NE(ok("a", {"get", "H", "--ns", "v"}).out, hex.out);
}

TEST_F(ZuIamSecretCommand, GetRefusesATerminal) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "P", "--ns", "v"}, "visible\n");
  int master = -1;
  const std::string exe = program().string(), data = (tmp_ / "a").string();
  const Env e = broker_env();
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (e.count(text.substr(0, text.find('='))) == 0) env_strings.push_back(text);
  }
  for (const auto& [name, value] : e) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{exe, "--data-dir", data, "--node", base_, "secret", "get", "P", "--ns", "v"};
  const fs::path err_file = tmp_ / "tty-err";
  const std::string err_path = err_file.string();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int e2 = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e2, 2);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  std::string screen;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(screen, "");
  EXPECT_EQ(file_text(err_file),
            "Error: refusing to print a secret to a terminal; pipe it (e.g. `... | cat`) or pass --force. Prefer "
            "`secret use` to inject without revealing.\n");
}

// A secret or a listing that cannot be written (a full device, a closed
// standard output) is lost: the command fails rather than pass for a success.
TEST_F(ZuIamSecretCommand, UnwritableOutputIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "P", "--ns", "v"}, "hidden\n");
  const struct {
    const char* redirect;
    const char* cause;
  } outputs[] = {{">/dev/full", "No space left on device (os error 28)"}, {">&-", "Bad file descriptor (os error 9)"}};
  const struct {
    std::vector<std::string> args;
    const char* step;
  } commands[] = {{{"get", "P", "--ns", "v"}, "writing secret to stdout"},
                  {{"enrol-issue", "--ns", "v"}, "writing secret to stdout"},
                  {{"list", "--ns", "v"}, "writing to standard output"},
                  {{"gen", "G", "--ns", "v"}, "writing to standard output"}};
  for (const auto& output : outputs) {
    for (const auto& command : commands) {
      std::vector<std::string> argv{"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + output.redirect,
                                    program().string(), "--data-dir", (tmp_ / "a").string(), "--node", base_, "secret"};
      argv.insert(argv.end(), command.args.begin(), command.args.end());
      Finished r = zu_testing::run_program(argv, broker_env());
      EXPECT_EQ(r.status, 1) << output.redirect << " " << command.args[0] << ": " << r.err;
      EXPECT_TRUE(r.err.ends_with(std::string("Error: ") + command.step + "\n\nCaused by:\n    " + output.cause + "\n"))
          << output.redirect << " " << command.args[0] << ": " << r.err;
    }
  }
}

TEST_F(ZuIamSecretCommand, ListingForms) {
  ok("a", {"init", "--ns", "v"});
  EXPECT_EQ(ok("a", {"list", "--ns", "v"}).out,
            "(no secrets yet \xE2\x80\x94 `secret gen <name> --type token --ns v`)\n");
  EXPECT_EQ(ok("a", {"list", "--json", "--ns", "v"}).out, "[]\n");
  const std::string long_name(30, 'n');
  ok("a", {"gen", long_name, "--ns", "v"});
  ok("a", {"put", "b", "--ns", "v"}, "x\n");
  const std::string text = ok("a", {"list", "--ns", "v"}).out;
  const auto second = text.find('\n') + 1;
  // Name padded to 24 characters, a blank, type padded to 12, a blank.
  EXPECT_EQ(text.substr(0, 45), "b" + std::string(24, ' ') + "opaque" + std::string(7, ' ') + "v1  fp=");
  EXPECT_EQ(text.substr(second, 51), long_name + " token" + std::string(8, ' ') + "v1  fp=");
  const std::string json = ok("a", {"list", "--json", "--ns", "v"}).out;
  EXPECT_EQ(json.rfind("[\n  {\n    \"created_at\": \"", 0), 0u) << json;
  EXPECT_NE(json.find("\"name\": \"b\",\n    \"public\": null,\n    \"type\": \"opaque\",\n    \"version\": 1\n  }"),
            std::string::npos)
      << json;
  EXPECT_EQ(ok("a", {"rm", "never", "--ns", "v"}).out, "deleted secret 'never'\n");
  EXPECT_EQ(ok("a", {"rm", "b", "--ns", "v"}).out, "deleted secret 'b'\n");
  expect_failure(secret("a", {"get", "b", "--ns", "v"}), "Error: no secret named b\n");
}

TEST_F(ZuIamSecretCommand, ReadGrants) {
  ok("a", {"init", "--ns", "v"});
  Finished granted = ok("a", {"grant", "APP", "--read", " a , ,b", "--ns", "v"});
  std::istringstream lines(granted.out);
  std::string first, id, heading, token;
  std::getline(lines, first);
  std::getline(lines, id);
  std::getline(lines, heading);
  std::getline(lines, token);
  EXPECT_EQ(first, "granted APP: read a, b");
  EXPECT_EQ(id.rfind("grant id: ", 0), 0u);
  EXPECT_EQ(id.size(), 10u + 16);
  EXPECT_EQ(heading, "token (give this to the app):");
  EXPECT_FALSE(token.empty());
  expect_failure(secret("a", {"grant", "APP", "--read", ",", "--ns", "v"}), "Error: --read <name,name> required\n");

  // The token is the record in the form an app verifies: no "sigVersion", and
  // the signature over the canonical text of all but issuerEcdsaPub, under
  // the issuer key it carries.
  auto bytes = zu_secrets::enc::b64u_decode(token);
  ASSERT_TRUE(bytes);
  auto record = zu_json::parse(zu::as_text(*bytes));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("sigVersion"), nullptr);
  auto issuer = zu_json::from_value<zu_secrets::Jwk>(record->member("issuerEcdsaPub"));
  ASSERT_TRUE(issuer);
  const std::string sig = *record->member("sig").if_string();
  zu_json::Value as_signed = *record;
  as_signed.if_object()->erase("sig");
  as_signed.if_object()->erase("issuerEcdsaPub");
  EXPECT_TRUE(*zu_secrets::records::verify_record(*issuer, as_signed, sig));
  EXPECT_EQ(as_signed.member("abilities"), *zu_json::parse(R"(["read:a","read:b"])"));
}

// A secret's fingerprint is keyed under the vault's master: someone who can
// only read the namespace cannot test guesses against it.
TEST_F(ZuIamSecretCommand, FingerprintsAreKeyedByTheMaster) {
  ok("a", {"init", "--ns", "v"});
  const std::string value = "hunter2-top-secret";
  Finished put = ok("a", {"put", "pw", "--ns", "v"}, value + "\n");
  const std::string fp = put.out.substr(put.out.find("fp=") + 3, 16);
  auto key = zu_secrets::DeviceKey::from_json(file_text(tmp_ / "a" / "iam" / "secrets-device.json"));
  ASSERT_TRUE(key);
  auto master = zu_secrets::crypto::derive_owner_master(key->ecdh_priv, "v");
  ASSERT_TRUE(master);
  EXPECT_EQ(fp, *zu_secrets::crypto::keyed_fingerprint(*master, zu::as_bytes(value)));
  EXPECT_NE(fp, zu_secrets::crypto::fingerprint(zu::as_bytes(value)));
  EXPECT_NE(ok("a", {"list", "--json", "--ns", "v"}).out.find("\"fp\": \"" + fp + "\""), std::string::npos);
}

// Every entry is listed, also one that fails its check (a record of a writer
// that is gone, or junk from anyone who can write the namespace): it is named
// on standard error, reading it is refused, and an enrolled device may write
// over it.
TEST_F(ZuIamSecretCommand, ListingNamesWhatFailsAndAPutReplacesIt) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "mine", "--ns", "v"}, "a-value\n");
  const std::string token = ok("a", {"enrol-issue", "--ns", "v"}).out.substr(0, 81);
  ok("b", {"enrol-redeem", token, "--ns", "v"});
  ok("b", {"put", "from-b", "--ns", "v"}, "b-value\n");
  const std::string b = vault_id("b");
  edit_store("v", [&](zu_json::Value& m) {
    m.if_object()->erase("d." + b);
    m["s.junk"] = "not a record";
  });

  Finished listed = ok("a", {"list", "--ns", "v"});
  EXPECT_NE(listed.out.find("from-b "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("mine "), std::string::npos) << listed.out;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3) << listed.out;
  EXPECT_EQ(listed.err,
            "warning: secret 'from-b' fails its check and cannot be read: check s.from-b: check d." + b +
                ": the record's writer " + b + " is not an enrolled device\n"
                "warning: secret 'junk' fails its check and cannot be read: check s.junk: the record names another "
                "secret\n");
  Finished json = ok("a", {"list", "--json", "--ns", "v"});
  EXPECT_NE(json.out.find("\"name\": \"from-b\""), std::string::npos);
  Finished refused = secret("a", {"get", "from-b", "--ns", "v"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("Error: check s.from-b\n", 0), 0u) << refused.err;

  EXPECT_EQ(ok("a", {"put", "from-b", "--ns", "v"}, "replaced\n").out.rfind("stored from-b  v1  fp=", 0), 0u);
  EXPECT_EQ(ok("a", {"get", "from-b", "--ns", "v"}).out, "replaced");
}

// A record planted by anyone who may write the namespace is listed with the
// rest: control characters in its texts reach the terminal as escapes only.
TEST_F(ZuIamSecretCommand, ListingEscapesPlantedTexts) {
  ok("a", {"init", "--ns", "v"});
  const std::string planted = "x\x1b]0;owned\x07\x1b[2J";
  edit_store("v", [&](zu_json::Value& m) {
    m["s." + planted] = zu_json::Object{{"fp", planted}, {"name", planted}, {"type", planted}};
  });
  Finished listed = ok("a", {"list", "--ns", "v"});
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find('\x07'), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("x\\u{1b}]0;owned\\u{7}\\u{1b}[2J"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err.find('\x1b'), std::string::npos) << listed.err;
  EXPECT_EQ(listed.err.rfind("warning: secret 'x\\u{1b}]0;owned\\u{7}\\u{1b}[2J' fails its check", 0), 0u)
      << listed.err;
}

// A command that fails on a planted record names it in its error: control
// characters of the record's texts reach the terminal as escapes there too.
TEST_F(ZuIamSecretCommand, ErrorsEscapePlantedTexts) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "k", "--ns", "v"}, "value\n");
  edit_store("v", [&](zu_json::Value& m) { m["s.k"]["writer"] = "w\x1b]0;owned\x07\xC2\x9B" "2J"; });
  for (const auto& command : {"get", "rotate"}) {
    SCOPED_TRACE(command);
    Finished refused = secret("a", {command, "k", "--ns", "v"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.find_first_of("\x1b\x07"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("\xC2\x9B"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("the record's writer w\\u{1b}]0;owned\\u{7}\\u{9b}2J is not an enrolled device\n"),
              std::string::npos)
        << refused.err;
  }
}

// Past the host's limit of 1,000 entries the first 1,000 are listed, with a
// note that more exist.
TEST_F(ZuIamSecretCommand, ListingPastTheLimit) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "seed", "--ns", "v"}, "x\n");
  auto key = zu_secrets::DeviceKey::from_json(file_text(tmp_ / "a" / "iam" / "secrets-device.json"));
  ASSERT_TRUE(key);
  edit_store("v", [&](zu_json::Value& m) {
    for (int i = 0; i < 1001; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "n%04d", i);
      zu_json::Value record = m["s.seed"];
      record["name"] = name;
      ASSERT_TRUE(zu_secrets::records::sign_complete(*key, record));
      m[std::string("s.") + name] = std::move(record);
    }
  });
  Finished listed = ok("a", {"list", "--ns", "v"});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1000);
  EXPECT_EQ(listed.out.rfind("n0000 ", 0), 0u);
  EXPECT_EQ(listed.err, "note: the vault holds more than 1000 secrets; the first 1000 are listed\n");

  // Records too large for one answer together: the host cuts the list
  // earlier, and the note says how many came. Two of 1 MB fit; the 7 MB one
  // after them would pass the bound. (Few bytes cross the mesh: a loaded
  // sanitizer build must carry the answer within the request's time.)
  edit_store("v", [&](zu_json::Value& m) {
    for (int i = 0; i < 1001; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "n%04d", i);
      m.if_object()->erase(std::string("s.") + name);
    }
    const std::size_t sizes[] = {1'000'000, 1'000'000, 7'000'000};
    for (int i = 0; i < 3; ++i) {
      const std::string name = "big" + std::to_string(10 + i);
      zu_json::Value record = m["s.seed"];
      record["name"] = name;
      record["public"] = std::string(sizes[i], 'p');
      ASSERT_TRUE(zu_secrets::records::sign_complete(*key, record));
      m["s." + name] = std::move(record);
    }
  });
  Finished cut = ok("a", {"list", "--ns", "v"});
  const auto rows = std::count(cut.out.begin(), cut.out.end(), '\n');
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(cut.out.rfind("big10 ", 0), 0u) << cut.out;
  EXPECT_EQ(cut.err, "note: the vault holds more secrets than one answer carries; the first " + std::to_string(rows) +
                         " are listed\n");
}

// A claim lapses: one left by a redeemer that crashed (or planted to block the
// token) no longer blocks it once its time has passed.
TEST_F(ZuIamSecretCommand, ClaimsLapse) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "db-pass", "--ns", "v"}, "s3cret\n");
  const std::string token = ok("a", {"enrol-issue", "--ns", "v"}).out.substr(0, 81);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const auto plant_claim = [&](std::int64_t ts) {
    edit_store("v", [&](zu_json::Value& m) {
      zu_json::Value claim = zu_json::Value::object();
      claim["device"] = "0000000000000000";
      claim["ts"] = ts;
      m["enrol." + token.substr(0, 16) + ".claim.0000000000000000"] = claim;
    });
  };
  plant_claim(now);
  expect_failure(secret("b", {"enrol-redeem", token, "--ns", "v"}),
                 notice("b") +
                     "Error: enrol token is being redeemed by another device at the same moment; try again\n");
  plant_claim(now - 301);
  ok("b", {"enrol-redeem", token, "--ns", "v"});
  EXPECT_EQ(ok("b", {"get", "db-pass", "--ns", "v"}).out, "s3cret");
}

// An expired token's record still opens the master for anyone who saw the
// token (reading it needs no rights): whoever meets it deletes it.
TEST_F(ZuIamSecretCommand, ExpiredTokensAreDeleted) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "db-pass", "--ns", "v"}, "s3cret\n");
  const auto issue = [&](const std::string& ttl) {
    return ok("a", {"enrol-issue", "--ttl", ttl, "--ns", "v"}).out.substr(0, 81);
  };
  const auto gone = [&](const std::string& token) {
    expect_failure(secret("c", {"enrol-redeem", token, "--ns", "v"}),
                   "Error: enrol token not found (already used, or never issued)\n");
  };
  // In this order: an issue deletes every token expired by then, so one
  // issued after met_by_redeem in a later second (on a loaded machine)
  // would take it away before its redeem.
  const std::string met_by_issue = issue("0");
  const std::string met_by_redeem = issue("0");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  expect_failure(secret("c", {"enrol-redeem", met_by_redeem, "--ns", "v"}),
                 notice("c") + "Error: enrol token expired\n");
  gone(met_by_redeem);
  issue("3600");
  gone(met_by_issue);
  const std::string met_by_list = issue("0");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ok("a", {"list", "--ns", "v"});
  gone(met_by_list);
  expect_failure(secret("c", {"get", "db-pass", "--ns", "v"}),
                 "Error: this device is not enrolled in the vault \xE2\x80\x94 run pairing and approve it from a "
                 "trusted device\n");
}

// A name given on the command line comes back in the line that confirms the
// change as `secret list` shows it: control characters as escapes, never as
// commands to the terminal.
TEST_F(ZuIamSecretCommand, ConfirmationsShowControlCharactersInNamesAsEscapes) {
  ok("a", {"init", "--ns", "v"});
  const std::string name = "x\x1b]0;t\x07";
  const std::string shown = "x\\u{1b}]0;t\\u{7}";
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;  // the start of standard output
  } steps[] = {
      {{"put", name, "--ns", "v"}, "abc\n", "stored " + shown + "  v1  fp="},
      {{"gen", name + "g", "--ns", "v", "--type", "token"}, {}, "stored " + shown + "g  type=token  v1  fp="},
      {{"rotate", name + "g", "--ns", "v"}, {}, "rotated " + shown + "g -> v2  fp="},
      {{"grant", name, "--read", name + "," + name + "g", "--ns", "v"}, {},
       "granted " + shown + ": read " + shown + ", " + shown + "g\n"},
      {{"rm", name, "--ns", "v"}, {}, "deleted secret '" + shown + "'\n"},
  };
  for (const auto& step : steps) {
    Finished r = secret("a", step.args, step.input);
    EXPECT_EQ(r.status, 0) << step.args[0] << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(step.out)) << step.args[0] << ": " << r.out;
  }
}

TEST_F(ZuIamSecretCommand, UseInjectsSecretsAsVariables) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "db-pass", "--ns", "v"}, "s3cret\n");
  const fs::path seen = tmp_ / "seen";
  Finished used = secret("a", {"use", "--ns", "v", "db-pass", "--", "/bin/sh", "-c",
                               "printf %s \"$DB_PASS\" > " + seen.string() + "; exit 7"});
  EXPECT_EQ(used.status, 7) << used.err;
  EXPECT_EQ(file_text(seen), "s3cret");
  EXPECT_EQ(used.out, "");

  expect_failure(secret("a", {"use", "--ns", "v", "db-pass", "other"}),
                 "Error: usage: secret use <name\xE2\x80\xA6> -- <command\xE2\x80\xA6>\n");
  expect_failure(secret("a", {"use", "--ns", "v", "db-pass", "--"}),
                 "Error: need at least one <name> and a command after --\n");
  // A "--" before the first value ends the options and is no value.
  expect_failure(secret("a", {"use", "--ns", "v", "--", "true"}),
                 "Error: usage: secret use <name\xE2\x80\xA6> -- <command\xE2\x80\xA6>\n");
  fs::remove(seen);
  expect_failure(secret("a", {"use", "--ns", "v", "missing", "--", "/bin/sh", "-c", "touch " + seen.string()}),
                 "Error: reveal missing\n\nCaused by:\n    no secret named missing\n");
  EXPECT_FALSE(fs::exists(seen));
  expect_failure(secret("a", {"use", "--ns", "v", "db-pass", "--", "/no/such/program"}),
                 "Error: spawning /no/such/program\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

// `use` ends as its program did: a script that runs it learns of a failure,
// and of a signal as a shell reports one.
TEST_F(ZuIamSecretCommand, UseEndsWithTheStatusOfItsProgram) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "db-pass", "--ns", "v"}, "s3cret\n");
  const struct {
    const char* script;
    int status;
  } ends[] = {{"exit 0", 0}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& end : ends) {
    Finished r = secret("a", {"use", "--ns", "v", "db-pass", "--", "/bin/sh", "-c", end.script});
    EXPECT_EQ(r.status, end.status) << end.script << ": " << r.err;
    EXPECT_EQ(r.err, "") << end.script;
  }
}

// A signal that ends `use` by itself (not its process group) does not
// leave the program it started running on with the secrets.
TEST_F(ZuIamSecretCommand, UseEndsTheProgramWhenItIsEnded) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "db-pass", "--ns", "v"}, "s3cret\n");
  for (int sig : {SIGTERM, SIGHUP}) {
    const fs::path pid_file = tmp_ / ("pid-" + std::to_string(sig));
    fs::create_directories(tmp_ / "use-io");
    Service use(program(),
                {"--data-dir", (tmp_ / "a").string(), "--node", base_, "secret", "use", "--ns", "v", "db-pass", "--",
                 "/bin/sh", "-c", "echo $$ > " + pid_file.string() + ".part; mv " + pid_file.string() + ".part " +
                                      pid_file.string() + "; exec sleep 60"},
                broker_env(), tmp_ / "use-io");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(pid_file) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(pid_file)) << use.err();
    const pid_t started = std::stoi(file_text(pid_file));
    use.signal(sig);
    EXPECT_NE(use.wait(), -1);
    // Gone (or a zombie) soon after.
    const auto alive = [started] {
      std::ifstream stat("/proc/" + std::to_string(started) + "/stat");
      std::string pid, name, state;
      return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
    };
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (alive() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive()) << "signal " << sig;
    if (alive()) ::kill(started, SIGKILL);
  }
}

// Ctrl-C at the terminal reaches the program and `use` alike (one
// foreground group): the program decides what it means (a client that takes
// it to cancel a query goes on), and `use` still waits for its end and ends
// with its status.
TEST_F(ZuIamSecretCommand, UseLeavesAnInterruptToTheProgram) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "db-pass", "--ns", "v"}, "s3cret\n");
  for (int sig : {SIGINT, SIGQUIT}) {
    const std::string name = std::to_string(sig);
    const fs::path heard = tmp_ / ("heard-" + name);
    const fs::path go = tmp_ / ("go-" + name);
    fs::create_directories(tmp_ / ("use-io-" + name));
    Service use(program(),
                {"--data-dir", (tmp_ / "a").string(), "--node", base_, "secret", "use", "--ns", "v", "db-pass", "--",
                 "/bin/sh", "-c",
                 "ulimit -c 0; trap 'echo heard > " + heard.string() + "' " + name +
                     "; echo ready; while [ ! -e " + go.string() + " ]; do sleep 0.05; done; exit 7"},
                broker_env(), tmp_ / ("use-io-" + name));
    ASSERT_TRUE(use.wait_for(false, "ready\n")) << use.err();
    use.signal_group(sig);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(heard) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(heard)) << "signal " << sig;
    std::ofstream(go) << "go";
    EXPECT_EQ(use.wait(), 7) << "signal " << sig << ": " << use.err();
  }
}

// An environment variable ends at its first NUL: a value holding one would
// reach the program cut short. It is refused and nothing is run.
TEST_F(ZuIamSecretCommand, UseRefusesAValueAVariableCannotCarry) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "db-pass", "--ns", "v"}, std::string("s3\0cret\n", 7));
  ok("a", {"put", "other", "--ns", "v"}, "fine\n");
  EXPECT_EQ(ok("a", {"get", "db-pass", "--ns", "v"}).out, std::string("s3\0cret", 7));
  const fs::path seen = tmp_ / "seen";
  expect_failure(secret("a", {"use", "--ns", "v", "other", "db-pass", "--", "/bin/sh", "-c",
                              "printf %s \"$DB_PASS\" > " + seen.string()}),
                 "Error: secret db-pass holds a NUL byte, which an environment variable cannot carry\n");
  EXPECT_FALSE(fs::exists(seen));
}

TEST_F(ZuIamSecretCommand, EnrolmentTokensCarryTheVaultToAnotherDevice) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "shared", "--ns", "v"}, "value\n");
  Finished issued = ok("a", {"enrol-issue", "--ns", "v"});
  ASSERT_EQ(issued.out.size(), 82u) << issued.out;
  EXPECT_EQ(issued.err,
            "one-time enrol token (valid 3600s) \xE2\x80\x94 hand it to the new device out of band, then run `zu-iam "
            "secret enrol-redeem <token> --ns v` there:\n");
  const std::string token = issued.out.substr(0, 81);

  EXPECT_EQ(ok("b", {"enrol-redeem", "-", "--ns", "v"}, token + "\r\n").out,
            "enrolled this device \xE2\x80\x94 the vault now reads the same account mesh-wide\n");
  EXPECT_EQ(ok("b", {"get", "shared", "--ns", "v"}).out, "value");
  expect_failure(secret("c", {"enrol-redeem", token, "--ns", "v"}),
                 notice("c") + "Error: enrol token not found (already used, or never issued)\n");

  // Records changed in the host's store are refused on both devices.
  const std::string b = vault_id("b");
  edit_store("v", [&](zu_json::Value& m) {
    m["s.shared"]["fp"] = "0000000000000000";
    m["d." + b]["wrappedMaster"] = m["d." + vault_id("a")]["wrappedMaster"];
  });
  Finished on_a = secret("a", {"get", "shared", "--ns", "v"});
  EXPECT_EQ(on_a.status, 1);
  EXPECT_EQ(on_a.err, "Error: check s.shared\n\nCaused by:\n    record signature does not verify\n");
  // Listed all the same (it used to fail the whole listing), and named.
  Finished on_b = secret("b", {"list", "--ns", "v"});
  EXPECT_EQ(on_b.status, 0);
  EXPECT_EQ(on_b.err,
            "warning: secret 'shared' fails its check and cannot be read: check s.shared: record signature does not "
            "verify\n");
  Finished put_b = secret("b", {"put", "more", "--ns", "v"}, "x\n");
  EXPECT_EQ(put_b.status, 1);
  EXPECT_EQ(put_b.err, "Error: check d." + b + "\n\nCaused by:\n    record signature does not verify\n");
}

// A writer of the store puts a secret's older record back after a rotate:
// `get` refuses it on a device that read the newer one, and the device's
// pin file keeps what it read.
TEST_F(ZuIamSecretCommand, AnOlderRecordPutBackIsRefused) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "k", "--ns", "v"}, "first\n");
  zu_json::Value first;
  edit_store("v", [&](zu_json::Value& m) { first = m["s.k"]; });
  ok("a", {"put", "k", "--ns", "v"}, "second\n");
  EXPECT_EQ(ok("a", {"get", "k", "--ns", "v"}).out, "second");
  edit_store("v", [&](zu_json::Value& m) { m["s.k"] = first; });

  Finished refused = secret("a", {"get", "k", "--ns", "v"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: check s.k\n\nCaused by:\n    the record is version 1 of the secret, older than version 2 that "
            "this device already used; an older record was put back\n");
  auto pins = zu_json::parse(file_text(tmp_ / "a" / "iam" / "vault-pins.json"));
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->member("v").member("secrets").member("k").member("version"), zu_json::Value(2));
  EXPECT_EQ(ok("a", {"put", "k", "--ns", "v"}, "third\n").out.rfind("stored k  v3  fp=", 0), 0u);
  EXPECT_EQ(ok("a", {"get", "k", "--ns", "v"}).out, "third");
}

TEST_F(ZuIamSecretCommand, RecoverOnlyOnTheCreatingDevice) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "k", "--ns", "v"}, "kept\n");
  EXPECT_EQ(ok("a", {"recover", "--ns", "v"}).out,
            "vault recovered; this device (" + vault_id("a") + ") is the owner and re-enrolled.\n");
  Finished other = secret("b", {"recover", "--ns", "v"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("Error: this device (" + vault_id("b") + ") did not create this vault (its creator is " +
                           vault_id("a") + ")"),
            std::string::npos)
      << other.err;
  EXPECT_EQ(ok("a", {"get", "k", "--ns", "v"}).out, "kept");
}

// Advice that names a command is followed word for word, in whichever
// namespace the vault is: the command it names reaches the same vault.
TEST_F(ZuIamSecretCommand, CommandsNamedInAdviceReachTheSameVault) {
  // The `n`th command between back quotes in `text`, as arguments after
  // `secret`, with `token` for "<token>".
  const auto advised = [](const std::string& text, std::size_t n, const std::string& token = "") {
    std::vector<std::string> spans;
    for (std::size_t open = text.find('`'); open != std::string::npos;) {
      const std::size_t close = text.find('`', open + 1);
      if (close == std::string::npos) break;
      spans.push_back(text.substr(open + 1, close - open - 1));
      open = text.find('`', close + 1);
    }
    std::vector<std::string> out;
    if (n >= spans.size()) {
      ADD_FAILURE() << "no command " << n << " in " << text;
      return out;
    }
    std::istringstream words(spans[n]);
    for (std::string word; words >> word;) {
      if (out.empty() && word == "zu-iam") continue;
      out.push_back(word == "<token>" ? token : word == "<name>" ? "k" : word);
    }
    if (!out.empty() && out.front() == "secret") out.erase(out.begin());
    return out;
  };

  // The hint of a token issued in the issuer's own (default) namespace.
  ok("a", {"init"});
  ok("a", {"put", "shared"}, "value\n");
  Finished issued = ok("a", {"enrol-issue"});
  const std::string token = issued.out.substr(0, 81);
  Finished redeemed = secret("b", advised(issued.err, 0, token));
  EXPECT_EQ(redeemed.status, 0) << redeemed.err;
  EXPECT_EQ(ok("b", {"get", "shared", "--ns", vault_id("a")}).out, "value");

  // No vault yet in a namespace given by name: the named init makes it,
  // and the named gen fills it.
  Finished none = secret("c", {"gen", "k", "--ns", "fresh"});
  ASSERT_EQ(none.status, 1);
  EXPECT_EQ(secret("c", advised(none.err, 0)).status, 0);
  Finished empty = ok("c", {"list", "--ns", "fresh"});
  EXPECT_EQ(secret("c", advised(empty.out, 0)).status, 0);
  EXPECT_EQ(ok("c", {"list", "--ns", "fresh"}).out.rfind("k ", 0), 0u);

  // Recovering on a device that did not create the vault.
  ok("c", {"put", "kept", "--ns", "fresh"}, "x\n");
  Finished refused = secret("d", {"recover", "--ns", "fresh"});
  ASSERT_EQ(refused.status, 1);
  EXPECT_EQ(ok("c", advised(refused.err, 0)).out,
            "vault recovered; this device (" + vault_id("c") + ") is the owner and re-enrolled.\n");
  Finished second = ok("c", advised(refused.err, 1));
  EXPECT_EQ(ok("d", advised(refused.err, 2, second.out.substr(0, 81))).status, 0);
  EXPECT_EQ(ok("d", {"get", "kept", "--ns", "fresh"}).out, "x");

  // The creating device whose own record is gone: init sends it to recover.
  edit_store("fresh", [&](zu_json::Value& m) { m.if_object()->erase("d." + vault_id("c")); });
  Finished lost = ok("c", {"init", "--ns", "fresh"});
  EXPECT_EQ(ok("c", advised(lost.out, 0)).status, 0);
  EXPECT_EQ(ok("c", {"get", "kept", "--ns", "fresh"}).out, "x");

  // A record left by a creation cut short, the vault then made by another
  // device: refused, and sent to enrol.
  ok("e", {"init", "--ns", "cut"});
  edit_store("cut", [](zu_json::Value& m) { m.if_object()->erase("meta"); });
  ok("f", {"init", "--ns", "cut"});
  Finished stray = secret("e", {"put", "k", "--ns", "cut"}, "x\n");
  ASSERT_EQ(stray.status, 1);
  Finished issued_here = ok("f", advised(stray.err, 0));
  EXPECT_EQ(ok("e", advised(stray.err, 1, issued_here.out.substr(0, 81))).status, 0);
  ok("e", {"put", "k", "--ns", "cut"}, "x\n");
  EXPECT_EQ(ok("f", {"get", "k", "--ns", "cut"}).out, "x");

  // Nothing was made in the namespaces the commands take by default.
  for (const std::string device : {"b", "c", "d", "e", "f"}) {
    EXPECT_EQ(secret(device, {"rotate", "k"}).err, "Error: no vault yet \xE2\x80\x94 run `secret init`\n") << device;
  }
}

TEST_F(ZuIamSecretCommand, CapabilityChoice) {
  // 64 hex digits are an alias, never a raw chain.
  expect_failure(secret("a", {"list", "--ns", "v", "--caps", std::string(64, 'a')}),
                 notice("a") + "Error: --caps " + std::string(64, 'a') + ": no wallet entry by that name (see `zu-iam wallet list`)\n");
  expect_failure(secret("a", {"list", "--ns", "v", "--caps", " nope "}),
                 "Error: --caps nope: no wallet entry by that name (see `zu-iam wallet list`)\n");
  // A raw chain is taken without opening the wallet.
  write_text(tmp_ / "a" / "wallet.toml", "not [toml");
  EXPECT_EQ(secret("a", {"list", "--ns", "v", "--caps", std::string(65, 'a')}).err.find("wallet"), std::string::npos);

  // Two wallet entries granting kv actions are ambiguous without --caps.
  fs::remove(tmp_ / "a" / "wallet.toml");
  const std::string id = node_id("a");
  for (const char* alias : {"b", "a"}) {
    const std::string token = grant("a", {"--to", id, "--action", "kv:read", "--nonce", "1"});
    ASSERT_EQ(run("a", {"wallet", "add", alias, id, token}).status, 0);
  }
  ASSERT_EQ(run("a", {"wallet", "add", "plain", id, grant("a", {"--to", id, "--action", "exec", "--nonce", "2"})}).status,
            0);
  expect_failure(secret("a", {"list", "--ns", "v"}),
                 "Error: the wallet holds 2 capabilities granting kv actions (a, b); name one with --caps <alias>\n");
  EXPECT_EQ(secret("a", {"list", "--ns", "v", "--caps", "a"}).status, 0);
}

// A token with a stray character (a prefix, a full stop pasted with it) is no
// raw chain and no alias; the refusal does not show it: it is a bearer
// credential, and standard error reaches terminals and logs.
TEST_F(ZuIamSecretCommand, ACapabilityThatIsNoAliasIsNotShownWhenItHoldsAToken) {
  const std::string id = node_id("a");
  const std::string token = grant("a", {"--to", id, "--action", "kv:read", "--nonce", "1"});
  const std::string hidden = "(" + std::to_string(token.size()) + " hexadecimal digits hidden)";
  for (const std::string& given : {"0x" + token, token + ".", token.substr(0, 100) + "-" + token.substr(100)}) {
    Finished r = secret("a", {"list", "--ns", "v", "--caps", given});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find(token.substr(token.size() - 64)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no wallet entry by that name"), std::string::npos) << r.err;
  }
  expect_failure(secret("a", {"list", "--ns", "v", "--caps", "0x" + token}),
                 "Error: --caps 0x" + hidden + ": no wallet entry by that name (see `zu-iam wallet list`)\n");
}

}  // namespace
