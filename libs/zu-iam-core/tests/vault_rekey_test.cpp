// Revoking a device re-keys the vault.

#include "zu_iam_core/secrets.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <initializer_list>
#include <set>
#include <tuple>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "../src/vault_internal.hpp"
#include "vault_fixture.hpp"
#include "zu_secrets/crypto.hpp"

namespace {

using namespace zu_iam_core_testing;

// Revoking a device moves the vault to a master it never held: what it
// wrote stays readable for the others, what comes after is closed to it.
TEST_F(IamCoreVaultTest, RevokingADeviceReKeysTheVault) {
  init_alice();
  ASSERT_TRUE(run(vault(alice_).put_secret("from-alice", bytes("a-value"), "t")));
  enrol(bob_, alice_);
  auto carol = *DeviceKey::generate();
  enrol(carol, alice_);
  ASSERT_TRUE(run(vault(carol).put_secret("from-carol", bytes("c-value"), "t")));
  const auto unused = *run(vault(alice_).issue_enrol_token("", 600));
  const SecretBytes old_master = master_of(alice_);
  const Value alice_record = at("d." + alice_.id);

  auto report = run(vault(bob_).revoke_device(alice_.id));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->removed);
  EXPECT_EQ(report->resealed, 2u);
  EXPECT_EQ(report->rekeyed, std::vector<std::string>{carol.id});
  EXPECT_TRUE(report->left_out.empty());
  EXPECT_TRUE(report->not_resealed.empty());
  EXPECT_EQ(report->withdrawn_tokens, 1u);
  EXPECT_FALSE(kv_->data.count("d." + alice_.id));
  EXPECT_FALSE(kv_->data.count("enrol." + unused.substr(0, 16)));
  EXPECT_EQ(at("d." + bob_.id).find("revoking"), nullptr);
  // The creator stays named in "meta".
  EXPECT_EQ(at("meta").member("owner"), Value(alice_.id));

  // Every remaining device reads everything, also what the revoked one wrote.
  for (const DeviceKey* device : {&bob_, &carol}) {
    EXPECT_EQ(text(run(vault(*device).open_secret("from-alice"))->plaintext), "a-value");
    EXPECT_EQ(text(run(vault(*device).open_secret("from-carol"))->plaintext), "c-value");
    EXPECT_TRUE(run(vault(*device).list_secrets())->refused.empty());
  }
  EXPECT_EQ(at("s.from-alice").member("writer"), Value(bob_.id));
  const SecretBytes new_master = master_of(bob_);
  EXPECT_FALSE(new_master == old_master);
  EXPECT_EQ(at("s.from-alice").member("fp"),
            Value(*zu_secrets::crypto::keyed_fingerprint(new_master, zu::as_bytes("a-value"))));

  // Nothing sealed from now on opens with the master the revoked device held.
  ASSERT_TRUE(run(vault(carol).put_secret("fresh", bytes("after"), "t")));
  auto sealed = zu_json::from_value<zu_secrets::SealedSecret>(at("s.fresh").member("sealed"));
  EXPECT_FALSE(zu_secrets::crypto::open_secret(old_master, *sealed));
  EXPECT_EQ(run(vault(alice_).put_secret("x", bytes("y"), "t")).error().message(),
            "this device is not enrolled in the vault \xE2\x80\x94 run pairing and approve it from a trusted device");
  // Its old record played back holds the old master, which the vault no
  // longer uses: refused before it opens anything.
  kv_->data["d." + alice_.id] = alice_record;
  auto played_back = run(vault(alice_).open_secret("fresh"));
  EXPECT_EQ(played_back.error().message(), "check d." + alice_.id);
  EXPECT_EQ(played_back.error().causes().back().rfind("this device's record holds master " +
                                                          *zu_secrets::crypto::master_id(old_master) + ", not master " +
                                                          *zu_secrets::crypto::master_id(new_master),
                                                      0),
            0u);
  kv_->data.erase("d." + alice_.id);
  // The creator no longer derives the master, and the device that re-keyed
  // did not create the vault.
  EXPECT_EQ(run(vault(alice_).recover_owner("")).error().message().rfind("the vault's master was replaced", 0), 0u);
  EXPECT_EQ(run(vault(bob_).recover_owner("")).error().message().rfind("this device (" + bob_.id + ") did not", 0),
            0u);

  // A device that joins now, with a token from a remaining one, reads it all.
  auto dave = *DeviceKey::generate();
  enrol(dave, bob_);
  EXPECT_EQ(text(run(vault(dave).open_secret("from-alice"))->plaintext), "a-value");
  EXPECT_EQ(text(run(vault(dave).open_secret("fresh"))->plaintext), "after");
  // Revoking a device that is not there changes nothing.
  EXPECT_FALSE(run(vault(bob_).revoke_device(alice_.id))->removed);
  EXPECT_EQ(run(vault(bob_).revoke_device(bob_.id)).error().message(), "refusing to revoke the device you are using");
}

// A device that missed several re-keys follows the chain in its record from
// the master it last used; a record that never proved its holder had the
// master gets nothing and is removed.
TEST_F(IamCoreVaultTest, DevicesThatMissedReKeysFollowTheChain) {
  init_alice();
  ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("v"), "t")));
  auto carol = *DeviceKey::generate(), dave = *DeviceKey::generate(), eve = *DeviceKey::generate();
  for (const DeviceKey* device : {&bob_, &carol, &dave}) enrol(*device, alice_);
  // eve enrols herself with a master of her own: no proof under the vault's.
  Vault as_eve(kv_, eve, "ns1");
  ASSERT_TRUE(run(as_eve.wrap_master_to_device(SecretBytes(zu::Bytes(32, 3)), device_public_value(eve), "", eve.id)));

  auto first = run(vault(alice_).revoke_device(dave.id));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->left_out.size(), 1u);
  EXPECT_EQ(first->left_out[0].first, eve.id);
  EXPECT_FALSE(kv_->data.count("d." + eve.id));
  ASSERT_TRUE(run(vault(alice_).revoke_device(bob_.id)));
  EXPECT_EQ(at("d." + carol.id).member("rekeyChain").size(), 2u);
  EXPECT_EQ(text(run(vault(carol).open_secret("k"))->plaintext), "v");
  EXPECT_EQ(pins_.at(carol.id + "/ns1")->held, *zu_secrets::crypto::master_id(master_of(alice_)));

  // A link out of place, or one whose MAC does not hold, breaks the way.
  for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void(Value&)>>>{
           {"links swapped", [](Value& chain) { std::swap((*chain.if_array())[0], (*chain.if_array())[1]); }},
           {"mac changed", [](Value& chain) { (*chain.if_array())[0]["mac"] = std::string(64, '0'); }},
           // The way starts, then a later link does not open or leads elsewhere.
           {"later mac changed", [](Value& chain) { (*chain.if_array())[1]["mac"] = std::string(64, '0'); }},
           {"a broken link between", [](Value& chain) {
              auto& links = *chain.if_array();
              Value broken = links[0];
              broken["mac"] = std::string(64, '0');
              links.insert(links.begin() + 1, std::move(broken));
            }}}) {
    auto dave_again = *DeviceKey::generate();
    enrol(dave_again, alice_);
    const std::string key = "d." + dave_again.id;
    enrol(carol, alice_);
    ASSERT_TRUE(run(vault(alice_).revoke_device(carol.id)));
    enrol(carol, alice_);
    ASSERT_TRUE(run(vault(alice_).revoke_device(carol.id)));
    ASSERT_EQ(at(key).member("rekeyChain").size(), 2u) << what;
    change(kv_->data[key]["rekeyChain"]);
    resign(key, alice_);
    auto refused = run(vault(dave_again).open_secret("k"));
    ASSERT_FALSE(refused) << what;
    EXPECT_EQ(refused.error().message(), "check " + key) << what;
  }
}

// A re-key that stops half way leaves every step done so far in place; the
// next run finishes it.
TEST_F(IamCoreVaultTest, AReKeyCutShortIsFinishedByTheNextRun) {
  init_alice();
  ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("v"), "t")));
  auto carol = *DeviceKey::generate();
  enrol(bob_, alice_);
  enrol(carol, alice_);
  ASSERT_TRUE(run(vault(bob_).put_secret("from-bob", bytes("b"), "t")));
  kv_->refuse_puts_of = "d." + carol.id;
  auto cut = run(vault(alice_).revoke_device(bob_.id));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "re-keying the vault (run the revoke again to finish it)");
  // The revoked device is out at once; the secret is not yet sealed under the
  // new master.
  EXPECT_FALSE(kv_->data.count("d." + bob_.id));
  EXPECT_EQ(at("d." + alice_.id).member("revoking").member("device"), Value(bob_.id));
  EXPECT_EQ(run(vault(alice_).unfinished_own_rekey()).value(), std::optional<std::string>(bob_.id));
  EXPECT_EQ(run(vault(carol).unfinished_own_rekey()).value(), std::optional<std::string>());
  EXPECT_EQ(run(vault(alice_).open_secret("k")).error().message(), "open secret");

  kv_->refuse_puts_of.clear();
  auto done = run(vault(alice_).revoke_device(bob_.id));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->removed);
  // What the revoked device wrote is checked against the key the first run
  // kept, its record being gone by now.
  EXPECT_EQ(done->resealed, 2u);
  EXPECT_TRUE(done->not_resealed.empty());
  EXPECT_EQ(text(run(vault(carol).open_secret("from-bob"))->plaintext), "b");
  EXPECT_EQ(done->rekeyed, std::vector<std::string>{carol.id});
  EXPECT_EQ(at("d." + alice_.id).find("revoking"), nullptr);
  EXPECT_EQ(run(vault(alice_).unfinished_own_rekey()).value(), std::optional<std::string>());
  EXPECT_FALSE(kv_->data.count("d." + bob_.id));
  EXPECT_EQ(text(run(vault(carol).open_secret("k"))->plaintext), "v");
  EXPECT_EQ(text(run(vault(alice_).open_secret("k"))->plaintext), "v");
}

// A revoked device keeps the old master and its key while its revoke's
// re-key is unfinished, and can write straight into the store. The re-key,
// run again, used to take what it wrote then as its own and seal it under
// the new master: the others opened the values the revoked device planted.
// What it wrote before the revoke began is kept; a cut short re-key whose
// record does not say that this was taken over (written by a program from
// before that) takes its writes as it did.
TEST_F(IamCoreVaultTest, WhatARevokedDeviceWritesDuringItsReKeyIsNotTaken) {
  for (const bool taken_over : {true, false}) {
    SetUp();
    auto carol = *DeviceKey::generate();
    init_alice();
    ASSERT_TRUE(run(vault(alice_).put_secret("x", bytes("x-alice"), "t")));
    enrol(bob_, alice_);
    enrol(carol, alice_);
    ASSERT_TRUE(run(vault(carol).put_secret("before", bytes("c-before"), "t")));
    const SecretBytes old_master = master_of(carol);
    kv_->refuse_puts_of = "d." + bob_.id;
    ASSERT_FALSE(run(vault(alice_).revoke_device(carol.id)));
    kv_->refuse_puts_of.clear();
    ASSERT_FALSE(kv_->data.count("d." + carol.id));
    if (!taken_over) {
      Value& own = kv_->data["d." + alice_.id];
      ASSERT_NE(own.find("revoking"), nullptr);
      ASSERT_EQ(own["revoking"].if_object()->erase("takenOver"), 1u);
      resign("d." + alice_.id, alice_);
    }

    const Vault as_carol = vault(carol);
    for (const auto& [name, value, version] :
         {std::tuple{"new", "c-new", 1u}, std::tuple{"x", "c-x", 2u}}) {
      const SecretBytes plain = bytes(value);
      SecretSummary summary{name, "t", *zu_secrets::crypto::keyed_fingerprint(old_master, plain),
                            "2024-01-01T00:00:00.000Z", std::nullopt, std::nullopt, version};
      Value record = zu_iam_core::secrets::detail::secret_record(
          as_carol, summary, zu_secrets::crypto::seal_secret(old_master, plain)->to_value());
      ASSERT_TRUE(zu_secrets::records::sign_complete(carol, record));
      kv_->data["s." + std::string(name)] = std::move(record);
    }

    auto done = run(vault(alice_).revoke_device(carol.id));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(text(run(vault(bob_).open_secret("before"))->plaintext), "c-before") << taken_over;
    if (!taken_over) {
      // Checked against the key the first run kept.
      EXPECT_EQ(text(run(vault(bob_).open_secret("new"))->plaintext), "c-new");
      continue;
    }
    std::vector<std::string> left;
    for (const auto& [name, why] : done->not_resealed) {
      left.push_back(name);
      EXPECT_EQ(why.message(), "it was written by the revoked device " + carol.id + " after its revoke began");
    }
    EXPECT_EQ(left, (std::vector<std::string>{"new", "x"}));
    for (const char* name : {"new", "x"}) {
      auto opened = run(vault(bob_).open_secret(name));
      EXPECT_FALSE(opened) << name << " opens at " << text(opened->plaintext);
    }
  }
}

// What the revoked device wrote is taken over before the revoke is
// recorded, so this device's own record does not grow with it by a byte. A
// list of those records in it (some 75 bytes a secret) grew past what a
// re-key writes back at some 3,500 secrets, and past what one request
// carries at some 14,000: a device that had written that many could not be
// revoked.
TEST_F(IamCoreVaultTest, ADeviceIsRevokedWhateverItWrote) {
  std::vector<std::size_t> recorded;  // this device's record as the revoke's first write left it
  for (const int written : {1, 40}) {
    SetUp();
    auto carol = *DeviceKey::generate();
    init_alice();
    enrol(bob_, alice_);
    enrol(carol, alice_);
    ASSERT_TRUE(run(vault(carol).put_secret("c1000", bytes("v"), "t")));
    const Value copy = at("s.c1000");
    for (int i = 1; i < written; ++i) {
      const std::string name = "c" + std::to_string(1000 + i);
      Value& record = kv_->data["s." + name] = copy;
      record["name"] = name;
      ASSERT_TRUE(zu_secrets::records::sign_complete(carol, record));
    }
    kv_->refuse_puts_of = "d." + bob_.id;
    ASSERT_FALSE(run(vault(alice_).revoke_device(carol.id)));
    kv_->refuse_puts_of.clear();
    recorded.push_back(zu_json::to_compact(at("d." + alice_.id)).size());

    auto done = run(vault(alice_).revoke_device(carol.id));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->resealed, static_cast<std::size_t>(written));
    EXPECT_TRUE(done->not_resealed.empty());
    EXPECT_EQ(text(run(vault(bob_).open_secret("c" + std::to_string(999 + written)))->plaintext), "v");
  }
  EXPECT_EQ(recorded[0], recorded[1]);
  EXPECT_LT(recorded[1], 4096u);
}

// A revoke cut short while it takes over what the device wrote has written
// nothing that says a revoke began: the device is still enrolled, and the
// next run takes over what is left and what it wrote meanwhile. A record of
// it that does not open stops neither run, and is named for what it is.
TEST_F(IamCoreVaultTest, ATakeOverCutShortIsStartedOver) {
  auto carol = *DeviceKey::generate();
  init_alice();
  enrol(bob_, alice_);
  enrol(carol, alice_);
  for (const char* name : {"a", "b", "z"}) ASSERT_TRUE(run(vault(carol).put_secret(name, bytes(name), "t")));
  kv_->data["s.z"]["sealed"] = zu_secrets::crypto::seal_secret(SecretBytes(zu::Bytes(32, 7)), bytes("z"))->to_value();
  ASSERT_TRUE(zu_secrets::records::sign_complete(carol, kv_->data["s.z"]));
  kv_->refuse_puts_of = "s.b";
  auto cut = run(vault(alice_).revoke_device(carol.id));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "put refused");
  kv_->refuse_puts_of.clear();
  EXPECT_EQ(at("d." + alice_.id).find("revoking"), nullptr);
  EXPECT_EQ(at("s.a").member("writer"), Value(alice_.id));
  EXPECT_EQ(at("s.b").member("writer"), Value(carol.id));
  ASSERT_TRUE(run(vault(carol).put_secret("c", bytes("c"), "t")));

  auto done = run(vault(alice_).revoke_device(carol.id));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->resealed, 3u);
  ASSERT_EQ(done->not_resealed.size(), 1u);
  EXPECT_EQ(done->not_resealed[0].first, "z");
  EXPECT_EQ(done->not_resealed[0].second.message(), "it does not open under the vault's master");
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(text(run(vault(bob_).open_secret(name))->plaintext), name);
}

}  // namespace

namespace {

// The namespace as a device stopped after `left` requests sees it: every
// request after them fails.
class StoppedKv : public VaultKv {
 public:
  StoppedKv(std::shared_ptr<const VaultKv> store, int left) : store_(std::move(store)), left_(left) {}
  boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
    if (stopped()) co_return zu::unexpected(zu::Error("stopped"));
    co_return co_await store_->get(std::move(key));
  }
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    if (stopped()) co_return zu::unexpected(zu::Error("stopped"));
    co_return co_await store_->put(std::move(key), std::move(value));
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    if (stopped()) co_return zu::unexpected(zu::Error("stopped"));
    co_return co_await store_->del(std::move(key));
  }
  boost::asio::awaitable<Result<Page>> list_page(std::string prefix) const override {
    if (stopped()) co_return zu::unexpected(zu::Error("stopped"));
    co_return co_await store_->list_page(std::move(prefix));
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    auto page = co_await list_page(std::move(prefix));
    if (!page) co_return zu::unexpected(std::move(page).error());
    co_return std::move(page->entries);
  }

 private:
  bool stopped() const { return left_-- <= 0; }
  std::shared_ptr<const VaultKv> store_;
  mutable int left_;
};

}  // namespace

// A revoke of carol stopped after each number of requests, while bob signs
// in the partial form and carol writes on, then run again: what bob and
// carol wrote before opens for the remaining devices, and the report names
// exactly the secrets it leaves to nobody.
TEST_F(IamCoreVaultTest, AReKeyStoppedAnywhereBesideAPartialFormWriterAndTheRevokedDevice) {
  auto carol = *DeviceKey::generate();
  init_alice();
  enrol(bob_, alice_);
  enrol(carol, alice_);
  ASSERT_TRUE(run(vault(bob_).put_secret("k", bytes("from bob"), "t")));
  ASSERT_TRUE(run(vault(carol).put_secret("c", bytes("from carol"), "t")));
  resign_partial("d." + bob_.id, bob_);
  resign_partial("s.k", bob_);
  const auto start = kv_->data;
  std::map<std::string, std::optional<std::string>> start_pins;
  for (const auto& [id, pin] : pins_) start_pins[id] = pin->held;
  int late_taken = 0, late_left = 0;
  for (int k = 0;; ++k) {
    kv_->data = start;
    for (const auto& [id, held] : start_pins) pins_[id]->held = held;
    versions_.clear();
    secs_ = 1'000;
    Vault stopped = vault(alice_);
    stopped.kv = std::make_shared<StoppedKv>(kv_, k);
    auto first = run(stopped.revoke_device(carol.id));
    if (first) break;
    // Carol keeps the old master and her key, and writes on.
    const bool wrote = run(vault(carol).put_secret("late", bytes("late"), "t")).has_value();
    secs_ += kClaimLifetimeSecs + 1;
    auto done = run(vault(alice_).revoke_device(carol.id));
    const std::string at = "stopped at " + std::to_string(k);
    ASSERT_TRUE(done) << at << ": " << done.error().message();
    std::set<std::string> named;
    for (const auto& [name, why] : done->not_resealed) named.insert(name);
    for (const auto& [name, value] : {std::pair{"k", "from bob"}, std::pair{"c", "from carol"}}) {
      EXPECT_EQ(named.count(name), 0u) << at << " " << name;
      for (const DeviceKey* device : {&alice_, &bob_}) {
        auto opened = run(vault(*device).open_secret(name));
        EXPECT_EQ(opened ? text(opened->plaintext) : describe(opened.error()), value) << at << " " << name << " " << device->id;
      }
    }
    if (wrote) {
      const bool opens = run(vault(alice_).open_secret("late")).has_value();
      EXPECT_NE(opens, named.count("late") > 0) << at;
      ++(opens ? late_taken : late_left);
    }
    EXPECT_FALSE(run(vault(carol).unwrap_master())) << at;
  }
  // Stopped before the revoke was recorded, the next run takes her late
  // write over; after, it leaves it.
  EXPECT_GT(late_taken, 0);
  EXPECT_GT(late_left, 0);
}

// A device enrolled before records carried a membership proof proves it the
// next time it opens the vault, so a later re-key keeps it; one that never
// opened the vault since is left out with a reason.
TEST_F(IamCoreVaultTest, DevicesFromBeforeMembershipProofsProveItOnTheirNextUse) {
  init_alice();
  ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("v"), "t")));
  auto carol = *DeviceKey::generate(), dave = *DeviceKey::generate();
  for (const DeviceKey* device : {&bob_, &carol, &dave}) {
    enrol(*device, alice_);
    const std::string key = "d." + device->id;
    const Value added_at = at(key).member("addedAt");
    kv_->data[key].if_object()->erase("memberProof");
    resign(key, *device);
    pins_.erase(device->id + "/ns1");
    if (device == &carol) {
      EXPECT_EQ(text(run(vault(carol).open_secret("k"))->plaintext), "v");
      EXPECT_NE(at(key).find("memberProof"), nullptr);
      EXPECT_EQ(at(key).member("addedAt"), added_at);
      EXPECT_EQ(at(key).member("writer"), Value(carol.id));
    }
  }

  auto report = run(vault(alice_).revoke_device(bob_.id));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->rekeyed, std::vector<std::string>{carol.id});
  ASSERT_EQ(report->left_out.size(), 1u);
  EXPECT_EQ(report->left_out[0].first, dave.id);
  EXPECT_EQ(text(run(vault(carol).open_secret("k"))->plaintext), "v");
}

// A listing the host cut is listed on from the next byte of the last key it
// reached: every key comes once, in key order.
TEST_F(IamCoreVaultTest, ACutListingIsListedOnFromWhereItStopped) {
  init_alice();
  enrol(bob_, alice_);
  ASSERT_TRUE(run(vault(alice_).put_secret("one", bytes("v"), "t")));
  const Value copy = at("s.one");
  kv_->data.erase("s.one");
  // 600 names under "s.0" and 600 under "s.1": the first listing stops within "s.1".
  std::vector<std::string> names;
  for (int i = 0; i < 1200; ++i) {
    names.push_back((i < 600 ? "0" : "1") + std::to_string(1000 + i));
    kv_->data["s." + names.back()] = copy;  // each refused: it names another secret
  }
  kv_->lists = 0;
  auto report = run(vault(bob_).revoke_device(alice_.id));
  ASSERT_TRUE(report) << report.error().message();
  std::vector<std::string> listed;
  for (const auto& [name, why] : report->not_resealed) listed.push_back(name);
  EXPECT_EQ(listed, names);
  // The re-key claims, "d." twice, "s." twice (what the revoked device
  // wrote, taken over, then the reseal), "enrol." once, and each time "s.1"
  // to "s.\xFF"; "s.0" was reached whole.
  EXPECT_EQ(kv_->lists, 6 + 2 * (256 - '1'));
}

// Keys a host lists outside the asked prefix are no keys of the listing:
// they used to be cut by the prefix's length, which a shorter key fails.
TEST_F(IamCoreVaultTest, ListedKeysOutsideThePrefixAreDropped) {
  init_alice();
  enrol(bob_, alice_);
  ASSERT_TRUE(run(vault(alice_).put_secret("kept", bytes("v"), "t")));
  kv_->stray = {{"x", Value::object()}, {"other.key", Value::object()}};
  EXPECT_EQ(run(vault(alice_).sweep_enrolments()).value_or(99), 0u);
  auto report = run(vault(alice_).revoke_device(bob_.id));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->resealed, 1u);
  EXPECT_TRUE(report->left_out.empty());
  EXPECT_TRUE(report->not_resealed.empty());
  kv_->stray.clear();
  EXPECT_EQ(text(run(vault(alice_).open_secret("kept"))->plaintext), "v");
}

// A device record the store fails to return while a re-key checks a secret's
// writer, or the revoked device's own, decides nothing: the re-key stops to
// be run again, and no secret is left sealed under the old master.
TEST_F(IamCoreVaultTest, AStoreFailureWhileReKeyingLosesNoSecret) {
  auto carol = *DeviceKey::generate();
  // The revoke reads the revoked device's record once before its key.
  for (const auto& [failing, nth] : {std::pair{&bob_, 1}, std::pair{&carol, 2}}) {
    SetUp();
    carol = *DeviceKey::generate();
    init_alice();
    enrol(bob_, alice_);
    enrol(carol, alice_);
    ASSERT_TRUE(run(vault(bob_).put_secret("from-bob", bytes("b"), "t")));
    ASSERT_TRUE(run(vault(carol).put_secret("from-carol", bytes("c"), "t")));
    kv_->failing_get["d." + failing->id] = nth;
    auto cut = run(vault(alice_).revoke_device(carol.id));
    if (!cut) {
      auto done = run(vault(alice_).revoke_device(carol.id));
      ASSERT_TRUE(done) << done.error().message();
    } else {
      EXPECT_TRUE(cut->not_resealed.empty());
    }
    for (const DeviceKey* device : {&alice_, &bob_}) {
      for (const auto& [name, value] : {std::pair{"from-bob", "b"}, std::pair{"from-carol", "c"}}) {
        auto opened = run(vault(*device).open_secret(name));
        EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), value) << failing->id << " " << name;
      }
    }
  }
}

// A device whose re-key was cut short after the revoked device's record
// was gone, enrolled again with a token that still carries the old master,
// would drop its unfinished re-key: the revoke run again finds nothing to
// revoke, and the vault stays on the master the revoked device holds.
TEST_F(IamCoreVaultTest, ARedemptionDoesNotDropThisDevicesUnfinishedReKey) {
  auto carol = *DeviceKey::generate();
  init_alice();
  enrol(bob_, alice_);
  enrol(carol, alice_);
  const SecretBytes old_master = master_of(carol);
  kv_->refuse_puts_of = "d." + bob_.id;
  ASSERT_FALSE(run(vault(alice_).revoke_device(carol.id)));
  kv_->refuse_puts_of.clear();
  ASSERT_FALSE(kv_->data.count("d." + carol.id));

  auto token = run(vault(bob_).issue_enrol_token("", 60));
  ASSERT_TRUE(token) << token.error().message();
  auto redeemed = run(vault(alice_).redeem_enrol_token(*token, ""));
  ASSERT_FALSE(redeemed);
  EXPECT_EQ(redeemed.error().message(), "this device has not finished the re-key that revokes " + carol.id +
                                            "; run the revoke again to finish it before enrolling");
  auto finished = run(vault(alice_).revoke_device(carol.id));
  ASSERT_TRUE(finished) << finished.error().message();
  ASSERT_TRUE(run(vault(bob_).put_secret("after", bytes("v"), "t")));
  auto sealed = zu_json::from_value<zu_secrets::SealedSecret>(at("s.after").member("sealed"));
  EXPECT_FALSE(zu_secrets::crypto::open_secret(old_master, *sealed));
}

// A device enrolled while a re-key is cut short, with a token of a device
// the re-key already reached, holds the new master before "meta" names it:
// the vault's master all the same, once the re-key is run again. What it
// wrote meanwhile was reported as not resealed (its record proves only the
// new master), and a later revoke that finished the re-key reported it so
// after resealing it.
TEST_F(IamCoreVaultTest, AnEnrolmentFromTheNewMasterOfAReKeyCutShortCounts) {
  auto carol = *DeviceKey::generate();
  auto dave = *DeviceKey::generate();
  init_alice();
  ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("v"), "t")));
  enrol(bob_, alice_);
  enrol(carol, alice_);
  kv_->refuse_puts_of = "s.";
  ASSERT_FALSE(run(vault(alice_).revoke_device(carol.id)));
  kv_->refuse_puts_of.clear();
  enrol(dave, bob_);
  auto put = run(vault(dave).put_secret("d", bytes("1"), "t"));
  ASSERT_TRUE(put) << put.error().message();
  auto finished = run(vault(alice_).revoke_device(carol.id));
  ASSERT_TRUE(finished) << finished.error().message();
  // What that device wrote is under the new master already, not lost.
  for (const auto& [name, why] : finished->not_resealed) ADD_FAILURE() << name << ": " << describe(why);
  for (const DeviceKey* device : {&alice_, &bob_, &dave}) {
    for (const auto& [name, value] : {std::pair{"k", "v"}, std::pair{"d", "1"}}) {
      auto opened = run(vault(*device).open_secret(name));
      EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), value) << device->id << " " << name;
    }
  }
}

// A device left out of a re-key (its record proves nothing) loses its
// record, and what it wrote is not resealed: a record that proves nothing
// is what anyone who can write the store could plant, and resealing would
// sign its writes into the vault for good.
TEST_F(IamCoreVaultTest, WhatALeftOutDeviceWroteIsNotResealed) {
  init_alice();
  auto dave = *DeviceKey::generate(), erin = *DeviceKey::generate();
  enrol(bob_, alice_);
  for (const DeviceKey* device : {&dave, &erin}) {
    enrol(*device, alice_);
    ASSERT_TRUE(run(vault(*device).put_secret("from-" + device->id, bytes("d"), "t")));
    const std::string key = "d." + device->id;
    kv_->data[key].if_object()->erase("memberProof");
    // A re-key chain none of whose links was made under the master proves
    // nothing either.
    if (device == &erin) {
      Value link = Value::object();
      link["next"] = std::string(16, 'a');
      link["mac"] = std::string(64, '0');
      kv_->data[key]["rekeyChain"] = Value::array();
      kv_->data[key]["rekeyChain"].if_array()->push_back(std::move(link));
    }
    resign(key, *device);
  }

  auto report = run(vault(alice_).revoke_device(bob_.id));
  ASSERT_TRUE(report) << report.error().message();
  std::set<std::string> left_out;
  for (const auto& [id, why] : report->left_out) left_out.insert(id);
  EXPECT_EQ(left_out, (std::set<std::string>{dave.id, erin.id}));
  ASSERT_EQ(report->not_resealed.size(), 2u);
  for (const auto& [name, why] : report->not_resealed) {
    const std::string id = name.substr(std::string("from-").size());
    EXPECT_EQ(why.causes().back(), "the device record of " + id + " does not prove it held the vault's master");
  }
  for (const DeviceKey* device : {&dave, &erin}) {
    EXPECT_FALSE(kv_->data.count("d." + device->id));
    EXPECT_FALSE(run(vault(alice_).open_secret("from-" + device->id)));
  }
}

// A device whose own re-key was cut short, asked to revoke another device,
// finishes that re-key first: what the finish left out (devices removed,
// secrets not resealed) is reported with the revoke it was run for, each
// secret once, for the reason the finish found.
TEST_F(IamCoreVaultTest, ARevokeThatFinishesAnEarlierReKeyReportsItsLosses) {
  init_alice();
  auto carol = *DeviceKey::generate(), dave = *DeviceKey::generate(), erin = *DeviceKey::generate();
  for (const DeviceKey* device : {&bob_, &carol, &dave, &erin}) enrol(*device, alice_);
  ASSERT_TRUE(run(vault(erin).put_secret("from-erin", bytes("e"), "t")));
  kv_->data["d." + erin.id].if_object()->erase("memberProof");
  resign("d." + erin.id, erin);
  kv_->refuse_puts_of = "d." + bob_.id;
  ASSERT_FALSE(run(vault(alice_).revoke_device(carol.id)));
  kv_->refuse_puts_of.clear();
  ASSERT_EQ(run(vault(alice_).unfinished_own_rekey()).value(), std::optional<std::string>(carol.id));

  auto report = run(vault(alice_).revoke_device(dave.id));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->removed);
  EXPECT_FALSE(kv_->data.count("d." + erin.id));
  ASSERT_EQ(report->left_out.size(), 1u);
  EXPECT_EQ(report->left_out[0].first, erin.id);
  ASSERT_EQ(report->not_resealed.size(), 1u);
  EXPECT_EQ(report->not_resealed[0].first, "from-erin");
  EXPECT_EQ(report->not_resealed[0].second.causes().back(),
            "the device record of " + erin.id + " does not prove it held the vault's master");
  EXPECT_EQ(report->rekeyed, std::vector<std::string>{bob_.id});
}

// A host that plays back this device's own record from a re-key it has
// since finished (still "revoking", and of the same master) has it finish
// that re-key once more at its next revoke: the revoked device, enrolled
// again since with a token of the new master, had its record deleted
// unasked, and was reported nowhere.
TEST_F(IamCoreVaultTest, AFinishedReKeyPlayedBackRemovesNoDeviceEnrolledSince) {
  auto carol = *DeviceKey::generate();
  cut_revoke_of_bob(carol);
  const Value revoking = at("d." + alice_.id);
  ASSERT_EQ(revoking.member("revoking").member("device"), Value(bob_.id));
  ASSERT_TRUE(run(vault(alice_).revoke_device(bob_.id)));
  enrol(bob_, alice_);
  ASSERT_TRUE(run(vault(bob_).open_secret("k")));

  kv_->data["d." + alice_.id] = revoking;
  auto report = run(vault(alice_).revoke_device(carol.id));
  ASSERT_TRUE(report) << describe(report.error());
  EXPECT_TRUE(report->removed);
  EXPECT_EQ(report->rekeyed, std::vector<std::string>{bob_.id});
  EXPECT_TRUE(report->left_out.empty());
  EXPECT_FALSE(kv_->data.count("d." + carol.id));
  auto opened = run(vault(bob_).open_secret("k"));
  EXPECT_EQ(opened ? text(opened->plaintext) : describe(opened.error()), "v");
}

// A host that says every listing was cut, each time with one key a byte
// longer than the prefix, drives the listing one byte deeper per request
// until its bound: the prefixes still to list must not pile up meanwhile
// (they used to hold 256 copies of each deeper prefix: tens of MB at 512
// listings, gigabytes at the bound of 4,096).
namespace {

std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class EndlesslyCutKv : public MemoryKv {
 public:
  boost::asio::awaitable<Result<Page>> list_page(std::string prefix) const override {
    ++lists;
    peak = std::max(peak, allocated_bytes());
    Page out;
    out.entries.emplace_back(prefix + '\0', Value::object());
    out.more = true;
    co_return out;
  }
  mutable std::size_t peak = 0;
};

TEST_F(IamCoreVaultTest, AListingCutOverAndOverKeepsLittleInHand) {
  auto kv = std::make_shared<EndlesslyCutKv>();
  Vault v(kv, alice_, "ns1");
  const std::size_t before = allocated_bytes();
  auto listed = run(zu_iam_core::secrets::detail::list_all(v, "enrol.", 512));
  ASSERT_FALSE(listed);
  EXPECT_EQ(kv->lists, 512);
  EXPECT_LT(kv->peak - before, std::size_t{4} << 20);
}

}  // namespace
