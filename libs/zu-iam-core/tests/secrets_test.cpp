#include "zu_iam_core/secrets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "vault_fixture.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/crypto.hpp"
#include "zu_secrets/enc.hpp"
#include "zu_secrets/records.hpp"

namespace {

using namespace zu_iam_core_testing;

TEST_F(IamCoreVaultTest, InitOnAnEmptyNamespace) {
  EXPECT_EQ(*run(vault(alice_).init("")), true);
  // "meta", then again under the claim; the claim, the record, "meta".
  EXPECT_EQ(kv_->gets, 2);
  EXPECT_EQ(kv_->puts, 3);
  ASSERT_EQ(kv_->data.size(), 2u);
  const Value& meta = at("meta");
  const std::string master_id =
      *zu_secrets::crypto::master_id(*zu_secrets::crypto::derive_owner_master(alice_.ecdh_priv, "ns1"));
  EXPECT_EQ(zu_json::to_compact(meta), R"({"createdAt":"2024-01-01T00:00:00.000Z","masterId":")" + master_id +
                                           R"(","owner":")" + alice_.id + R"(","version":2})");
  const Value& record = at("d." + alice_.id);
  EXPECT_EQ(record.member("label"), Value("this device (owner)"));
  EXPECT_EQ(record.member("writer"), Value(alice_.id));
  EXPECT_EQ(record.member("ecdhPub"), alice_.ecdh_pub.to_value());
  // Signed in the complete form.
  EXPECT_EQ(record.member("sigVersion"), Value(2));
  EXPECT_EQ(*zu_secrets::records::check_signed_record(alice_.ecdsa_pub, record),
            zu_secrets::records::SignedForm::complete);

  const int writes = kv_->puts;
  EXPECT_EQ(*run(vault(alice_).init("x")), false);
  EXPECT_EQ(kv_->puts, writes);
}

TEST_F(IamCoreVaultTest, SecretsRoundTripAndVersions) {
  init_alice();
  Vault v = vault(alice_);
  const auto record_fp = [&] { return *at("s.db").member("fp").if_string(); };
  const int before = kv_->requests();
  auto first = run(v.put_secret("db", bytes("hunter2"), "token"));
  ASSERT_TRUE(first) << first.error().message();
  // The master and "meta", the previous record, the put, and the master again.
  EXPECT_EQ(kv_->requests() - before, 5);
  EXPECT_EQ(first->version, 1u);
  // Keyed under the master: only an enrolled device can compute or compare it.
  const auto master = *zu_secrets::crypto::derive_owner_master(alice_.ecdh_priv, "ns1");
  EXPECT_EQ(first->fp, *zu_secrets::crypto::keyed_fingerprint(master, zu::as_bytes("hunter2")));
  EXPECT_NE(first->fp, zu_secrets::crypto::fingerprint(zu::as_bytes("hunter2")));
  EXPECT_EQ(record_fp(), first->fp);
  EXPECT_FALSE(first->rotated_at);
  const Value& record = at("s.db");
  EXPECT_TRUE(record.member("rotatedAt").is_null());
  EXPECT_TRUE(record.member("public").is_null());
  EXPECT_EQ(record.member("display"), Value("token"));
  EXPECT_EQ(record.find("sealed")->size(), 2u);

  time_text_ = "2024-02-02T00:00:00.000Z";
  auto second = run(v.put_secret("db", bytes("hunter3"), "token"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, 2u);
  EXPECT_EQ(second->created_at, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(second->rotated_at, "2024-02-02T00:00:00.000Z");

  const int reads = kv_->requests();
  auto opened = run(v.open_secret("db"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(kv_->requests() - reads, 3);
  EXPECT_EQ(text(opened->plaintext), "hunter3");
  EXPECT_EQ(opened->type, "token");
  EXPECT_FALSE(opened->public_text);
}

// The record is in the vault before this device notes the version it
// used: when the note fails, the error says the secret is stored, not as
// if nothing changed.
TEST_F(IamCoreVaultTest, ASecretStoredWithoutItsVersionNotedIsCalledStored) {
  init_alice();
  Vault v = vault(alice_);
  ASSERT_TRUE(run(v.put_secret("db", bytes("hunter2"), "token")));
  versions_[alice_.id + "/ns1"]->failure = zu::Error("disk gone");
  auto second = run(v.put_secret("db", bytes("hunter3"), "token"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "version 2 of secret db is stored in the vault, but this device could not note that it used it");
  EXPECT_EQ(second.error().causes(), std::vector<std::string>{"disk gone"});

  versions_[alice_.id + "/ns1"]->failure.reset();
  auto opened = run(v.open_secret("db"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(text(opened->plaintext), "hunter3");
}

TEST_F(IamCoreVaultTest, PreviousVersionsThatCannotBeCountedRestartAtOne) {
  init_alice();
  Vault v = vault(alice_);
  for (Value bad : {Value(-3), Value("7"), Value(2.0), Value()}) {
    ASSERT_TRUE(run(v.put_secret("k", bytes("v"), "t")));
    if (bad.is_null()) {
      kv_->data["s.k"].if_object()->erase("version");
    } else {
      kv_->data["s.k"]["version"] = bad;
    }
    resign("s.k", alice_);
    EXPECT_EQ(run(v.put_secret("k", bytes("v"), "t"))->version, 1u);
  }
  kv_->data["s.k"]["public"] = "pub-text";
  resign("s.k", alice_);
  ASSERT_TRUE(run(v.put_secret("k", bytes("v"), "t")));
  EXPECT_EQ(at("s.k").member("public"), Value("pub-text"));
}

TEST_F(IamCoreVaultTest, TypeTexts) {
  init_alice();
  Vault v = vault(alice_);
  ASSERT_TRUE(run(v.put_secret("e", bytes("v"), "")));
  EXPECT_EQ(at("s.e").member("type"), Value(""));
  EXPECT_EQ(at("s.e").member("display"), Value(""));
  EXPECT_EQ(run(v.open_secret("e"))->type, "");
  kv_->data["s.e"].if_object()->erase("type");
  resign("s.e", alice_);
  EXPECT_EQ(run(v.open_secret("e"))->type, "opaque");
}

TEST_F(IamCoreVaultTest, OpeningRefusals) {
  // Missing record first, also on a device that is not enrolled.
  auto missing = run(vault(bob_).open_secret("nope"));
  EXPECT_EQ(missing.error().message(), "no secret named nope");

  init_alice();
  Vault v = vault(alice_);
  ASSERT_TRUE(run(v.put_secret("k", bytes("v"), "t")));
  EXPECT_EQ(run(vault(bob_).open_secret("k")).error().message(),
            "this device is not enrolled in the vault \xE2\x80\x94 run pairing and approve it from a trusted device");
  Value& record = kv_->data["s.k"];
  Value sealed = record.member("sealed");
  record["sealed"] = Value(5);
  resign("s.k", alice_);
  auto bad_sealed = run(v.open_secret("k"));
  EXPECT_EQ(bad_sealed.error().message(), "parse sealed secret");
  record.if_object()->erase("sealed");
  resign("s.k", alice_);
  EXPECT_EQ(run(v.open_secret("k")).error().message(), "secret record has no sealed body");
  Value tampered = sealed;
  std::string& ct = *tampered["ct"].if_string();
  ct[0] = ct[0] == 'A' ? 'B' : 'A';
  record["sealed"] = tampered;
  resign("s.k", alice_);
  auto tamper = run(v.open_secret("k"));
  EXPECT_EQ(tamper.error().message(), "open secret");
  EXPECT_EQ(tamper.error().causes(),
            (std::vector<std::string>{"decrypt secret (AES-GCM)", "AES-GCM authentication failed"}));
}

TEST_F(IamCoreVaultTest, MasterUnwrapRefusals) {
  init_alice();
  Value& record = kv_->data["d." + alice_.id];
  Value wrapped = record.member("wrappedMaster");
  record["wrappedMaster"] = "text";
  resign("d." + alice_.id, alice_);
  EXPECT_EQ(run(vault(alice_).unwrap_master()).error().message(), "parse wrappedMaster");
  record.if_object()->erase("wrappedMaster");
  resign("d." + alice_.id, alice_);
  EXPECT_EQ(run(vault(alice_).unwrap_master()).error().message(), "device record has no wrappedMaster");
  // A record copied to another device's key does not unwrap there.
  record["wrappedMaster"] = wrapped;
  kv_->data["d." + bob_.id] = record;
  kv_->data["d." + bob_.id]["id"] = bob_.id;
  resign("d." + bob_.id, bob_);
  auto foreign = run(vault(bob_).unwrap_master());
  EXPECT_EQ(foreign.error().message(), "unwrap master");
  EXPECT_EQ(foreign.error().causes(),
            (std::vector<std::string>{"unwrap master (AES-GCM)", "AES-GCM authentication failed"}));
}

// Two devices creating the vault of one namespace at the same moment: each
// used to find no "meta", write its own master and be told it created the
// vault, which was split between them. At most one creates it.
TEST_F(IamCoreVaultTest, TwoInitsAtOnceCreateOneVault) {
  kv_->yield = true;
  Vault as_alice = vault(alice_), as_bob = vault(bob_);
  std::vector<boost::asio::awaitable<Result<bool>>> tasks;
  tasks.push_back(as_alice.init(""));
  tasks.push_back(as_bob.init(""));
  auto out = run_at_once(std::move(tasks));
  kv_->yield = false;
  int created = 0;
  for (const auto& made : out) {
    if (!made) {
      EXPECT_EQ(made.error().message(), "another device is creating the vault at the same moment; try again");
    } else if (*made) {
      ++created;
    }
  }
  EXPECT_LE(created, 1);
  // Only the creator holds a record.
  std::vector<const DeviceKey*> enrolled;
  for (const DeviceKey* device : {&alice_, &bob_}) {
    if (kv_->data.count("d." + device->id)) enrolled.push_back(device);
  }
  if (created == 0) {
    EXPECT_FALSE(kv_->data.count("meta"));
  } else {
    ASSERT_EQ(enrolled.size(), 1u);
  }
  for (const auto& [key, value] : kv_->data) EXPECT_FALSE(key.starts_with("init.")) << key;
}

// A device whose creation of the vault was cut short after its own record,
// before "meta", while another device then created the vault: its record
// holds the master its own key derives, not the vault's. Its next init told
// it it was enrolled, and it sealed secrets, issued tokens and re-keyed under
// a master no other device holds. It is refused all that until it enrols.
TEST_F(IamCoreVaultTest, ARecordLeftByACreationCutShortIsNotTheVaults) {
  const std::vector<std::pair<std::string, std::function<void()>>> cuts = {
      {"meta refused",
       [&] {
         kv_->refuse_puts_of = "meta";
         EXPECT_FALSE(run(vault(alice_).init("")));
         kv_->refuse_puts_of.clear();
       }},
      {"meta lost", [&] {
         EXPECT_TRUE(*run(vault(alice_).init("")));
         kv_->data.erase("meta");
       }}};
  for (const auto& [cut, cut_short] : cuts) {
    kv_ = std::make_shared<MemoryKv>();
    pins_.clear();
    versions_.clear();
    cut_short();
    ASSERT_TRUE(kv_->data.count("d." + alice_.id)) << cut;
    ASSERT_TRUE(*run(vault(bob_).init(""))) << cut;
    ASSERT_TRUE(run(vault(bob_).put_secret("k", bytes("v"), "t"))) << cut;
    const auto before = kv_->data;

    const auto own = *zu_secrets::crypto::master_id(*zu_secrets::crypto::derive_owner_master(alice_.ecdh_priv, "ns1"));
    const auto vaults = *at("meta").member("masterId").if_string();
    const std::vector<std::string> refusal = {
        "this device's record holds master " + own + ", not master " + vaults +
        " that the vault uses, so no other device could open what it seals; enrol this device with `secret "
        "enrol-issue --ns ns1` on an enrolled device and `secret enrol-redeem <token> --ns ns1` here"};
    auto again = run(vault(alice_).init(""));
    ASSERT_FALSE(again) << cut;
    EXPECT_EQ(again.error().message(), "check d." + alice_.id) << cut;
    EXPECT_EQ(again.error().causes(), refusal) << cut;
    auto put = run(vault(alice_).put_secret("mine", bytes("x"), "t"));
    ASSERT_FALSE(put) << cut;
    EXPECT_EQ(put.error().causes(), refusal) << cut;
    EXPECT_FALSE(run(vault(alice_).open_secret("k"))) << cut;
    EXPECT_FALSE(run(vault(alice_).issue_enrol_token("", 60))) << cut;
    auto revoked = run(vault(alice_).revoke_device(bob_.id));
    ASSERT_FALSE(revoked) << cut;
    EXPECT_EQ(revoked.error().causes(), refusal) << cut;
    EXPECT_EQ(kv_->data, before) << cut;

    // Enrolled with a token of the vault's, it is one of its devices.
    enrol(alice_, bob_);
    EXPECT_EQ(*run(vault(alice_).init("")), false) << cut;
    auto opened = run(vault(alice_).open_secret("k"));
    EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), "v") << cut;
    ASSERT_TRUE(run(vault(alice_).put_secret("mine", bytes("x"), "t"))) << cut;
    EXPECT_EQ(text(run(vault(bob_).open_secret("mine"))->plaintext), "x") << cut;
  }
}

// A "meta" written before it named the master names none to check against:
// the devices of such a vault go on as they did.
TEST_F(IamCoreVaultTest, AMetaWithoutAMasterIdChecksNothing) {
  init_alice();
  kv_->data["meta"].if_object()->erase("masterId");
  ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("v"), "t")));
  enrol(bob_, alice_);
  EXPECT_EQ(*run(vault(alice_).init("")), false);
  EXPECT_EQ(*run(vault(bob_).init("")), false);
  EXPECT_EQ(text(run(vault(bob_).open_secret("k"))->plaintext), "v");
  ASSERT_TRUE(run(vault(alice_).recover_owner("")));
  EXPECT_EQ(text(run(vault(bob_).open_secret("k"))->plaintext), "v");
}

// The creating device recovering while its own re-key is cut short: "meta"
// still names the master its key derives, so recovering used to write its
// record again from that master, dropping the new one and the re-key's
// unfinished work, and the device, which had moved on to the new master, was
// shut out of the vault; the other devices held a master it had lost.
TEST_F(IamCoreVaultTest, RecoveringDoesNotUndoThisDevicesUnfinishedReKey) {
  auto carol = *DeviceKey::generate();
  cut_revoke_of_bob(carol);
  const Value cut = at("d." + alice_.id);

  auto recovered = run(vault(alice_).recover_owner(""));
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message(), "this device has not finished the re-key that revokes " + bob_.id +
                                             "; run the revoke again to finish it before recovering");
  EXPECT_EQ(at("d." + alice_.id), cut);
  for (const auto& [key, value] : kv_->data) EXPECT_FALSE(key.starts_with("rekey.")) << key;

  ASSERT_TRUE(run(vault(alice_).revoke_device(bob_.id)));
  for (const DeviceKey* device : {&alice_, &carol}) {
    auto opened = run(vault(*device).open_secret("k"));
    EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), "v") << device->id;
  }
}

// Changed: recovering on another device used to rewrite "meta" and split the
// vault; it is refused, and only the creating device recovers.
TEST_F(IamCoreVaultTest, RecoverOnlyOnTheCreatingDevice) {
  init_alice();
  ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("v"), "t")));
  ASSERT_TRUE(run(vault(alice_).recover_owner("")));
  EXPECT_EQ(text(run(vault(alice_).open_secret("k"))->plaintext), "v");

  time_text_ = "2030-01-01T00:00:00.000Z";
  const Value meta = at("meta");
  const int writes = kv_->puts;
  auto refused = run(vault(bob_).recover_owner("mine"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this device (" + bob_.id + ") did not create this vault (its creator is " + alice_.id +
                "); recovering here would make a different master and split the vault. Run `secret recover --ns "
                "ns1` on the creating device, or enrol this one with `secret enrol-issue --ns ns1` on an enrolled "
                "device and `secret enrol-redeem <token> --ns ns1` here");
  EXPECT_EQ(kv_->puts, writes);
  EXPECT_EQ(at("meta"), meta);
  EXPECT_FALSE(kv_->data.count("d." + bob_.id));
  // A "meta" without an owner names no creator: refused as well.
  kv_->data["meta"].if_object()->erase("owner");
  EXPECT_FALSE(run(vault(alice_).recover_owner("")));
  kv_->data["meta"] = meta;

  // init_owner itself still rewrites whatever is there: the split the guard prevents.
  ASSERT_TRUE(run(vault(bob_).init_owner("mine")));
  EXPECT_EQ(at("meta").member("owner"), Value(bob_.id));
  EXPECT_EQ(at("meta").member("createdAt"), Value(time_text_));
  EXPECT_EQ(at("d." + bob_.id).member("label"), Value("mine"));
  // Alice's record proves nothing of bob's master, nor does her secret open under it.
  auto lost = run(vault(bob_).open_secret("k"));
  EXPECT_EQ(lost.error().message(), "check s.k");
  EXPECT_EQ(lost.error().causes().back(), "the device record of " + alice_.id + " does not prove it held the vault's master");
  auto sealed = zu_json::from_value<zu_secrets::SealedSecret>(at("s.k").member("sealed"));
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(zu_secrets::crypto::open_secret(*run(vault(bob_).unwrap_master()), *sealed));
  // The namespace enters the derivation (each namespace is a store of its own).
  kv_ = std::make_shared<MemoryKv>();
  ASSERT_TRUE(*run(vault(alice_, "ns2").init("")));
  EXPECT_NE(at("d." + alice_.id).member("addedAt"), Value());
  EXPECT_NE(at("meta").member("masterId"),
            Value(*zu_secrets::crypto::master_id(*zu_secrets::crypto::derive_owner_master(alice_.ecdh_priv, "ns1"))));
}

// A host that answers with no "meta", or with one from before a re-key, had
// a device that used the vault write a master of its own over it: a device
// enrolled with a token split the vault from the others, and the creator put
// it back on the master the revoked device holds. The master the device
// remembers tells it the vault exists and has moved on.
TEST_F(IamCoreVaultTest, AHostAnsweringWithoutTheVaultHasItMadeAfreshNowhere) {
  struct Row {
    std::string lie;
    const DeviceKey* device;
    std::function<void(const Value& first_meta)> tell;
    std::function<Result<void>(Vault)> act;
  };
  const auto hide_meta = [&](const Value&) { kv_->data.erase("meta"); };
  const auto old_meta = [&](const Value& first_meta) { kv_->data["meta"] = first_meta; };
  const auto init = [](Vault v) -> Result<void> {
    auto made = run(v.init(""));
    if (!made) return zu::unexpected(std::move(made).error());
    if (*made) return zu::unexpected(zu::Error("made the vault afresh"));
    return zu::unexpected(zu::Error("found the vault"));
  };
  const auto recover = [](Vault v) { return run(v.recover_owner("")); };
  const std::vector<Row> rows = {
      {"no meta, to a device enrolled with a token", &bob_, hide_meta, init},
      {"no meta, to the creator", &alice_, hide_meta, init},
      {"the meta from before the re-key, to the creator", &alice_, old_meta, recover},
  };
  for (const auto& row : rows) {
    kv_ = std::make_shared<MemoryKv>();
    pins_.clear();
    versions_.clear();
    auto carol = *DeviceKey::generate();
    init_alice();
    ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("v"), "t"))) << row.lie;
    enrol(bob_, alice_);
    enrol(carol, alice_);
    const Value first_meta = at("meta");
    ASSERT_TRUE(run(vault(alice_).revoke_device(carol.id))) << row.lie;
    ASSERT_TRUE(run(vault(bob_).open_secret("k"))) << row.lie;
    const auto truth = kv_->data;

    row.tell(first_meta);
    const auto told = kv_->data;
    auto acted = row.act(vault(*row.device));
    ASSERT_FALSE(acted) << row.lie;
    const std::string remembered = *pins_[row.device->id + "/ns1"]->held;
    EXPECT_EQ(remembered, *truth.at("meta").member("masterId").if_string()) << row.lie;
    EXPECT_EQ(acted.error().message(),
              "this device last used master " + remembered + " in this vault, not master " +
                  *zu_secrets::crypto::master_id(
                      *zu_secrets::crypto::derive_owner_master(row.device->ecdh_priv, "ns1")) +
                  " that its key derives: the host answered without the vault's \"meta\", or with one from before a "
                  "re-key, and making the vault afresh would split it (if it was emptied on purpose, take \"ns1\" out of "
                  "vault-pins.json first)")
        << row.lie;
    EXPECT_EQ(kv_->data, told) << row.lie;

    kv_->data = truth;
    for (const DeviceKey* device : {&alice_, &bob_}) {
      auto opened = run(vault(*device).open_secret("k"));
      EXPECT_EQ(opened ? text(opened->plaintext) : describe(opened.error()), "v") << row.lie << " " << device->id;
    }
  }
}

TEST_F(IamCoreVaultTest, ListingSummaries) {
  EXPECT_TRUE(run(vault(alice_).list_secrets())->secrets.empty());
  init_alice();
  Vault v = vault(alice_);
  ASSERT_TRUE(run(v.put_secret("b", bytes("1"), "t")));
  ASSERT_TRUE(run(v.put_secret("a", bytes("2"), "u")));
  kv_->data["s.zzz"] = Value::object();
  kv_->data["s.zzz"]["name"] = "zzz";  // members missing or mistyped: defaults
  kv_->data["s.zzz"]["version"] = "3";
  kv_->data["s.zzz"]["type"] = 5;
  resign("s.zzz", alice_);
  auto list = run(v.list_secrets());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->secrets.size(), 3u);
  EXPECT_TRUE(list->refused.empty());
  EXPECT_FALSE(list->more);
  EXPECT_EQ(list->secrets[0].name, "a");
  EXPECT_EQ(list->secrets[1].type, "t");
  EXPECT_EQ(list->secrets[2], (SecretSummary{"zzz", "", "", "", std::nullopt, std::nullopt, 1}));

  // Changed: one record that fails its check used to fail the whole listing.
  // Every entry is listed; those that fail are named with the reason, and
  // still refused when opened.
  kv_->data["s.zzz"]["fp"] = "0000000000000000";
  kv_->data["s.junk"] = Value("not a record");
  list = run(v.list_secrets());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->secrets.size(), 4u);
  EXPECT_EQ(list->secrets[0].name, "");  // the junk one, named by nothing
  EXPECT_EQ(list->secrets[3].fp, "0000000000000000");
  ASSERT_EQ(list->refused.size(), 2u);
  EXPECT_EQ(list->refused[0].first, "junk");
  EXPECT_EQ(list->refused[1].first, "zzz");
  EXPECT_EQ(list->refused[1].second.message(), "check s.zzz");
  EXPECT_EQ(list->refused[1].second.causes(), std::vector<std::string>{"record signature does not verify"});
  EXPECT_EQ(run(v.open_secret("zzz")).error().message(), "check s.zzz");
  kv_->data.erase("s.junk");
  resign("s.zzz", alice_);

  // Past the host's limit the first 1,000 are listed, and `more` says so.
  for (int i = 0; i < 1005; ++i) {
    const std::string name = "n" + std::to_string(i);
    kv_->data["s." + name] = kv_->data["s.zzz"];
    kv_->data["s." + name]["name"] = name;
    resign("s." + name, alice_);
  }
  list = run(v.list_secrets());
  EXPECT_EQ(list->secrets.size(), 1000u);
  EXPECT_TRUE(list->more);
}

// Changed: a previous record that fails its check used to refuse the put
// until `rm`; an enrolled device now replaces it, carrying nothing over.
TEST_F(IamCoreVaultTest, PutReplacesARecordThatFailsItsCheck) {
  init_alice();
  Vault v = vault(alice_);
  ASSERT_TRUE(run(v.put_secret("k", bytes("old"), "t")));
  ASSERT_TRUE(run(v.put_secret("k", bytes("old"), "t")));
  kv_->data["s.k"]["public"] = "planted";  // the signature no longer holds
  auto replaced = run(v.put_secret("k", bytes("new"), "t"));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->version, 1u);
  EXPECT_FALSE(replaced->public_text);
  EXPECT_EQ(text(run(v.open_secret("k"))->plaintext), "new");
}

// A listing reads each other writer's device record once, however many of
// the records it signed, and still checks every record on its own.
TEST_F(IamCoreVaultTest, ListingReadsEachWriterOnce) {
  init_alice();
  auto carol = *DeviceKey::generate();
  for (const DeviceKey* device : {&bob_, &carol}) enrol(*device, alice_);
  const struct {
    const DeviceKey* writer;
    const char* name;
  } secrets[] = {{&bob_, "b1"}, {&carol, "c1"}, {&bob_, "b2"}, {&alice_, "a1"}, {&bob_, "b3"}, {&carol, "c2"}};
  for (const auto& s : secrets) ASSERT_TRUE(run(vault(*s.writer).put_secret(s.name, bytes(s.name), "t")));
  const auto snapshot = kv_->data;

  const auto list_as_alice = [&] {
    kv_->gets = 0;
    kv_->reads_of.clear();
    return run(vault(alice_).list_secrets());
  };
  auto list = list_as_alice();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->secrets.size(), 6u);
  EXPECT_EQ(list->secrets[0].name, "a1");
  EXPECT_EQ(list->secrets[5].name, "c2");
  EXPECT_EQ(kv_->reads_of, (std::map<std::string, int>{{"d." + bob_.id, 1}, {"d." + carol.id, 1}}));

  // A later record of a writer already read is still checked on its own.
  kv_->data["s.b3"]["fp"] = "0000000000000000";
  list = list_as_alice();
  ASSERT_EQ(list->refused.size(), 1u);
  EXPECT_EQ(list->refused[0].first, "b3");
  EXPECT_EQ(list->refused[0].second.causes(), std::vector<std::string>{"record signature does not verify"});
  EXPECT_EQ(kv_->reads_of.at("d." + bob_.id), 1);

  // A writer whose record fails makes each of its records fail, once read.
  kv_->data = snapshot;
  kv_->data["d." + bob_.id]["label"] = "changed";
  list = list_as_alice();
  ASSERT_EQ(list->secrets.size(), 6u);
  ASSERT_EQ(list->refused.size(), 3u);
  EXPECT_EQ(list->refused[0].first, "b1");
  EXPECT_EQ(list->refused[0].second.causes(),
            (std::vector<std::string>{"check d." + bob_.id, "record signature does not verify"}));
}

TEST_F(IamCoreVaultTest, DeleteDoesNotReadFirst) {
  EXPECT_TRUE(run(vault(alice_).delete_secret("never")));
  EXPECT_EQ(kv_->gets, 0);
  EXPECT_EQ(kv_->dels, 1);
}

TEST_F(IamCoreVaultTest, ReadGrants) {
  EXPECT_EQ(run(vault(alice_).issue_read_grant("app", {"a"}, std::nullopt)).error().message(),
            "only an enrolled device can issue grants");
  init_alice();
  auto grant = run(vault(alice_).issue_read_grant("app", {"b", "a"}, std::string("tomorrow")));
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(grant->id.size(), 16u);
  const Value& stored = at("g." + grant->id);
  auto decoded = zu_secrets::enc::b64u_decode(grant->token);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(zu::as_text(*decoded)), zu_json::to_compact(stored));
  EXPECT_EQ(zu_json::to_compact(stored.member("abilities")), R"(["read:b","read:a"])");
  EXPECT_EQ(stored.member("expires"), Value("tomorrow"));
  // Changed: the grant carried "sigVersion": 2 and the complete form, which
  // the apps that verify grants reject. It is signed as they expect: the
  // canonical text of every member but issuerEcdsaPub (added after signing).
  EXPECT_EQ(stored.member("issuerEcdsaPub"), alice_.ecdsa_pub.to_value());
  EXPECT_EQ(stored.find("sigVersion"), nullptr);
  Value as_signed = stored;
  as_signed.if_object()->erase("sig");
  as_signed.if_object()->erase("issuerEcdsaPub");
  const std::string sig = *stored.member("sig").if_string();
  EXPECT_TRUE(*zu_secrets::records::verify_record(alice_.ecdsa_pub, as_signed, sig));
  as_signed["audience"] = "other app";
  EXPECT_FALSE(*zu_secrets::records::verify_record(alice_.ecdsa_pub, as_signed, sig));
  EXPECT_TRUE(run(vault(alice_).issue_read_grant("app", {}, std::nullopt)));
}

TEST_F(IamCoreVaultTest, KvErrorsPassThroughUnchanged) {
  kv_->failure = zu::Error("host denied: nope");
  EXPECT_EQ(run(vault(alice_).init("")).error().message(), "host denied: nope");
  EXPECT_EQ(run(vault(alice_).list_secrets()).error().message(), "host denied: nope");
  EXPECT_EQ(run(vault(alice_).put_secret("k", bytes("v"), "t")).error().message(), "host denied: nope");
}

TEST_F(IamCoreVaultTest, RecipientRefusals) {
  Vault v = vault(alice_);
  const SecretBytes master(zu::Bytes(32, 1));
  Value recipient = device_public_value(bob_);
  Value no_ecdh = recipient;
  no_ecdh.if_object()->erase("ecdhPub");
  EXPECT_EQ(run(v.wrap_master_to_device(master, no_ecdh, "", bob_.id)).error().message(), "device public has no ecdhPub");
  Value no_ecdsa = recipient;
  no_ecdsa.if_object()->erase("ecdsaPub");
  EXPECT_EQ(run(v.wrap_master_to_device(master, no_ecdsa, "", bob_.id)).error().message(),
            "device public has no ecdsaPub");
  Value bad = recipient;
  bad["ecdhPub"] = Value(1);
  EXPECT_EQ(run(v.wrap_master_to_device(master, bad, "", bob_.id)).error().message(), "parse recipient ecdhPub");
  Value off_curve = recipient;
  off_curve["ecdhPub"]["y"] = zu_secrets::enc::b64u_encode(zu::Bytes(32, 0));
  EXPECT_EQ(run(v.wrap_master_to_device(master, off_curve, "", bob_.id)).error().message(), "wrap master to device");
  EXPECT_EQ(kv_->puts, 0);
  ASSERT_TRUE(run(v.wrap_master_to_device(master, recipient, "", bob_.id)));
  EXPECT_EQ(at("d." + bob_.id).member("label"), Value(""));
  EXPECT_EQ(at("d." + bob_.id).member("writer"), Value(alice_.id));
  // Bob remembers no master of this vault: he trusts only a record he wrote
  // himself.
  auto foreign = run(vault(bob_).unwrap_master());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "check d." + bob_.id);
}

// What someone who can write the store (the KV host) could try; each is refused.
TEST_F(IamCoreVaultTest, TamperedRecordsAreRefused) {
  init_alice();
  Vault v = vault(alice_);
  ASSERT_TRUE(run(v.put_secret("k", bytes("v"), "t")));
  ASSERT_TRUE(run(v.put_secret("other", bytes("w"), "t")));
  auto token = *run(v.issue_enrol_token("", 60));
  ASSERT_TRUE(run(vault(bob_).redeem_enrol_token(token, "")));
  auto eve = *DeviceKey::generate();
  const std::string alice_key = "d." + alice_.id;
  const auto snapshot = kv_->data;

  using Change = std::function<void()>;
  const struct {
    const char* what;
    Change change;
    std::string fails;  // the operation: open k (as alice) unless "bob"
    std::string message;
    std::string cause;
  } cases[] = {
      {"wrapped master swapped for one the attacker knows",
       [&] {
         auto blob = zu_secrets::crypto::wrap_master(SecretBytes(zu::Bytes(32, 7)), alice_.ecdh_pub);
         kv_->data[alice_key]["wrappedMaster"] = blob->to_value();
       },
       "", "check " + alice_key, "record signature does not verify"},
      {"own record replayed in the partial form", [&] { resign_partial(alice_key, alice_); }, "",
       "check " + alice_key,
       "the record is signed in the partial form, which leaves the wrapped master unsigned; enrol this device again"},
      {"sealed value changed", [&] { kv_->data["s.k"]["sealed"] = snapshot.at("s.other").member("sealed"); }, "",
       "check s.k", "record signature does not verify"},
      {"record moved to another name", [&] { kv_->data["s.k"] = snapshot.at("s.other"); }, "", "check s.k",
       "the record names another secret"},
      {"signature marker removed", [&] { kv_->data["s.k"].if_object()->erase("sigVersion"); }, "", "check s.k",
       "record signature does not verify"},
      {"written by a device that is not enrolled", [&] { resign("s.k", eve); }, "", "check s.k",
       "check d." + eve.id},
      {"written by a device whose record is not its own",
       [&] {
         resign("s.k", eve);
         kv_->data["d." + eve.id] = snapshot.at("d." + bob_.id);
         kv_->data["d." + eve.id]["id"] = eve.id;
         resign("d." + eve.id, eve);
       },
       "", "check s.k", "check d." + eve.id},
      {"partial form from a writer that signs complete records", [&] { resign_partial("s.k", bob_); }, "",
       "check s.k", "the record is signed in the partial form, which its writer " + bob_.id +
                        " no longer writes (the record was replaced)"},
      {"a device that enrolled itself gives bob a master of its choosing",
       [&] {
         Vault as_eve(kv_, eve, "ns1");  // remembers nothing
         const SecretBytes chosen(zu::Bytes(32, 7));
         ASSERT_TRUE(run(as_eve.wrap_master_to_device(chosen, device_public_value(eve), "", eve.id)));
         ASSERT_TRUE(run(as_eve.wrap_master_to_device(chosen, device_public_value(bob_), "", bob_.id)));
       },
       "bob", "check d." + bob_.id, "the record holds master "},
      {"an own record with another master played back",
       [&] {
         Vault forgetful(kv_, alice_, "ns1");
         ASSERT_TRUE(run(forgetful.wrap_master_to_device(SecretBytes(zu::Bytes(32, 9)), device_public_value(alice_),
                                                         "", alice_.id)));
       },
       "", "check " + alice_key, "the record holds master "},
  };
  for (const auto& c : cases) {
    kv_->data = snapshot;
    c.change();
    auto opened = run(vault(c.fails == "bob" ? bob_ : alice_).open_secret("k"));
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().message(), c.message) << c.what;
    ASSERT_FALSE(opened.error().causes().empty()) << c.what;
    EXPECT_EQ(opened.error().causes().front().rfind(c.cause, 0), 0u)
        << c.what << ": " << opened.error().causes().front();
  }
  // Untouched, both devices open it.
  kv_->data = snapshot;
  EXPECT_EQ(text(run(vault(bob_).open_secret("k"))->plaintext), "v");
  EXPECT_EQ(text(run(vault(alice_).open_secret("k"))->plaintext), "v");
}

// Someone who can write the store puts its own keys into an enrolled
// device's record, under that device's id and signed by itself, and then
// writes as that device: a secret whose sealed value is another secret's.
// The keys do not give the id, so nothing signed with them counts as that
// device's: not when opening or listing, nor when a re-key reseals what the
// revoked device wrote.
TEST_F(IamCoreVaultTest, ADeviceRecordCarryingAnotherDevicesKeysLendsThemNoName) {
  init_alice();
  enrol(bob_, alice_);
  Vault v = vault(alice_);
  ASSERT_TRUE(run(v.put_secret("k", bytes("v"), "t")));
  ASSERT_TRUE(run(v.put_secret("other", bytes("w"), "t")));
  auto eve = *DeviceKey::generate();
  const std::string bob_key = "d." + bob_.id;
  Value& swapped = kv_->data[bob_key];
  swapped["ecdhPub"] = eve.ecdh_pub.to_value();
  swapped["ecdsaPub"] = eve.ecdsa_pub.to_value();
  ASSERT_TRUE(zu_secrets::records::sign_complete(eve, swapped));
  Value forged = at("s.other");
  forged["name"] = "k";
  forged["version"] = 9;
  forged["writer"] = bob_.id;
  ASSERT_TRUE(zu_secrets::records::sign_complete(eve, forged));
  kv_->data["s.k"] = forged;

  auto opened = run(v.open_secret("k"));
  ASSERT_FALSE(opened) << "opened " << text(opened->plaintext);
  EXPECT_EQ(opened.error().message(), "check s.k");
  EXPECT_EQ(opened.error().causes().front(), "check " + bob_key);
  auto listed = run(v.list_secrets());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->refused.size(), 1u);
  EXPECT_EQ(listed->refused.front().first, "k");

  auto revoked = run(v.revoke_device(bob_.id));
  ASSERT_TRUE(revoked) << revoked.error().message();
  ASSERT_EQ(revoked->not_resealed.size(), 1u);
  EXPECT_EQ(revoked->not_resealed.front().first, "k");
  EXPECT_FALSE(run(v.open_secret("k")));
  EXPECT_EQ(text(run(v.open_secret("other"))->plaintext), "w");
}

// Someone who can write the store enrols itself: a device record of its own
// keys, signed by itself, holding no master. Its records replay sealed
// values (another secret's, or an older one of the same secret under a
// higher version), which would open: its name counts for nothing until its
// record proves it held the vault's master. Revoking it reseals none of it.
TEST_F(IamCoreVaultTest, ADeviceThatNeverHeldTheMasterWritesNothingThatCounts) {
  init_alice();
  Vault v = vault(alice_);
  ASSERT_TRUE(run(v.put_secret("k", bytes("old"), "t")));
  const Value old_k = at("s.k");
  ASSERT_TRUE(run(v.put_secret("k", bytes("v"), "t")));
  ASSERT_TRUE(run(v.put_secret("other", bytes("w"), "t")));
  auto eve = *DeviceKey::generate();
  Value planted = Value::object();
  planted["id"] = eve.id;
  planted["label"] = "";
  planted["ecdhPub"] = eve.ecdh_pub.to_value();
  planted["ecdsaPub"] = eve.ecdsa_pub.to_value();
  planted["writer"] = eve.id;
  ASSERT_TRUE(zu_secrets::records::sign_complete(eve, planted));
  kv_->data["d." + eve.id] = planted;
  const auto forge = [&](const std::string& name, Value record) {
    record["name"] = name;
    record["version"] = 9;
    record["writer"] = eve.id;
    ASSERT_TRUE(zu_secrets::records::sign_complete(eve, record));
    kv_->data["s." + name] = std::move(record);
  };
  forge("k", at("s.other"));
  forge("again", old_k);

  for (const std::string name : {"k", "again"}) {
    auto opened = run(v.open_secret(name));
    ASSERT_FALSE(opened) << name << " opened " << text(opened->plaintext);
    EXPECT_EQ(opened.error().message(), "check s." + name);
    EXPECT_EQ(opened.error().causes().front(), "check d." + eve.id);
  }

  auto revoked = run(v.revoke_device(eve.id));
  ASSERT_TRUE(revoked) << revoked.error().message();
  ASSERT_EQ(revoked->not_resealed.size(), 2u);
  EXPECT_EQ(revoked->not_resealed[0].first, "again");
  EXPECT_EQ(revoked->not_resealed[1].first, "k");
  EXPECT_FALSE(run(v.open_secret("again")));
  EXPECT_FALSE(run(v.open_secret("k")));
  EXPECT_EQ(text(run(v.open_secret("other"))->plaintext), "w");
}

// A writer that only ever signed in the partial form (another device's older
// records) is still read; a change to a nested member is then not caught by
// the signature but by AES-GCM under the master.
TEST_F(IamCoreVaultTest, PartialFormWritersAreStillRead) {
  init_alice();
  auto token = *run(vault(alice_).issue_enrol_token("", 60));
  ASSERT_TRUE(run(vault(bob_).redeem_enrol_token(token, "")));
  ASSERT_TRUE(run(vault(bob_).put_secret("k", bytes("from bob"), "t")));
  resign_partial("d." + bob_.id, bob_);
  resign_partial("s.k", bob_);
  EXPECT_EQ(text(run(vault(alice_).open_secret("k"))->plaintext), "from bob");
  EXPECT_EQ(run(vault(alice_).list_secrets())->secrets.size(), 1u);
  kv_->data["s.k"]["type"] = "changed";  // a top-level member is covered by the partial form too
  EXPECT_EQ(run(vault(alice_).open_secret("k")).error().message(), "check s.k");
}

// The partial form leaves the sealed value out of the signature, and the
// value is sealed without associated data: a writer of the store can put
// another sealed value of the same master under a partial-form record. The
// record's signed fingerprint names the value it was written with, so the
// value opened must be that one, when read and when a re-key reseals it.
TEST_F(IamCoreVaultTest, APartialFormRecordOpensOnlyTheValueItNames) {
  init_alice();
  auto carol = *DeviceKey::generate();
  enrol(bob_, alice_);
  enrol(carol, alice_);
  ASSERT_TRUE(run(vault(bob_).put_secret("k", bytes("first from bob"), "t")));
  const Value first_sealed = at("s.k").member("sealed");
  ASSERT_TRUE(run(vault(bob_).put_secret("k", bytes("from bob"), "t")));
  ASSERT_TRUE(run(vault(bob_).put_secret("other", bytes("other from bob"), "t")));
  ASSERT_TRUE(run(vault(alice_).put_secret("mine", bytes("from alice"), "t")));
  resign_partial("d." + bob_.id, bob_);
  resign_partial("s.k", bob_);
  resign_partial("s.other", bob_);
  const auto snapshot = kv_->data;

  const struct {
    const char* what;
    Value sealed;
  } moved[] = {
      {"another secret of the same writer", snapshot.at("s.other").member("sealed")},
      {"a secret of another writer", snapshot.at("s.mine").member("sealed")},
      {"an older version of the same secret", first_sealed},
  };
  const std::string refusal = "the sealed value is not the one the record's fingerprint names";
  for (const auto& m : moved) {
    SCOPED_TRACE(m.what);
    kv_->data = snapshot;
    pins_.clear();  // the re-key of the row before moved them on
    versions_.clear();
    kv_->data["s.k"]["sealed"] = m.sealed;
    for (const DeviceKey* reader : {&alice_, &carol}) {
      auto opened = run(vault(*reader).open_secret("k"));
      ASSERT_FALSE(opened) << "opened " << text(opened->plaintext);
      EXPECT_EQ(opened.error().message(), "check s.k");
      EXPECT_EQ(opened.error().causes(), std::vector<std::string>{refusal});
    }
    // A re-key does not seal it under the new master as the record's own.
    auto report = run(vault(alice_).revoke_device(carol.id));
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->not_resealed.size(), 1u);
    EXPECT_EQ(report->not_resealed[0].first, "k");
    EXPECT_EQ(report->not_resealed[0].second.causes(), std::vector<std::string>{refusal});
    EXPECT_FALSE(run(vault(alice_).open_secret("k")));
  }

  // A fingerprint in the older, unkeyed form names the value as well.
  kv_->data = snapshot;
  pins_.clear();
  versions_.clear();
  kv_->data["s.k"]["fp"] = zu_secrets::crypto::fingerprint(zu::as_bytes("from bob"));
  resign_partial("s.k", bob_);
  auto opened = run(vault(alice_).open_secret("k"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(text(opened->plaintext), "from bob");
  kv_->data["s.k"]["sealed"] = snapshot.at("s.other").member("sealed");
  EXPECT_FALSE(run(vault(alice_).open_secret("k")));
}

// A re-key writes the partial-form writer's device record anew, signed by
// the re-keying device: the writer's older partial-form secrets are still
// its own and are resealed, not refused as replaced; also when the re-key
// was cut short after that record and is run again.
TEST_F(IamCoreVaultTest, ReKeysKeepWhatPartialFormWritersWrote) {
  for (const bool cut_short : {false, true}) {
    SCOPED_TRACE(cut_short ? "cut short" : "in one run");
    SetUp();
    init_alice();
    auto carol = *DeviceKey::generate();
    enrol(bob_, alice_);
    enrol(carol, alice_);
    ASSERT_TRUE(run(vault(bob_).put_secret("k", bytes("from bob"), "t")));
    resign_partial("d." + bob_.id, bob_);
    resign_partial("s.k", bob_);
    if (cut_short) {
      kv_->refuse_puts_of = "s.";
      ASSERT_FALSE(run(vault(alice_).revoke_device(carol.id)));
      kv_->refuse_puts_of.clear();
      ASSERT_NE(at("d." + bob_.id).member("writer"), Value(bob_.id));
    }
    auto report = run(vault(alice_).revoke_device(carol.id));
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->not_resealed.empty()) << report->not_resealed[0].second.causes().back();
    EXPECT_EQ(report->resealed, 1u);
    for (const DeviceKey* device : {&alice_, &bob_}) {
      auto opened = run(vault(*device).open_secret("k"));
      EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), "from bob") << device->id;
    }
  }
}

// A writer of the store puts an older, validly signed record of a secret
// back after it was replaced: a device that read or wrote the newer one
// refuses it, and its next write counts on from the newer version.
TEST_F(IamCoreVaultTest, OlderRecordsPlayedBackAreRefused) {
  init_alice();
  enrol(bob_, alice_);
  Vault v = vault(alice_);
  ASSERT_TRUE(run(v.put_secret("k", bytes("one"), "t")));
  const Value first = at("s.k");
  time_text_ = "2024-02-02T00:00:00.000Z";
  ASSERT_TRUE(run(v.put_secret("k", bytes("two"), "t")));
  ASSERT_EQ(text(run(vault(bob_).open_secret("k"))->plaintext), "two");
  kv_->data["s.k"] = first;

  for (const DeviceKey* reader : {&alice_, &bob_}) {
    auto opened = run(vault(*reader).open_secret("k"));
    ASSERT_FALSE(opened) << "opened " << text(opened->plaintext);
    EXPECT_EQ(opened.error().message(), "check s.k");
    EXPECT_EQ(opened.error().causes(),
              std::vector<std::string>{"the record is version 1 of the secret, older than version 2 that this device "
                                       "already used; an older record was put back"});
  }
  // A device that never read the newer version cannot tell.
  auto carol = *DeviceKey::generate();
  enrol(carol, alice_);
  EXPECT_EQ(text(run(vault(carol).open_secret("k"))->plaintext), "one");

  // The next write counts on from the newer version: every reader takes it.
  auto rewritten = run(vault(bob_).put_secret("k", bytes("three"), "t"));
  ASSERT_TRUE(rewritten) << rewritten.error().message();
  EXPECT_EQ(rewritten->version, 3u);
  for (const DeviceKey* reader : {&alice_, &bob_, &carol}) {
    EXPECT_EQ(text(run(vault(*reader).open_secret("k"))->plaintext), "three");
  }

  // A secret deleted and made again starts over at 1, as a new secret.
  ASSERT_TRUE(run(v.delete_secret("k")));
  time_text_ = "2024-03-03T00:00:00.000Z";
  ASSERT_EQ(run(vault(carol).put_secret("k", bytes("anew"), "t"))->version, 1u);
  for (const DeviceKey* reader : {&alice_, &bob_}) {
    EXPECT_EQ(text(run(vault(*reader).open_secret("k"))->plaintext), "anew");
  }
}

TEST(IamCoreHelpers, TimeTexts) {
  EXPECT_EQ(rfc3339_of_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339_of_ms(-5), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339_of_ms(1704067200123), "2024-01-01T00:00:00.123Z");
  EXPECT_EQ(rfc3339_of_ms(951868799999), "2000-02-29T23:59:59.999Z");
  EXPECT_EQ(rfc3339_of_ms(4107542400000), "2100-03-01T00:00:00.000Z");
  EXPECT_EQ(now_rfc3339().size(), 24u);
  EXPECT_GT(now_secs(), 1'577'836'800);
}

TEST(IamCoreHelpers, HexSecretsIdsAndKeys) {
  EXPECT_EQ(hex_decode_secret("").value().size(), 0u);
  EXPECT_EQ(zu_secrets::enc::hex_encode(*hex_decode_secret("aB0f")), "ab0f");
  EXPECT_EQ(hex_decode_secret("abc").error().message(), "odd-length hex secret");
  EXPECT_EQ(hex_decode_secret("+f").error().message(), "bad hex: invalid digit found in string");
  auto id = random_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(device_record_key("x.y"), "d.x.y");
  EXPECT_EQ(secret_record_key("a b"), "s.a b");
  EXPECT_EQ(enrol_record_key("t"), "enrol.t");
  EXPECT_EQ(grant_record_key("g"), "g.g");
  EXPECT_EQ(pairing_record_key("AB"), "p.AB");
  auto code = pairing_code();
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 9u);
  EXPECT_EQ((*code)[4], '-');
  EXPECT_EQ(code->find_first_not_of("23456789ABCDEFGHJKLMNPQRSTUVWXYZ-"), std::string::npos);
  auto key = *DeviceKey::generate();
  EXPECT_EQ(zu_json::to_compact(device_public_value(key)),
            R"({"ecdhPub":)" + zu_json::to_compact(key.ecdh_pub.to_value()) + R"(,"ecdsaPub":)" +
                zu_json::to_compact(key.ecdsa_pub.to_value()) + R"(,"id":")" + key.id + R"("})");
}

}  // namespace
