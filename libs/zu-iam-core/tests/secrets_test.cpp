#include "zu_iam_core/secrets.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <map>

#include "zu_json/json.hpp"
#include "zu_secrets/crypto.hpp"
#include "zu_secrets/enc.hpp"
#include "zu_secrets/records.hpp"
#include "zu_testing/run_async.hpp"

namespace {

using namespace zu_iam_core::secrets;
using zu_json::Value;
using zu_secrets::DeviceKey;
using zu_secrets::SecretBytes;

// A namespace held in memory, as a host of this system answers: null reads
// as nothing, listing is in key order and stops at 1,000 entries.
class MemoryKv : public VaultKv {
 public:
  boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
    ++gets;
    ++reads_of[key];
    if (yield) co_await pause();
    if (failure) co_return zu::unexpected(*failure);
    auto it = data.find(key);
    if (it == data.end() || it->second.is_null()) co_return std::optional<Value>();
    co_return std::optional<Value>(it->second);
  }
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    ++puts;
    if (yield) co_await pause();
    if (failure) co_return zu::unexpected(*failure);
    data[key] = std::move(value);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    ++dels;
    if (yield) co_await pause();
    if (failure) co_return zu::unexpected(*failure);
    data.erase(key);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    ++lists;
    if (yield) co_await pause();
    if (failure) co_return zu::unexpected(*failure);
    Entries out;
    for (auto it = data.lower_bound(prefix); it != data.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      if (out.size() == 1000) break;
      out.emplace_back(it->first, it->second);
    }
    co_return out;
  }
  int requests() const { return gets + puts + dels + lists; }
  // Lets another operation run before this one: requests of concurrent
  // operations then interleave one by one, as at a real host.
  static boost::asio::awaitable<void> pause() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }

  mutable std::map<std::string, Value> data;
  mutable int gets = 0, puts = 0, dels = 0, lists = 0;
  mutable std::map<std::string, int> reads_of;  // gets by key
  std::optional<zu::Error> failure;
  bool yield = false;
};

// Runs one vault operation to its end.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return zu_testing::run_async(io, std::move(task));
}

SecretBytes bytes(std::string_view text) { return SecretBytes(zu::as_bytes(text)); }
std::string text(const SecretBytes& b) { return std::string(zu::as_text(b.view())); }

class IamCoreVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_ = std::make_shared<MemoryKv>();
    alice_ = *DeviceKey::generate();
    bob_ = *DeviceKey::generate();
  }
  Vault vault(const DeviceKey& device, std::string ns = "ns1") {
    Vault v(kv_, device, std::move(ns));
    v.clock_rfc3339 = [this] { return time_text_; };
    v.clock_secs = [this] { return secs_; };
    return v;
  }
  void init_alice() { ASSERT_TRUE(*run(vault(alice_).init(""))); }
  const Value& at(const std::string& key) { return kv_->data.at(key); }
  // Signs the stored record again as `writer`, as if it had written it so.
  void resign(const std::string& key, const DeviceKey& writer) {
    kv_->data[key]["writer"] = writer.id;
    ASSERT_TRUE(zu_secrets::records::sign_complete(writer, kv_->data[key]));
  }
  // The same, in the older partial form.
  void resign_partial(const std::string& key, const DeviceKey& writer) {
    Value& record = kv_->data[key];
    record["writer"] = writer.id;
    record.if_object()->erase("sig");
    record.if_object()->erase("sigVersion");
    record["sig"] = *zu_secrets::records::sign_record(writer, record);
  }

  std::shared_ptr<MemoryKv> kv_;
  DeviceKey alice_, bob_;
  std::string time_text_ = "2024-01-01T00:00:00.000Z";
  std::int64_t secs_ = 1'000;
};

TEST_F(IamCoreVaultTest, InitOnAnEmptyNamespace) {
  EXPECT_EQ(*run(vault(alice_).init("")), true);
  EXPECT_EQ(kv_->gets, 1);
  EXPECT_EQ(kv_->puts, 2);
  ASSERT_EQ(kv_->data.size(), 2u);
  const Value& meta = at("meta");
  EXPECT_EQ(zu_json::to_compact(meta), R"({"createdAt":"2024-01-01T00:00:00.000Z","owner":")" + alice_.id +
                                           R"(","version":2})");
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
  const int before = kv_->requests();
  auto first = run(v.put_secret("db", bytes("hunter2"), "token"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(kv_->requests() - before, 3);
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->fp, zu_secrets::crypto::fingerprint(zu::as_bytes("hunter2")));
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
  EXPECT_EQ(kv_->requests() - reads, 2);
  EXPECT_EQ(text(opened->plaintext), "hunter3");
  EXPECT_EQ(opened->type, "token");
  EXPECT_FALSE(opened->public_text);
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
                "); recovering here would make a different master and split the vault. Run `secret recover` on "
                "the creating device, or enrol this one with `secret enrol-issue` on an enrolled device and `secret "
                "enrol-redeem` here");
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
  auto lost = run(vault(bob_).open_secret("k"));
  EXPECT_EQ(lost.error().message(), "open secret");
  EXPECT_EQ(lost.error().causes().back(), "AES-GCM authentication failed");
  // The namespace enters the derivation.
  ASSERT_TRUE(run(vault(alice_, "ns2").init("")));
  EXPECT_NE(at("d." + alice_.id).member("addedAt"), Value());
}

TEST_F(IamCoreVaultTest, EnrolmentTokens) {
  init_alice();
  ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("shared"), "t")));
  const int before = kv_->requests();
  auto token = run(vault(alice_).issue_enrol_token("", 0));
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(kv_->requests() - before, 2);
  ASSERT_EQ(token->size(), 81u);
  const std::string id = token->substr(0, 16);
  EXPECT_EQ((*token)[16], '.');
  const Value& record = at("enrol." + id);
  EXPECT_EQ(record.member("label"), Value("enrolled device"));
  EXPECT_EQ(record.member("expires"), Value(1000));
  EXPECT_EQ(record.member("ts"), Value(1000));
  EXPECT_EQ(zu_json::to_compact(record).find(token->substr(17)), std::string::npos);  // the secret is not stored

  // Valid through its last second; refused after it, and the record stays.
  secs_ = 1'001;
  EXPECT_EQ(run(vault(bob_).redeem_enrol_token(*token, "")).error().message(), "enrol token expired");
  EXPECT_TRUE(kv_->data.count("enrol." + id));
  secs_ = 1'000;
  const int redeem_start = kv_->requests();
  ASSERT_TRUE(run(vault(bob_).redeem_enrol_token(*token, "")));
  // get, claim, list claims, get again, enrol, burn, drop the claim.
  EXPECT_EQ(kv_->requests() - redeem_start, 7);
  EXPECT_FALSE(kv_->data.count("enrol." + id));
  EXPECT_FALSE(kv_->data.count("enrol." + id + ".claim." + bob_.id));
  EXPECT_EQ(at("d." + bob_.id).member("label"), Value("vm device"));
  EXPECT_EQ(text(run(vault(bob_).open_secret("k"))->plaintext), "shared");
  EXPECT_EQ(run(vault(bob_).redeem_enrol_token(*token, "")).error().message(),
            "enrol token not found (already used, or never issued)");
}

// Two devices redeeming one token at the same moment: never both.
TEST_F(IamCoreVaultTest, RacingRedeemsTakeTheTokenAtMostOnce) {
  init_alice();
  auto carol = *DeviceKey::generate();
  auto token = *run(vault(alice_).issue_enrol_token("", 60));
  kv_->yield = true;
  const auto race = [&](std::vector<const DeviceKey*> devices) {
    boost::asio::io_context io;
    std::vector<std::optional<Result<void>>> out(devices.size());
    std::deque<Vault> vaults;  // each outlives its operation
    for (std::size_t i = 0; i < devices.size(); ++i) {
      vaults.push_back(vault(*devices[i]));
      boost::asio::co_spawn(io, zu_testing::keep(vaults.back().redeem_enrol_token(token, ""), out[i]),
                            [](std::exception_ptr e) {
                              if (e) std::rethrow_exception(e);
                            });
    }
    io.run();
    return out;
  };
  // In lock step both see both claims: both give way, and nothing is enrolled.
  auto first = race({&bob_, &carol});
  for (const auto& r : first) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "enrol token is being redeemed by another device at the same moment; try again");
  }
  EXPECT_FALSE(kv_->data.count("d." + bob_.id));
  EXPECT_FALSE(kv_->data.count("d." + carol.id));
  const std::string id = token.substr(0, 16);
  ASSERT_TRUE(kv_->data.count("enrol." + id));
  // A stale claim of a crashed redeemer also blocks: at most once holds.
  kv_->data["enrol." + id + ".claim.0000000000000000"] = Value::object();
  EXPECT_FALSE(run(vault(bob_).redeem_enrol_token(token, "")));
  kv_->data.erase("enrol." + id + ".claim.0000000000000000");
  // One after the other: the first wins, the second finds the token used.
  ASSERT_TRUE(run(vault(bob_).redeem_enrol_token(token, "")));
  EXPECT_EQ(run(vault(carol).redeem_enrol_token(token, "")).error().message(),
            "enrol token not found (already used, or never issued)");
  // A redeemer that read the record before the winner burnt it, and claims
  // after the winner dropped its claim, finds it gone on its second read.
  EXPECT_FALSE(kv_->data.count("d." + carol.id));
  for (const auto& [key, value] : kv_->data) EXPECT_EQ(key.find(".claim."), std::string::npos) << key;
}

TEST_F(IamCoreVaultTest, RedeemRefusals) {
  init_alice();
  auto token = *run(vault(alice_).issue_enrol_token("lab", 60));
  EXPECT_EQ(at("enrol." + token.substr(0, 16)).member("label"), Value("lab"));
  const std::string id = token.substr(0, 16);
  const struct {
    std::string token;
    std::string message;
    std::vector<std::string> causes;
  } cases[] = {
      {"nodot", "malformed enrol token (want <id>.<secret>)", {}},
      {id + ".abc", "decode enrol token secret", {"odd-length hex secret"}},
      {id + ".zz", "decode enrol token secret", {"bad hex: invalid digit found in string"}},
      {"0000000000000000." + std::string(64, '0'), "enrol token not found (already used, or never issued)", {}},
      {id + "." + std::string(64, '0'), "recover master from enrol token",
       {"decrypt secret (AES-GCM)", "AES-GCM authentication failed"}},
      {id + ".00", "recover master from enrol token", {"master key must be 32 bytes, got 1"}},
  };
  for (const auto& c : cases) {
    auto r = run(vault(bob_).redeem_enrol_token(c.token, ""));
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().message(), c.message) << c.token;
    EXPECT_EQ(r.error().causes(), c.causes) << c.token;
  }
  kv_->data["enrol." + id].if_object()->erase("sealed");
  EXPECT_EQ(run(vault(bob_).redeem_enrol_token(token, "")).error().message(), "enrol token has no sealed master");
  kv_->data["enrol." + id]["sealed"] = Value::array();
  EXPECT_EQ(run(vault(bob_).redeem_enrol_token(token, "")).error().message(), "parse sealed master");
  kv_->data["enrol." + id]["expires"] = "soon";  // unreadable expiry counts as 0
  EXPECT_EQ(run(vault(bob_).redeem_enrol_token(token, "")).error().message(), "enrol token expired");
}

TEST_F(IamCoreVaultTest, ListingSummaries) {
  EXPECT_TRUE(run(vault(alice_).list_secrets())->empty());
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
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[1].type, "t");
  EXPECT_EQ((*list)[2], (SecretSummary{"zzz", "", "", "", std::nullopt, std::nullopt, 1}));

  // Every listed record is checked: one without a valid signature fails the listing.
  kv_->data["s.zzz"]["fp"] = "0000000000000000";
  auto refused = run(v.list_secrets());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "check s.zzz");
  EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"record signature does not verify"});
  resign("s.zzz", alice_);

  for (int i = 0; i < 1005; ++i) {
    const std::string name = "n" + std::to_string(i);
    kv_->data["s." + name] = kv_->data["s.zzz"];
    kv_->data["s." + name]["name"] = name;
    resign("s." + name, alice_);
  }
  EXPECT_EQ(run(v.list_secrets())->size(), 1000u);
}

// A listing reads each other writer's device record once, however many of
// the records it signed, and still checks every record and fails as before.
TEST_F(IamCoreVaultTest, ListingReadsEachWriterOnce) {
  init_alice();
  auto carol = *DeviceKey::generate();
  for (const DeviceKey* device : {&bob_, &carol}) {
    auto token = *run(vault(alice_).issue_enrol_token("", 60));
    ASSERT_TRUE(run(vault(*device).redeem_enrol_token(token, "")));
  }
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
  ASSERT_EQ(list->size(), 6u);
  EXPECT_EQ((*list)[0].name, "a1");
  EXPECT_EQ((*list)[5].name, "c2");
  EXPECT_EQ(kv_->reads_of, (std::map<std::string, int>{{"d." + bob_.id, 1}, {"d." + carol.id, 1}}));

  // A later record of a writer already read is still checked on its own.
  kv_->data["s.b3"]["fp"] = "0000000000000000";
  auto refused = list_as_alice();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "check s.b3");
  EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"record signature does not verify"});
  EXPECT_EQ(kv_->reads_of.at("d." + bob_.id), 1);

  // A writer whose record fails refuses the listing at its first record.
  kv_->data = snapshot;
  kv_->data["d." + bob_.id]["label"] = "changed";
  refused = list_as_alice();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "check s.b1");
  EXPECT_EQ(refused.error().causes(),
            (std::vector<std::string>{"check d." + bob_.id, "record signature does not verify"}));
  EXPECT_EQ(kv_->gets, 1);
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
  // The complete form covers issuerEcdsaPub too.
  EXPECT_EQ(stored.member("issuerEcdsaPub"), alice_.ecdsa_pub.to_value());
  EXPECT_EQ(*zu_secrets::records::check_signed_record(alice_.ecdsa_pub, stored),
            zu_secrets::records::SignedForm::complete);
  Value other_key = stored;
  other_key["issuerEcdsaPub"] = bob_.ecdsa_pub.to_value();
  EXPECT_FALSE(zu_secrets::records::check_signed_record(alice_.ecdsa_pub, other_key));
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
  // Bob trusts only a record he wrote himself for his own master.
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
      {"bob's record rewritten by alice", [&] { resign("d." + bob_.id, alice_); }, "bob", "check d." + bob_.id,
       "this device's record was not written by this device; enrol it again with a token from an enrolled device"},
  };
  for (const auto& c : cases) {
    kv_->data = snapshot;
    c.change();
    auto opened = run(vault(c.fails == "bob" ? bob_ : alice_).open_secret("k"));
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().message(), c.message) << c.what;
    ASSERT_FALSE(opened.error().causes().empty()) << c.what;
    EXPECT_EQ(opened.error().causes().front(), c.cause) << c.what;
  }
  // Untouched, both devices open it.
  kv_->data = snapshot;
  EXPECT_EQ(text(run(vault(bob_).open_secret("k"))->plaintext), "v");
  EXPECT_EQ(text(run(vault(alice_).open_secret("k"))->plaintext), "v");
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
  EXPECT_EQ(run(vault(alice_).list_secrets())->size(), 1u);
  kv_->data["s.k"]["type"] = "changed";  // a top-level member is covered by the partial form too
  EXPECT_EQ(run(vault(alice_).open_secret("k")).error().message(), "check s.k");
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
