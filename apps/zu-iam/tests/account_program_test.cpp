// `zu-iam account` as a whole process: two data directories as two devices
// of one account, against a real vault KV host on the LocalBroker program.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "broker_fixture.hpp"
#include "zu/child_process.hpp"
#include "fake_browser.hpp"
#include "oidc_provider.hpp"
#include "zu_iam/account/records.hpp"
#include "zu_iam/authkv/authkv.hpp"
#include "zu_json/json.hpp"

namespace {

using namespace zu_iam_testing;

constexpr std::string_view kDash = "\xE2\x80\x94";

class ZuIamAccountCommand : public BrokerTest {
 protected:
  Finished account(const std::string& device, std::vector<std::string> args, std::optional<std::string> input = {}) {
    return through_broker(device, "account", std::move(args), std::move(input));
  }
  Finished ok(const std::string& device, std::vector<std::string> args, std::optional<std::string> input = {}) {
    Finished r = account(device, std::move(args), std::move(input));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // The devices report as JSON, its records by device id.
  zu_json::Value report(const std::string& device) {
    Finished r = ok(device, {"devices", "--json"});
    auto value = zu_json::parse(r.out);
    EXPECT_TRUE(value) << r.out;
    return value ? *value : zu_json::Value();
  }
  static std::string device_hex(const zu_json::Value& record) {
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (const auto& b : *record.member("device").if_array()) {
      const auto v = *b.if_unsigned();
      out += kHex[v >> 4];
      out += kHex[v & 15];
    }
    return out;
  }
  static const zu_json::Value& record_of(const zu_json::Value& report, const std::string& device) {
    for (const auto& r : *report.member("devices").if_array()) {
      if (device_hex(r) == device) return r;
    }
    static const zu_json::Value none;
    return none;
  }
  std::string notice(const std::string& device) const {
    return "(generated this device's vault key in " + (tmp_ / device / "iam" / "secrets-device.json").string() + ")\n";
  }
  // The refusal to enrol a revoked device again, one line.
  static std::string revoked_refusal(const std::string& device, const std::string& revoked_at) {
    return "device " + device + " was revoked at " + revoked_at +
           "; refusing to silently re-enroll it. The directed revocation of its old cap stands; if you really "
           "trust this device again, re-enroll it explicitly (CLI: --re-enroll).\n";
  }
  // What `join` says of it: the voucher is spent and the device is in the
  // vault, so the command to run next needs no voucher.
  static std::string revoked_join_refusal(const std::string& refusal) {
    return "Error: the voucher was redeemed and this device is in the account vault again, but its account record "
           "is revoked; `join` has no --re-enroll: run `zu-iam account enroll-local --re-enroll` here (no voucher "
           "needed) to enrol it again\n\nCaused by:\n    " +
           refusal;
  }
  std::string voucher_from(const std::string& device) {
    Finished v = ok(device, {"voucher", "--ttl", "60"});
    EXPECT_EQ(v.err, "one-time account voucher (valid 60s, burned on first redemption) " + std::string(kDash) +
                         " carry it to the new device and run `zu-iam account join <voucher>` there:\n");
    EXPECT_EQ(v.out.size(), 82u) << v.out;
    return v.out.substr(0, v.out.size() - 1);
  }
};

// The longest --ttl gives a voucher that lasts, not one that wrapped into
// the past.
TEST_F(ZuIamAccountCommand, AVoucherOfTheLongestTtlCanBeRedeemed) {
  ok("a", {"create"});
  Finished v = ok("a", {"voucher", "--ttl", "18446744073709551615"});
  ASSERT_EQ(v.out.size(), 82u) << v.out;
  ok("b", {"join", v.out.substr(0, v.out.size() - 1)});
}

TEST_F(ZuIamAccountCommand, TwoDevicesEnrolListRevokeAndReEnrol) {
  const std::string a = node_id("a"), b = node_id("b");
  Finished created = ok("a", {"create", "--name", "ops"});
  ASSERT_EQ(created.out.rfind("account created: ", 0), 0u) << created.out;
  const std::string key = created.out.substr(17, 64);
  EXPECT_EQ(created.out,
            "account created: " + key + "\n  name        : ops\n  custody     : vault ns 'iam:account' secret "
            "'account-root' (owner-recoverable; the key never runs a node)\n  this device : " + a + " (linux-" +
                a.substr(0, 8) + ") enrolled " + std::string(kDash) +
                " account key added to the accepted roots, device cap held in the wallet as 'account'\nnext device: "
                "run `zu-iam account voucher` here, then `zu-iam account join <voucher>` there.\n");
  EXPECT_EQ(created.err, notice("a"));
  // One namespace, one account: a second create writes nothing.
  Finished again = account("a", {"create"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("Error: an account already exists in this namespace (root " + key + ").", 0), 0u)
      << again.err;

  // The second device joins with a voucher piped in, spaces and all.
  Finished joined = ok("b", {"join", "-"}, "  " + voucher_from("a") + "  \n");
  EXPECT_EQ(joined.out, "joined account " + key + ": this device " + b + " (linux-" + b.substr(0, 8) +
                            ") is enrolled " + std::string(kDash) +
                            " account key in the accepted roots, device cap in the wallet as 'account', device "
                            "record written\n");

  // Both list both; the two enrolments of one second got distinct nonces.
  const zu_json::Value listed = report("b");
  ASSERT_EQ(listed.member("devices").size(), 2u);
  EXPECT_EQ(listed.member("account"), zu_json::Value(key));
  EXPECT_EQ(listed.member("name"), zu_json::Value("ops"));
  EXPECT_EQ(listed.member("trusted_root_here"), zu_json::Value(true));
  EXPECT_TRUE(listed.member("email").is_null());
  const zu_json::Value& ra = record_of(listed, a);
  const zu_json::Value& rb = record_of(listed, b);
  EXPECT_EQ(rb.member("vault_device"), zu_json::Value(vault_id("b")));
  EXPECT_NE(ra.member("cap_nonce"), rb.member("cap_nonce"));
  const std::string text = ok("a", {"devices"}).out;
  EXPECT_EQ(text.rfind("account " + key + "  name=ops  [account key IS in this device's accepted roots]\n", 0), 0u)
      << text;
  EXPECT_NE(text.find(a + "  linux-" + a.substr(0, 8) + "   linux    enrolled_at="), std::string::npos) << text;
  EXPECT_NE(text.find(" enrolled  (this device)\n"), std::string::npos) << text;

  // a refuses to revoke itself, then revokes b.
  Finished self = account("a", {"revoke", a});
  EXPECT_EQ(self.status, 1);
  EXPECT_EQ(self.err.rfind("Error: refusing to revoke the device you are running on", 0), 0u);
  Finished revoked = ok("a", {"revoke", b});
  const std::string nonce = std::to_string(*rb.member("cap_nonce").if_unsigned());
  const std::string first_line = revoked.out.substr(0, revoked.out.find('\n') + 1);
  EXPECT_EQ(first_line.rfind("revoked device " + b + " (linux-" + b.substr(0, 8) +
                                 "): directed revocation of its cap (issuer=account, nonce=" + nonce +
                                 ") recorded + device record tombstoned at ",
                             0),
            0u)
      << revoked.out;
  EXPECT_NE(revoked.out.find("\nvault enrollment '" + vault_id("b") + "' removed " + std::string(kDash) +
                             " the device can no longer read the account root secret\nexpiry backstop: the revoked "
                             "cap dies on its own at " +
                             std::to_string(*rb.member("cap_expires").if_unsigned())),
            std::string::npos)
      << revoked.out;
  // Revoking again repeats the first revocation.
  EXPECT_EQ(ok("a", {"revoke", b}).out.substr(0, first_line.size()), first_line);
  const std::string revoked_at = first_line.substr(first_line.rfind(' ') + 1, first_line.size() - first_line.rfind(' ') - 2);
  EXPECT_NE(ok("a", {"devices"}).out.find(" REVOKED at " + revoked_at + "\n"), std::string::npos);

  // b has lost the vault; a new voucher gives it back, but the revoked
  // record is not silently rebuilt.
  Finished locked_out = account("b", {"enroll-local"});
  EXPECT_EQ(locked_out.status, 1);
  EXPECT_EQ(locked_out.err.rfind("Error: opening the account root secret (only a device enrolled in the account vault "
                                 "can)\n",
                                 0),
            0u)
      << locked_out.err;
  const std::string refusal = revoked_refusal(b, revoked_at);
  // `join` has no --re-enroll: it names the command that has one.
  expect_failure(account("b", {"join", voucher_from("a")}), revoked_join_refusal(refusal));
  EXPECT_EQ(account("b", {"join", "--re-enroll", voucher_from("a")}).status, 2);
  expect_failure(account("b", {"enroll-local"}), "Error: " + refusal);
  EXPECT_EQ(ok("b", {"enroll-local", "--re-enroll", "--name", "laptop"}).out,
            "enrolled this device " + b + " (laptop) into account " + key + " " + std::string(kDash) +
                " roots + wallet + index updated (idempotent)\n");
  const zu_json::Value back = report("a");
  const zu_json::Value& rb2 = record_of(back, b);
  EXPECT_TRUE(rb2.member("revoked").is_null());
  EXPECT_EQ(rb2.member("name"), zu_json::Value("laptop"));
  EXPECT_NE(rb2.member("cap_nonce"), rb.member("cap_nonce"));
}

// Output that nobody reads (`... | true`) does not cut a revocation short:
// the device also loses the vault, as when the output is read.
TEST_F(ZuIamAccountCommand, RevokeFinishesWhenItsOutputIsNotRead) {
  const std::string x = node_id("x");
  ok("x", {"create"});
  ok("y", {"join", voucher_from("x")});
  zu::ChildSpec spec({program().string(), "--data-dir", (tmp_ / "y").string(), "--node", base_, "account", "revoke", x});
  for (const auto& [name, value] : broker_env()) spec.env.push_back({name, value});
  spec.in = zu::ChildStream::null();
  spec.out = zu::ChildStream::pipe();
  spec.err = zu::ChildStream::to_file(tmp_ / "revoke-err");
  auto child = zu::Child::start(spec);
  ASSERT_TRUE(child) << child.error().message();
  // Closed long before the program has revoked anything and writes.
  child->out().reset();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 1) << file_text(tmp_ / "revoke-err");
  EXPECT_NE(file_text(tmp_ / "revoke-err").find("Error: writing to standard output\n\nCaused by:\n    Broken pipe"),
            std::string::npos)
      << file_text(tmp_ / "revoke-err");
  Finished locked_out = account("x", {"enroll-local"});
  EXPECT_EQ(locked_out.err.rfind("Error: opening the account root secret (only a device enrolled in the account vault "
                                 "can)\n",
                                 0),
            0u)
      << locked_out.err;
}

// Revoking a device re-keys the account's vault: the remaining devices keep
// everything, including what the revoked one wrote (the account root), and
// nothing written afterwards opens with the master it held.
TEST_F(ZuIamAccountCommand, RevokeReKeysTheVaultAndLocksNobodyOut) {
  const std::string x = node_id("x");
  ok("x", {"create"});
  ASSERT_EQ(secret("x", {"put", "db-pass", "--ns", "iam:account"}, "before\n").status, 0);
  ok("y", {"join", voucher_from("x")});
  // x keeps its vault record, and with it its wrapped master.
  zu_json::Value saved;
  edit_store("iam:account", [&](zu_json::Value& m) { saved = m["d." + vault_id("x")]; });
  ASSERT_TRUE(saved.is_object());

  Finished revoked = ok("y", {"revoke", x});
  EXPECT_NE(revoked.out.find("vault enrollment '" + vault_id("x") + "' removed"), std::string::npos) << revoked.out;
  EXPECT_NE(revoked.err.find("vault re-keyed: 2 secret(s) sealed under a new master, 0 other device(s) given it, "
                             "0 unused voucher(s) withdrawn\n"),
            std::string::npos)
      << revoked.err;

  // y reads the account root and the secret, and can still invite: z joins
  // and reads both.
  const auto reads_both = [&](const std::string& device) {
    Finished root = secret(device, {"get", "account-root", "--ns", "iam:account"});
    EXPECT_EQ(root.status, 0) << device << ": " << root.err;
    EXPECT_EQ(root.out.size(), 32u) << device;
    Finished pass = secret(device, {"get", "db-pass", "--ns", "iam:account"});
    EXPECT_EQ(pass.status, 0) << device << ": " << pass.err;
    EXPECT_EQ(pass.out, "before") << device;
  };
  reads_both("y");
  ok("z", {"join", voucher_from("y")});
  reads_both("z");
  EXPECT_EQ(secret("z", {"list", "--ns", "iam:account"}).err, "");

  // After the revocation x is refused a put, and its saved record played
  // back holds a master the vault no longer uses: refused before it opens
  // anything.
  ASSERT_EQ(secret("y", {"put", "fresh2", "--ns", "iam:account"}, "after\n").status, 0);
  expect_failure(secret("x", {"put", "mine", "--ns", "iam:account"}, "x\n"),
                 "Error: this device is not enrolled " + std::string(kDash) +
                     " pair it and approve it from a trusted device\n");
  edit_store("iam:account", [&](zu_json::Value& m) { m["d." + vault_id("x")] = saved; });
  for (const char* name : {"fresh2", "account-root"}) {
    Finished stolen = secret("x", {"get", name, "--ns", "iam:account"});
    EXPECT_EQ(stolen.status, 1) << name;
    EXPECT_EQ(stolen.out, "") << name;
    EXPECT_EQ(stolen.err.rfind("Error: check d." + vault_id("x") +
                                   "\n\nCaused by:\n    this device's record holds master ",
                               0),
              0u)
        << name << ": " << stolen.err;
  }
}

// A writer of the store hides the device's vault record while the device is
// revoked and puts it back afterwards: nothing was re-keyed, so the device
// still opens the account root, and the revoke must not say it no longer can.
// Run again once the record is back, the revoke removes it.
TEST_F(ZuIamAccountCommand, AVaultRecordHiddenDuringTheRevokeIsNotReportedRemoved) {
  const std::string x = node_id("x");
  ok("y", {"create"});
  ok("x", {"join", voucher_from("y")});
  const std::string key = "d." + vault_id("x");
  zu_json::Value saved;
  edit_store("iam:account", [&](zu_json::Value& m) {
    saved = m[key];
    m.if_object()->erase(key);
  });
  ASSERT_TRUE(saved.is_object());

  Finished revoked = ok("y", {"revoke", x});
  EXPECT_EQ(revoked.out.find("removed"), std::string::npos) << revoked.out;
  EXPECT_NE(revoked.err.find("warning: vault enrollment not removed: the account vault holds no record of device '" +
                             vault_id("x") + "'"),
            std::string::npos)
      << revoked.err;
  edit_store("iam:account", [&](zu_json::Value& m) { m[key] = saved; });
  EXPECT_EQ(secret("x", {"get", "account-root", "--ns", "iam:account"}).status, 0);

  Finished again = ok("y", {"revoke", x});
  EXPECT_NE(again.out.find("vault enrollment '" + vault_id("x") + "' removed"), std::string::npos) << again.out;
  EXPECT_EQ(secret("x", {"get", "account-root", "--ns", "iam:account"}).status, 1);
}

// A host that answers without the account's metadata, its root custodied in
// the vault all the same: `create` wrote a new root over it and published
// that key, and the devices enrolled with the account's key were no longer
// in it. The custodied root is the account's: its metadata is written again.
TEST_F(ZuIamAccountCommand, CreateOverAnAccountWhoseMetadataIsHiddenKeepsItsKey) {
  const std::string b = node_id("b");
  const std::string key = ok("a", {"create", "--name", "ops"}).out.substr(17, 64);
  ok("b", {"join", voucher_from("a")});
  edit_store("iam:account", [](zu_json::Value& m) { m.if_object()->erase("account.meta"); });

  Finished again = ok("a", {"create", "--name", "ops"});
  EXPECT_EQ(again.out.rfind("account created: " + key + "\n", 0), 0u) << again.out;
  EXPECT_FALSE(record_of(report("a"), b).is_null());
  EXPECT_EQ(ok("b", {"voucher", "--ttl", "60"}).status, 0);
}

// The creator, revoked by another device, is not told that the revoker made
// the vault and sent there to recover it: the master it derives was
// replaced, and a token from an enrolled device is its way back.
TEST_F(ZuIamAccountCommand, RecoverAfterARevokeStillKnowsTheCreator) {
  ok("x", {"create"});
  ok("y", {"join", voucher_from("x")});
  ok("y", {"revoke", node_id("x")});
  Finished creator = secret("x", {"recover", "--ns", "iam:account"});
  EXPECT_EQ(creator.status, 1);
  EXPECT_EQ(creator.err.rfind("Error: the vault's master was replaced when a device was revoked", 0), 0u)
      << creator.err;
  Finished revoker = secret("y", {"recover", "--ns", "iam:account"});
  EXPECT_EQ(revoker.status, 1);
  EXPECT_EQ(revoker.err.rfind("Error: this device (" + vault_id("y") + ") did not create this vault (its creator is " +
                                  vault_id("x") + ")",
                              0),
            0u)
      << revoker.err;
}

// A host that serves one device's genuine records under another device's
// keys gets neither the wrong device revoked nor a revocation left out.
TEST_F(ZuIamAccountCommand, RevokeActsOnlyOnTheNamedDevicesOwnRecords) {
  const std::string b = node_id("b"), c = node_id("c");
  ok("a", {"create"});
  ok("b", {"join", voucher_from("a")});
  ok("c", {"join", voucher_from("a")});
  const auto nonce_of = [&](const std::string& device) {
    return record_of(report("a"), device).member("cap_nonce");
  };
  const zu_json::Value nonce_b = nonce_of(b), nonce_c = nonce_of(c);

  // b's record under c's key: revoking c must not revoke b.
  zu_json::Value saved_c;
  edit_store("iam:account", [&](zu_json::Value& m) {
    saved_c = m["account.dev." + c];
    m["account.dev." + c] = m["account.dev." + b];
  });
  Finished refused = account("a", {"revoke", c});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("Error: device record failed verification; refusing to act on it", 0), 0u)
      << refused.err;
  EXPECT_NE(refused.err.find("device record names a different device"), std::string::npos) << refused.err;
  edit_store("iam:account", [&](zu_json::Value& m) { m["account.dev." + c] = saved_c; });
  EXPECT_TRUE(record_of(report("a"), b).member("revoked").is_null());

  // Both revoked; then c's revocation served as b's. Revoking b again
  // writes b's own revocation back instead of reporting c's.
  ok("a", {"revoke", b});
  ok("a", {"revoke", c});
  edit_store("iam:account", [&](zu_json::Value& m) { m["account.rev." + b] = m["account.rev." + c]; });
  Finished again = ok("a", {"revoke", b});
  const std::string said = "nonce=" + zu_json::to_compact(nonce_b) + ")";
  EXPECT_NE(again.out.find(said), std::string::npos) << again.out;
  zu_json::Value stored;
  edit_store("iam:account", [&](zu_json::Value& m) { stored = m["account.rev." + b]; });
  auto revocation = zu_iam::account::SignedRevocation::from_value(stored);
  ASSERT_TRUE(revocation) << zu_json::to_compact(stored);
  EXPECT_EQ(zu_json::Value(revocation->body.nonce), nonce_b);
  EXPECT_NE(nonce_b, nonce_c);
}

// The host, or any writer of the namespace, puts a revoked device's older
// record back: the stored revocation still decides.
TEST_F(ZuIamAccountCommand, RecordPutBackAfterTheRevokeStaysRevoked) {
  const std::string b = node_id("b");
  ok("a", {"create"});
  ok("b", {"join", voucher_from("a")});
  zu_json::Value old_b, revocation;
  edit_store("iam:account", [&](zu_json::Value& m) { old_b = m["account.dev." + b]; });
  ok("a", {"revoke", b});
  edit_store("iam:account", [&](zu_json::Value& m) {
    m["account.dev." + b] = old_b;
    revocation = m["account.rev." + b];
  });

  Finished listed = ok("a", {"devices"});
  EXPECT_EQ(listed.out.find(b), std::string::npos) << listed.out;
  EXPECT_NE(listed.err.find("warning: 1 record(s) in the store failed verification against the account key and were "
                            "rejected from the index\n"),
            std::string::npos)
      << listed.err;
  EXPECT_TRUE(record_of(report("a"), b).is_null());

  // Back in the vault, b is refused as before, not silently re-enrolled
  // under its revoked capability.
  const std::string refusal =
      revoked_refusal(b, std::to_string(*revocation.member("revoked_at").if_unsigned()));
  expect_failure(account("b", {"join", voucher_from("a")}), revoked_join_refusal(refusal));
  ok("b", {"enroll-local", "--re-enroll"});
  const zu_json::Value listing = report("a");
  const zu_json::Value& back = record_of(listing, b);
  EXPECT_TRUE(back.member("revoked").is_null());
  EXPECT_NE(back.member("cap_nonce"), old_b.member("cap_nonce"));
}

TEST_F(ZuIamAccountCommand, DevicesFallBackToTheMirror) {
  Finished created = ok("a", {"create"});
  const std::string key = created.out.substr(17, 64);
  const std::string listed = ok("a", {"devices"}).out;
  EXPECT_EQ(listed.rfind("account " + key + "  name=-  [account key IS in this device's accepted roots]\n", 0), 0u);

  auto offline = [&](const std::string& device) {
    std::vector<std::string> args = {"--data-dir", (tmp_ / device).string(), "--node", "http://127.0.0.1:1",
                                     "account", "devices"};
    return Process(args, std::nullopt, broker_env()).wait();
  };
  Finished from_mirror = offline("a");
  EXPECT_EQ(from_mirror.status, 0) << from_mirror.err;
  EXPECT_EQ(from_mirror.out, listed);
  EXPECT_EQ(from_mirror.err.rfind("warning: the mesh index is unreachable (no zu-kv host serves namespace iam:account",
                                  0),
            0u)
      << from_mirror.err;
  EXPECT_NE(from_mirror.err.find("; showing the local mirror (updated_at="), std::string::npos);

  Finished never = offline("c");
  EXPECT_EQ(never.status, 1);
  EXPECT_NE(never.err.find("Error: reading the account index (and no local mirror exists)\n"), std::string::npos)
      << never.err;
  expect_failure(account("c", {"voucher"}),
                 "Error: opening the account root secret (only a device enrolled in the account vault "
                               "can)\n\nCaused by:\n    this device is not enrolled in the vault " +
                     std::string(kDash) + " run pairing and approve it from a trusted device\n");
}

// Metadata that was read but is forged or broken is not reported as an
// unreachable index: the warning says the record is not usable.
TEST_F(ZuIamAccountCommand, ABadMetadataRecordIsNotCalledUnreachable) {
  ok("a", {"create"});
  const std::string listed = ok("a", {"devices"}).out;
  edit_store("iam:account", [&](zu_json::Value& m) { m["account.meta"] = "not a record"; });
  Finished r = account("a", {"devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listed);
  EXPECT_EQ(r.err.rfind("warning: the account metadata in the mesh index is not usable (account metadata record is "
                        "malformed: ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("; showing the local mirror (updated_at="), std::string::npos) << r.err;
}

// The mirror's names are shown as they were stored: control characters in
// them reach the screen as escapes, not as terminal sequences.
TEST_F(ZuIamAccountCommand, DevicesShowControlCharactersInNamesAsEscapes) {
  zu_iam::account::DeviceIndexMirror mirror;
  // Blanks around the key (C1 NEL and CR among them) still read as the key.
  mirror.account = "\xC2\x85" + std::string(64, 'a') + "\r";
  mirror.name = "acct\x1b]0;owned\x07";
  zu_iam::account::SignedDeviceRecord record;
  record.body.name = "dev\x1b[2J";
  record.body.platform = "os\xC2\x9B" "1m";
  mirror.records.push_back(record);
  ASSERT_TRUE(mirror.save(tmp_ / "m" / "iam"));
  std::vector<std::string> args = {"--data-dir", (tmp_ / "m").string(), "--node", "http://127.0.0.1:1", "account",
                                   "devices"};
  Finished r = Process(args, std::nullopt, broker_env()).wait();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find_first_of("\x1b\x07\r"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\xC2\x85"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("account \\u{85}" + std::string(64, 'a') + "\\u{d}  name=", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  name=acct\\u{1b}]0;owned\\u{7}  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  dev\\u{1b}[2J     os\\u{9b}1m enrolled_at=0 "), std::string::npos) << r.out;
}

// The names given to create, enroll-local and join come back in their
// reports as `account devices` shows them: control characters as escapes,
// never as commands to the terminal.
TEST_F(ZuIamAccountCommand, ReportsShowControlCharactersInNamesAsEscapes) {
  const std::string name = "x\x1b]0;t\x07";
  const std::string shown = "x\\u{1b}]0;t\\u{7}";
  Finished created = ok("a", {"create", "--name", name, "--device-name", name + "a"});
  EXPECT_NE(created.out.find("\n  name        : " + shown + "\n"), std::string::npos) << created.out;
  EXPECT_NE(created.out.find(" (" + shown + "a) enrolled "), std::string::npos) << created.out;
  Finished enrolled = ok("a", {"enroll-local", "--name", name + "b"});
  EXPECT_NE(enrolled.out.find(" (" + shown + "b) into account "), std::string::npos) << enrolled.out;
  Finished joined = ok("b", {"join", voucher_from("a"), "--name", name + "c"});
  EXPECT_NE(joined.out.find(" (" + shown + "c) is enrolled "), std::string::npos) << joined.out;
  for (const Finished* r : {&created, &enrolled, &joined}) {
    EXPECT_EQ(r->out.find_first_of("\x1b\x07"), std::string::npos) << r->out;
  }
}

// Roots that could not be read (roots.json that fails to load, or a node
// roots file that cannot be read while roots.json lacks the key) still
// count as not holding the account key, but a warning says why "NOT in"
// may be wrong; texts of the file quoted in it show their control
// characters as escapes.
TEST_F(ZuIamAccountCommand, DevicesTellWhenTheRootsCannotBeRead) {
  const std::string key(64, 'a');
  const std::string listing = "{\"roots\": {\"" + key + "\": {\"key\": \"" + key + "\"}}}";
  // This device is not in the index: it joins.
  const std::string not_in = "[account key NOT in this device's roots " + std::string(kDash) +
                             " run `zu-iam account join <voucher>` with a voucher from an enrolled device]";
  struct Case {
    const char* name;
    std::optional<std::string> roots_json;
    bool plain_is_folder;
    std::string marker;
    zu_json::Value trusted;
    std::string warning;
    std::string quoted = "";  // a text of the file, as the warning shows it
  };
  const std::vector<Case> cases = {
      {"readable, key absent", std::nullopt, false, not_in, zu_json::Value(false), ""},
      {"readable, key present", listing, false, "[account key IS in this device's accepted roots]",
       zu_json::Value(true), ""},
      {"roots.json not JSON", "not json", false, not_in, zu_json::Value(false),
       "warning: could not tell whether the account key is in this device's accepted roots: opening roots: node "
       "error: "},
      {"roots.json key with control characters", R"({"roots": {"x": {"key": "k\r\u001b]0;owned\u0007"}}})", false,
       not_in, zu_json::Value(false),
       "warning: could not tell whether the account key is in this device's accepted roots: opening roots: node "
       "error: parsing ",
       ": principal 'k\\u{d}\\u{1b}]0;owned\\u{7}' is not valid hex at line 1 column "},
      {"node file unreadable, key absent", std::nullopt, true, not_in, zu_json::Value(false),
       "warning: could not tell whether the account key is in this device's accepted roots: the node's roots file "},
      {"node file unreadable, key present", listing, true, "[account key IS in this device's accepted roots]",
       zu_json::Value(true), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_ / ("d" + std::to_string(n++));
    zu_iam::account::DeviceIndexMirror mirror;
    mirror.account = key;
    ASSERT_TRUE(mirror.save(dir / "iam"));
    if (c.roots_json) write_text(dir / "iam" / "roots.json", *c.roots_json);
    if (c.plain_is_folder) fs::create_directories(dir / "roots");
    auto offline = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = {"--data-dir", dir.string(), "--node", "http://127.0.0.1:1", "account",
                                       "devices"};
      args.insert(args.end(), extra.begin(), extra.end());
      return Process(args, std::nullopt, broker_env()).wait();
    };
    Finished text = offline({});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("account " + key + "  name=-  " + c.marker + "\n", 0), 0u) << text.out;
    Finished json = offline({"--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto report = zu_json::parse(json.out);
    ASSERT_TRUE(report) << json.out;
    EXPECT_EQ(report->member("trusted_root_here"), c.trusted) << json.out;
    for (const Finished* r : {&text, &json}) {
      const bool warned = r->err.find("\nwarning: could not tell") != std::string::npos;
      EXPECT_EQ(warned, !c.warning.empty()) << r->err;
      if (!c.warning.empty()) {
        EXPECT_NE(r->err.find("\n" + c.warning), std::string::npos) << r->err;
      }
      EXPECT_NE(r->err.find(c.quoted), std::string::npos) << r->err;
      EXPECT_EQ(r->err.find_first_of("\x1b\x07\r"), std::string::npos) << r->err;
    }
  }
}

// The listing's hint for a device whose roots lack the account key names a
// command that works there: enrolling again where the device is in the
// index, joining with a voucher where it is not.
TEST_F(ZuIamAccountCommand, TheRootsHintNamesACommandThatWorksHere) {
  const std::string key = ok("a", {"create"}).out.substr(17, 64);
  // The command between back quotes in the header line, run on `device`.
  const auto follow = [&](const std::string& device) {
    const std::string header = ok(device, {"devices"}).out;
    const std::size_t open = header.find("`zu-iam account ");
    const std::size_t close = header.find('`', open + 1);
    if (open == std::string::npos || close == std::string::npos || header.find('\n') < close) {
      ADD_FAILURE() << "no command in " << header;
      return;
    }
    std::istringstream words(header.substr(open + 16, close - open - 16));
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word == "<voucher>" ? voucher_from("a") : word);
    Finished r = account(device, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ok(device, {"devices"}).out.find("[account key IS in this device's accepted roots]"), std::string::npos);
  };
  // Outside the account.
  follow("c");
  // In the index, with the key gone from its roots.
  ASSERT_EQ(through_broker("a", "root", {"rm", key}, std::nullopt).status, 0);
  follow("a");
}

// A joining device names itself, and any enrolled device can open the
// account key and sign its own record as it likes: revoking it elsewhere
// shows the texts of that record with their control characters as escapes.
TEST_F(ZuIamAccountCommand, RevokeShowsControlCharactersOfTheDeviceRecordAsEscapes) {
  const std::string b = node_id("b");
  ok("a", {"create"});
  ok("b", {"join", voucher_from("a"), "--name", "b\x1b]0;owned\x07\xC2\x9B"});
  Finished root = secret("b", {"get", "account-root", "--ns", "iam:account"});
  ASSERT_EQ(root.out.size(), 32u) << root.err;
  const auto account = zu_identity::Identity::from_secret_bytes(
      std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(root.out.data()), 32));
  edit_store("iam:account", [&](zu_json::Value& m) {
    zu_json::Value& stored = m["account.dev." + b];
    auto record = zu_iam::account::SignedDeviceRecord::from_value(stored);
    ASSERT_TRUE(record);
    record->body.vault_device = "v\x1b[2J";
    auto resigned = zu_iam::account::SignedDeviceRecord::sign(account, record->body);
    ASSERT_TRUE(resigned);
    stored = resigned->to_value();
  });

  Finished revoked = ok("a", {"revoke", b});
  EXPECT_EQ(revoked.out.find_first_of("\x1b\x07"), std::string::npos) << revoked.out;
  EXPECT_EQ(revoked.out.find("\xC2\x9B"), std::string::npos) << revoked.out;
  EXPECT_EQ(revoked.out.rfind("revoked device " + b + " (b\\u{1b}]0;owned\\u{7}\\u{9b}): directed revocation", 0),
            0u)
      << revoked.out;
  // The vault holds no such device: nothing was removed, and the warning
  // names it with its escapes.
  EXPECT_EQ(revoked.err.find_first_of("\x1b\x07"), std::string::npos) << revoked.err;
  EXPECT_NE(revoked.err.find("warning: vault enrollment not removed: the account vault holds no record of device "
                             "'v\\u{1b}[2J' to remove"),
            std::string::npos)
      << revoked.err;
}

// Records planted in the vault by any writer of the namespace are named in
// the re-key's warnings, their control characters as escapes.
TEST_F(ZuIamAccountCommand, RevokeWarnsOfPlantedVaultRecordsWithEscapes) {
  const std::string b = node_id("b");
  ok("a", {"create"});
  ok("b", {"join", voucher_from("a")});
  edit_store("iam:account", [&](zu_json::Value& m) {
    zu_json::Value device = zu_json::Value::object();
    device["id"] = "v\x1b]0;x\x07";
    m["d.v\x1b]0;x\x07"] = device;
    zu_json::Value secret = zu_json::Value::object();
    secret["name"] = "s\x1b[2J";
    secret["writer"] = "w\x1b[5m";
    m["s.s\x1b[2J"] = secret;
  });

  Finished revoked = ok("a", {"revoke", b});
  EXPECT_EQ(revoked.err.find_first_of("\x1b\x07"), std::string::npos) << revoked.err;
  EXPECT_NE(revoked.err.find("warning: vault device 'v\\u{1b}]0;x\\u{7}' was removed as well: "), std::string::npos)
      << revoked.err;
  EXPECT_NE(revoked.err.find("warning: secret 's\\u{1b}[2J' was not sealed under the new master: check "
                             "s.s\\u{1b}[2J: check d.w\\u{1b}[5m: the record's writer w\\u{1b}[5m is not an "
                             "enrolled device\n"),
            std::string::npos)
      << revoked.err;
}

// A writer named past the host's key bound can never be read: a secret
// record naming one is left out of the re-key, not a stop for every revoke.
TEST_F(ZuIamAccountCommand, RevokeLeavesOutASecretWhoseWriterTheHostCannotLookUp) {
  const std::string b = node_id("b");
  ok("a", {"create"});
  ok("b", {"join", voucher_from("a")});
  edit_store("iam:account", [&](zu_json::Value& m) {
    zu_json::Value secret = zu_json::Value::object();
    secret["name"] = "planted";
    secret["writer"] = std::string(5000, 'w');
    m["s.planted"] = secret;
  });

  Finished revoked = ok("a", {"revoke", b});
  EXPECT_NE(revoked.err.find("warning: secret 'planted' was not sealed under the new master: "), std::string::npos)
      << revoked.err;
}

// Any writer of the namespace may grow a member's vault record up to what
// one put carries: its re-keyed record, a little longer, must not stop
// every revoke at it for good.
TEST_F(ZuIamAccountCommand, RevokeGetsPastAVaultRecordGrownToThePutLimit) {
  const std::string b = node_id("b");
  const std::string c = node_id("c");
  ok("a", {"create"});
  ok("b", {"join", voucher_from("a")});
  ok("c", {"join", voucher_from("a")});
  std::string grown;
  edit_store("iam:account", [&](zu_json::Value& m) {
    auto device = zu_iam::account::SignedDeviceRecord::from_value(m["account.dev." + c]);
    ASSERT_TRUE(device);
    grown = "d." + device->body.vault_device;
    zu_json::Value& record = m[grown];
    ASSERT_TRUE(record.is_object());
    record["label"] = "";
    // What a put of the record takes, with room for the request around it.
    const std::size_t room = zu_iam::authkv::kMaxRequestBytes - zu_json::to_compact(record).size() - 256;
    record["label"] = std::string(room, 'x');
  });

  Finished revoked = ok("a", {"revoke", b});
  EXPECT_EQ(revoked.err.find("warning: vault enrollment not removed"), std::string::npos) << revoked.err;
  EXPECT_NE(revoked.out.find("\nvault enrollment '"), std::string::npos) << revoked.out;
  EXPECT_NE(revoked.err.find("warning: vault device '" + grown.substr(2) + "' was removed as well: its record takes "),
            std::string::npos)
      << revoked.err;
  // The vault stays whole for the devices left.
  EXPECT_EQ(secret("a", {"get", "account-root", "--ns", "iam:account"}).out.size(), 32u);
}

TEST_F(ZuIamAccountCommand, GoogleLinkShowsOnEveryTrustingDevice) {
  OidcProvider provider;
  const Env signin = browser_env(tmp_ / "browser", provider);
  const std::string a = node_id("a");
  const std::string key = ok("a", {"create"}).out.substr(17, 64);
  ok("b", {"join", voucher_from("a")});

  const std::string missing = account("a", {"link-google"}).err;
  EXPECT_EQ(missing, "Error: no valid EmailVerified attestation for the ACCOUNT key is held on this device " +
                         std::string(kDash) + " issue one with `zu-iam attest google --subject " + key +
                         "` (Google gates issuance only; the link and all verification stay offline)\n");
  Env e = broker_env();
  for (const auto& [name, value] : signin) e[name] = value;
  Finished attested =
      Process({"--data-dir", (tmp_ / "a").string(), "attest", "google", "--subject", key, "--json"}, std::nullopt, e)
          .wait();
  ASSERT_EQ(attested.status, 0) << attested.err;

  expect_failure(account("a", {"link-google", "--email", "bob@example.com"}),
                 "Error: --email does not hash to the attested claim; refusing to label the account with an "
                 "unverified address\n");
  EXPECT_EQ(ok("a", {"link-google", "--email", " ANN@example.com"}).out,
            "linked: account " + key + " now displays the Google-verified email  ANN@example.com\n");
  EXPECT_NE(ok("a", {"devices"}).out.find("\nidentity:  ANN@example.com (Google-verified)\n"), std::string::npos);
  // b did not sign in, but the attestation's provider is a device of the account.
  EXPECT_EQ(report("b").member("email"), zu_json::Value(" ANN@example.com (Google-verified)"));
  // Only while b accepts the account key: the account's records vouch for
  // its devices only where that key is trusted.
  const std::string not_trusted = " ANN@example.com (NOT verified here: attestation provider " + a.substr(0, 16) +
                                  "\xE2\x80\xA6 is not trusted by this device)";
  ASSERT_EQ(run("b", {"root", "rm", key}).status, 0);
  Finished untrusted = ok("b", {"devices"});
  EXPECT_NE(untrusted.out.find("[account key NOT in this device's roots"), std::string::npos) << untrusted.out;
  EXPECT_NE(untrusted.out.find("\nidentity: " + not_trusted + "\n"), std::string::npos) << untrusted.out;
  ASSERT_EQ(run("b", {"root", "add", key}).status, 0);
  EXPECT_EQ(report("b").member("email"), zu_json::Value(" ANN@example.com (Google-verified)"));

  // Once that device is revoked, its attestations no longer count on b,
  // also when its older record is put back.
  zu_json::Value old_a;
  edit_store("iam:account", [&](zu_json::Value& m) { old_a = m["account.dev." + a]; });
  ok("b", {"revoke", a});
  EXPECT_EQ(report("b").member("email"), zu_json::Value(not_trusted));
  edit_store("iam:account", [&](zu_json::Value& m) { m["account.dev." + a] = old_a; });
  EXPECT_EQ(report("b").member("email"), zu_json::Value(not_trusted));
}

// A link is signed by whoever holds the account key: any enrolled device. It
// shows an address as Google-verified only when its attestation is about the
// account and claims that address.
TEST_F(ZuIamAccountCommand, GoogleLinkShowsOnlyTheAddressItsAttestationClaims) {
  OidcProvider provider;
  Env e = broker_env();
  for (const auto& [name, value] : browser_env(tmp_ / "browser", provider)) e[name] = value;
  const std::string a = node_id("a");
  const std::string key = ok("a", {"create"}).out.substr(17, 64);
  ok("b", {"join", voucher_from("a")});
  auto attest = [&](const std::string& subject) {
    Finished r =
        Process({"--data-dir", (tmp_ / "a").string(), "attest", "google", "--subject", subject, "--json"}, std::nullopt,
                e)
            .wait();
    EXPECT_EQ(r.status, 0) << r.err;
    auto read = zu_json::from_text<zu_iam_core::attestation::Attestation>(r.out);
    EXPECT_TRUE(read) << r.out;
    return read ? *read : zu_iam_core::attestation::Attestation{};
  };
  const auto about_a = attest(a);  // the same address, about device a's own key
  attest(key);
  ok("a", {"link-google", "--email", "ann@example.com"});
  Finished root = secret("b", {"get", "account-root", "--ns", "iam:account"});
  ASSERT_EQ(root.out.size(), 32u) << root.err;
  const auto account = zu_identity::Identity::from_secret_bytes(
      std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(root.out.data()), 32));

  struct Case {
    const char* name;
    std::function<void(zu_iam::account::GoogleLinkBody&)> change;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"as linked", [](auto&) {}, "ann@example.com (Google-verified)"},
      {"another address", [](auto& body) { body.email = "boss@example.com"; },
       "boss@example.com (attestation EXPIRED/INVALID)"},
      {"an attestation about another key", [&](auto& body) { body.attestation = about_a; },
       "ann@example.com (attestation EXPIRED/INVALID)"},
      {"another key, no address", [&](auto& body) {
         body.attestation = about_a;
         body.email.reset();
       },
       "google link held, attestation EXPIRED/INVALID"},
  };
  zu_json::Value linked;
  edit_store("iam:account", [&](zu_json::Value& m) { linked = m["account.google"]; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit_store("iam:account", [&](zu_json::Value& m) {
      auto link = zu_iam::account::SignedGoogleLink::from_value(linked);
      ASSERT_TRUE(link);
      c.change(link->body);
      auto resigned = zu_iam::account::SignedGoogleLink::sign(account, link->body);
      ASSERT_TRUE(resigned);
      m["account.google"] = resigned->to_value();
    });
    EXPECT_EQ(report("a").member("email"), zu_json::Value(c.shown));
  }
}

// The address of a link is whatever a holder of the account key signed, and
// a device revoked from the account still holds that key: control
// characters in it reach the screen as escapes, not as terminal sequences.
TEST_F(ZuIamAccountCommand, DevicesShowControlCharactersInTheLinkedAddressAsEscapes) {
  ok("a", {"create"});
  Finished root = secret("a", {"get", "account-root", "--ns", "iam:account"});
  ASSERT_EQ(root.out.size(), 32u) << root.err;
  const auto account = zu_identity::Identity::from_secret_bytes(
      std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(root.out.data()), 32));
  zu_iam::account::GoogleLinkBody body;
  body.account = account.public_key();
  body.email = "ann\x1b]0;owned\x07@example.com\xC2\x9B" "2J";
  auto link = zu_iam::account::SignedGoogleLink::sign(account, body);
  ASSERT_TRUE(link);
  edit_store("iam:account", [&](zu_json::Value& m) { m["account.google"] = link->to_value(); });
  Finished r = ok("a", {"devices"});
  EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nidentity: ann\\u{1b}]0;owned\\u{7}@example.com\\u{9b}2J (attestation EXPIRED/INVALID)\n"),
            std::string::npos)
      << r.out;
}


}  // namespace
