// `zu-iam secret` as a whole process against a real vault KV host: the
// zu-iam kv-host mode on the mesh program zu-localbroker. Commands run on the
// host's own node, which needs no capability.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "program_runner.hpp"
#include "zu_json/json.hpp"

namespace {

using namespace zu_iam_testing;
using Clock = std::chrono::steady_clock;

class ZuIamSecretCommand : public BrokerTest {
 protected:
  // `zu-iam secret <args>` on device `device`, through the broker.
  Finished secret(const std::string& device, std::vector<std::string> args, std::optional<std::string> input = {}) {
    args.insert(args.begin(), {"--data-dir", (tmp_ / device).string(), "--node", base_, "secret"});
    return run_program(args, input, broker_env());
  }
  Finished ok(const std::string& device, std::vector<std::string> args, std::optional<std::string> input = {}) {
    Finished r = secret(device, std::move(args), std::move(input));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // The line a first vault command on `device` writes before anything else.
  std::string notice(const std::string& device) const {
    return "(generated this device's vault key in " + (tmp_ / device / "iam" / "secrets-device.json").string() + ")\n";
  }
  std::string device_id(const std::string& device) {
    const std::string text = file_text(tmp_ / device / "iam" / "secrets-device.json");
    const auto at = text.rfind("\"id\":\"");
    return at == std::string::npos ? "" : text.substr(at + 6, 16);
  }

  // Stops the KV host, changes the members of namespace `ns` in its journal
  // as `change` says, and starts it again.
  void edit_store(const std::string& ns, const std::function<void(zu_json::Value&)>& change) {
    host_->signal(SIGTERM);
    host_->wait();
    host_.reset();
    // The journal is the map file (absent before its first compaction) and
    // the change log beside it; the log is folded into the map here.
    std::optional<fs::path> log;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_ / "host")) {
      if (entry.path().filename() == ns + ".json.log") log = entry.path();
    }
    ASSERT_TRUE(log) << "no journal for " << ns;
    const fs::path journal = log->parent_path() / (ns + ".json");
    zu_json::Value stored = zu_json::Value::object();
    stored["m"] = zu_json::Value::object();
    if (fs::exists(journal)) {
      auto read = zu_json::parse(file_text(journal));
      ASSERT_TRUE(read);
      stored = std::move(*read);
    }
    std::istringstream changes(file_text(*log));
    for (std::string line; std::getline(changes, line);) {
      auto op = zu_json::parse(line);
      ASSERT_TRUE(op) << line;
      if (const auto* put = op->find("Put")) {
        stored["m"][*put->member("key").if_string()] = put->member("value");
      } else if (const auto* del = op->find("Del")) {
        stored["m"].if_object()->erase(*del->member("key").if_string());
      }
    }
    change(stored["m"]);
    write_text(journal, zu_json::to_compact(stored));
    write_text(*log, "");
    fs::remove_all(tmp_ / "host-io");
    start_host();
  }
};

TEST_F(ZuIamSecretCommand, InitOnceThenOnOtherDevices) {
  Finished first = ok("a", {"init", "--ns", "v"});
  const std::string a = device_id("a");
  EXPECT_EQ(first.out, "vault created; this device (" + a + ") is enrolled as owner.\n");
  EXPECT_EQ(first.err, notice("a"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "a" / "iam" / "secrets-device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Finished again = ok("a", {"init", "--ns", "v"});
  EXPECT_EQ(again.out, "vault already exists; this device is already enrolled.\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(ok("b", {"init", "--ns", "v"}).out,
            "a vault already exists. run `secret recover` to re-establish from this owner key, or pair this device "
            "from a trusted one.\n");
  expect_failure(secret("b", {"gen", "k", "--ns", "v"}),
                 "Error: this device is not enrolled \xE2\x80\x94 pair it and approve it from a trusted device\n");
  expect_failure(secret("b", {"gen", "k", "--ns", "empty"}), "Error: no vault yet \xE2\x80\x94 run `secret init`\n");
}

TEST_F(ZuIamSecretCommand, DefaultNamespaceIsTheDeviceId) {
  ok("a", {"init"});
  ok("a", {"gen", "k"});
  // The same device, naming its namespace explicitly, sees the secret.
  EXPECT_NE(ok("a", {"list", "--ns", device_id("a")}).out.find("k "), std::string::npos);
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

TEST_F(ZuIamSecretCommand, ListingForms) {
  ok("a", {"init", "--ns", "v"});
  EXPECT_EQ(ok("a", {"list", "--ns", "v"}).out, "(no secrets yet \xE2\x80\x94 `secret gen <name> --type token`)\n");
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

TEST_F(ZuIamSecretCommand, EnrolmentTokensCarryTheVaultToAnotherDevice) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "shared", "--ns", "v"}, "value\n");
  Finished issued = ok("a", {"enrol-issue", "--ns", "v"});
  ASSERT_EQ(issued.out.size(), 82u) << issued.out;
  EXPECT_EQ(issued.err,
            "one-time enrol token (valid 3600s) \xE2\x80\x94 hand it to the new device out of band, then run `zu-iam "
            "secret enrol-redeem <token>` there:\n");
  const std::string token = issued.out.substr(0, 81);

  EXPECT_EQ(ok("b", {"enrol-redeem", "-", "--ns", "v"}, token + "\r\n").out,
            "enrolled this device \xE2\x80\x94 the vault now reads the same account mesh-wide\n");
  EXPECT_EQ(ok("b", {"get", "shared", "--ns", "v"}).out, "value");
  expect_failure(secret("c", {"enrol-redeem", token, "--ns", "v"}),
                 notice("c") + "Error: enrol token not found (already used, or never issued)\n");

  // Records changed in the host's store are refused on both devices.
  const std::string b = device_id("b");
  edit_store("v", [&](zu_json::Value& m) {
    m["s.shared"]["fp"] = "0000000000000000";
    m["d." + b]["wrappedMaster"] = m["d." + device_id("a")]["wrappedMaster"];
  });
  Finished on_a = secret("a", {"get", "shared", "--ns", "v"});
  EXPECT_EQ(on_a.status, 1);
  EXPECT_EQ(on_a.err, "Error: check s.shared\n\nCaused by:\n    record signature does not verify\n");
  Finished on_b = secret("b", {"list", "--ns", "v"});
  EXPECT_EQ(on_b.status, 1);
  EXPECT_EQ(on_b.err, "Error: check s.shared\n\nCaused by:\n    record signature does not verify\n");
  Finished put_b = secret("b", {"put", "more", "--ns", "v"}, "x\n");
  EXPECT_EQ(put_b.status, 1);
  EXPECT_EQ(put_b.err, "Error: check d." + b + "\n\nCaused by:\n    record signature does not verify\n");
}

TEST_F(ZuIamSecretCommand, RecoverOnlyOnTheCreatingDevice) {
  ok("a", {"init", "--ns", "v"});
  ok("a", {"put", "k", "--ns", "v"}, "kept\n");
  EXPECT_EQ(ok("a", {"recover", "--ns", "v"}).out,
            "vault recovered; this device (" + device_id("a") + ") is the owner and re-enrolled.\n");
  Finished other = secret("b", {"recover", "--ns", "v"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("Error: this device (" + device_id("b") + ") did not create this vault (its creator is " +
                           device_id("a") + ")"),
            std::string::npos)
      << other.err;
  EXPECT_EQ(ok("a", {"get", "k", "--ns", "v"}).out, "kept");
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

}  // namespace
