// Two devices at once against the vault: revokes, writes, enrolments and
// recovery that overlap a re-key.

#include "zu_iam_core/secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <utility>

#include "../src/vault_internal.hpp"
#include "vault_fixture.hpp"
#include "zu_secrets/crypto.hpp"

namespace {
using namespace zu_iam_core_testing;
}  // namespace

namespace {

// Two devices each revoking another at the same moment, from one master:
// each used to hand its own new master to the devices it reached and drop
// the other's records as unproven, and both reported success over a split
// vault. Now at most one goes on; the other is told to try again.
TEST_F(IamCoreVaultTest, TwoRevokesAtOnceLeaveOneVault) {
  init_alice();
  ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("v"), "t")));
  auto carol = *DeviceKey::generate(), dave = *DeviceKey::generate();
  for (const DeviceKey* device : {&bob_, &carol, &dave}) enrol(*device, alice_);
  const std::vector<std::pair<const DeviceKey*, const DeviceKey*>> revokes{{&alice_, &carol}, {&bob_, &dave}};
  kv_->yield = true;
  std::deque<Vault> vaults;  // each outlives its operation
  std::vector<boost::asio::awaitable<Result<RevokeReport>>> tasks;
  for (const auto& [by, target] : revokes) tasks.push_back(vaults.emplace_back(vault(*by)).revoke_device(target->id));
  auto out = run_at_once(std::move(tasks));
  kv_->yield = false;
  for (std::size_t i = 0; i < revokes.size(); ++i) {
    if (out[i]) continue;
    EXPECT_EQ(out[i].error().message(), "another device is re-keying the vault at the same moment; try again");
    auto again = run(vault(*revokes[i].first).revoke_device(revokes[i].second->id));
    ASSERT_TRUE(again) << again.error().message();
  }
  for (const DeviceKey* device : {&alice_, &bob_}) {
    auto opened = run(vault(*device).open_secret("k"));
    EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), "v") << device->id;
  }
  for (const DeviceKey* device : {&carol, &dave}) EXPECT_FALSE(kv_->data.count("d." + device->id));
  for (const auto& [key, value] : kv_->data) EXPECT_FALSE(key.starts_with("rekey.")) << key;
}

}  // namespace

namespace {

// A namespace whose puts of one key wait until they are let through, as a
// slow peer holds one writer in the middle.
class HoldingKv : public MemoryKv {
 public:
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    if (key == held_key) {
      held = true;
      while (!released) co_await pause();
    }
    co_return co_await MemoryKv::put(std::move(key), std::move(value));
  }
  std::string held_key;
  mutable bool held = false;
  bool released = false;
};

// Runs `op` until its put is held, then `revoker`'s revoke of `target` to
// its end, then lets the held put through; both results.
template <class T>
std::pair<T, Result<RevokeReport>> across_a_revoke(HoldingKv& kv, boost::asio::awaitable<T> op, const Vault& revoker,
                                                   std::string target) {
  std::optional<T> done;
  std::optional<Result<RevokeReport>> revoked;
  boost::asio::io_context io;
  const auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  boost::asio::co_spawn(io, keep(std::move(op), done), rethrow);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (!kv.held) co_await MemoryKv::pause();
        revoked = co_await revoker.revoke_device(target);
        kv.released = true;
      },
      rethrow);
  io.run();
  return {std::move(*done), std::move(*revoked)};
}

// A secret written while another device revokes a third: the writer had
// unwrapped the old master, and its put lands after the re-key. It used to
// stay sealed under the old master: the remaining devices could not open it,
// and the revoked device, which held that master, could.
TEST_F(IamCoreVaultTest, ASecretWrittenAcrossAReKeyIsSealedUnderTheNewMaster) {
  auto kv = std::make_shared<HoldingKv>();
  kv_ = kv;
  init_alice();
  auto carol = *DeviceKey::generate();
  enrol(bob_, alice_);
  enrol(carol, alice_);
  const SecretBytes old_master = master_of(alice_);
  kv->held_key = "s.late";
  Vault as_carol = vault(carol);
  auto [written, revoked] =
      across_a_revoke(*kv, as_carol.put_secret("late", bytes("written"), "t"), vault(alice_), bob_.id);
  ASSERT_TRUE(revoked) << revoked.error().message();
  ASSERT_TRUE(written) << written.error().message();
  for (const DeviceKey* device : {&alice_, &carol}) {
    auto opened = run(vault(*device).open_secret("late"));
    EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), "written") << device->id;
  }
  auto sealed = zu_json::from_value<zu_secrets::SealedSecret>(at("s.late").member("sealed"));
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(zu_secrets::crypto::open_secret(old_master, *sealed));
}

}  // namespace

namespace {

// A device redeeming a token while another revokes a third: its record,
// wrapping the master the token carried, used to land after the re-key had
// passed the devices by, and it was told it was enrolled with a master the
// revoked device holds and the vault no longer uses.
TEST_F(IamCoreVaultTest, AnEnrolmentAcrossAReKeyIsNotLeftOnTheOldMaster) {
  auto kv = std::make_shared<HoldingKv>();
  kv_ = kv;
  init_alice();
  auto carol = *DeviceKey::generate();
  enrol(bob_, alice_);
  const auto token = *run(vault(alice_).issue_enrol_token("", 600));
  kv->held_key = "d." + carol.id;
  Vault as_carol = vault(carol);
  auto [redeemed, revoked] = across_a_revoke(*kv, as_carol.redeem_enrol_token(token, ""), vault(alice_), bob_.id);
  ASSERT_TRUE(revoked) << revoked.error().message();
  ASSERT_TRUE(run(vault(alice_).put_secret("after", bytes("v"), "t")));
  if (redeemed) {
    auto opened = run(vault(carol).open_secret("after"));
    EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), "v");
  } else {
    EXPECT_EQ(redeemed.error().message(),
              "the vault was re-keyed while this device enrolled; ask an enrolled device for a new token");
    EXPECT_FALSE(kv_->data.count("d." + carol.id));
  }
}

}  // namespace

namespace {

// A namespace whose every request takes `step` seconds of the clock, and
// which notes each write made while `device` had no live re-key claim (by
// that clock, on either side). After `set_back_after` writes the clock is
// set back by `set_back` seconds, as a device's clock is put right.
class SlowKv : public MemoryKv {
 public:
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    note_write(key);
    co_return co_await MemoryKv::put(std::move(key), std::move(value));
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    note_write(key);
    co_return co_await MemoryKv::del(std::move(key));
  }
  boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
    if (secs != nullptr) *secs += step;
    co_return co_await MemoryKv::get(std::move(key));
  }
  void note_write(const std::string& key) const {
    if (secs == nullptr) return;
    *secs += step;
    if (key.starts_with("rekey.claim.")) return;
    auto claim = data.find("rekey.claim." + device);
    const Value* ts = claim == data.end() ? nullptr : claim->second.find("ts");
    const auto stamp = zu_json::from_value<std::int64_t>(ts == nullptr ? Value() : *ts);
    if (!stamp || *stamp < *secs - kClaimLifetimeSecs || *stamp > *secs + kClaimLifetimeSecs) {
      unclaimed.push_back(key);
    }
    if (++writes == set_back_after) *secs -= set_back;
  }
  std::int64_t* secs = nullptr;
  std::int64_t step = 0;
  std::int64_t set_back = 0;
  int set_back_after = 0;
  mutable int writes = 0;
  std::string device;
  mutable std::vector<std::string> unclaimed;
};

// A re-key over a slow store outlasts a claim's lifetime: its claim is
// renewed as it goes, so that no other re-key can start beside it. A
// device's clock set back while it re-keys: its claim, stamped before, then
// lay ahead of every clock that reads the new time by the step, and looked
// lapsed to them until the clock caught up with it.
TEST_F(IamCoreVaultTest, ALongReKeyKeepsItsClaimLive) {
  struct Case {
    std::int64_t step, set_back;
    int set_back_after;
  };
  for (const Case& c : {Case{25, 0, 0}, Case{1, 2 * kClaimLifetimeSecs, 3}}) {
    SCOPED_TRACE(c.set_back);
    SetUp();
    auto kv = std::make_shared<SlowKv>();
    kv_ = kv;
    init_alice();
    enrol(bob_, alice_);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(run(vault(alice_).put_secret("k" + std::to_string(i), bytes("v"), "t")));
    kv->secs = &secs_;
    kv->step = c.step;
    kv->set_back = c.set_back;
    kv->set_back_after = c.set_back_after;
    kv->device = alice_.id;
    const std::int64_t start = secs_;
    auto report = run(vault(alice_).revoke_device(bob_.id));
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->resealed, 12u);
    if (c.set_back == 0) {
      EXPECT_GT(secs_ - start, kClaimLifetimeSecs + kClaimWorkSecs);
    }
    EXPECT_EQ(kv->unclaimed, std::vector<std::string>{});
  }
}

}  // namespace

namespace {

// A re-key cut short on one device, then another device's revoke: the second
// re-key used to start from whichever master it held, and either deleted the
// first device's record as unproven or dropped its unfinished re-key, so
// that secrets still sealed under the master the first started from, or
// already under the one it made, opened for nobody. It is refused until the
// first re-key is finished.
TEST_F(IamCoreVaultTest, AReKeyCutShortIsFinishedBeforeAnotherStarts) {
  for (const std::string cut_at : {"d.", "s.b"}) {
    SetUp();
    init_alice();
    auto carol = *DeviceKey::generate(), dave = *DeviceKey::generate();
    for (const DeviceKey* device : {&bob_, &carol, &dave}) enrol(*device, alice_);
    ASSERT_TRUE(run(vault(alice_).put_secret("a", bytes("1"), "t")));
    ASSERT_TRUE(run(vault(alice_).put_secret("b", bytes("2"), "t")));
    // Before bob is given the new master, or while the secrets are resealed.
    kv_->refuse_puts_of = cut_at == "d." ? "d." + bob_.id : cut_at;
    ASSERT_FALSE(run(vault(alice_).revoke_device(carol.id)));
    kv_->refuse_puts_of.clear();
    auto refused = run(vault(bob_).revoke_device(dave.id));
    ASSERT_FALSE(refused) << cut_at;
    EXPECT_EQ(refused.error().message(), "device " + alice_.id + " has not finished the re-key that revokes " +
                                             carol.id + "; run the revoke again on that device first")
        << cut_at;
    ASSERT_TRUE(run(vault(alice_).revoke_device(carol.id)));
    ASSERT_TRUE(run(vault(bob_).revoke_device(dave.id)));
    for (const DeviceKey* device : {&alice_, &bob_}) {
      for (const auto& [name, value] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
        auto opened = run(vault(*device).open_secret(name));
        EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), value) << cut_at << " " << name;
      }
    }
  }
}

}  // namespace

namespace {

// A namespace that runs a step of another device's once, just before or
// just after a put of a key that starts so, as a host interleaves writers.
class SteppingKv : public MemoryKv {
 public:
  using Step = std::function<boost::asio::awaitable<void>()>;
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    const bool stepped = key.starts_with(stepped_key);
    if (stepped && before) co_await std::exchange(before, nullptr)();
    auto stored = co_await MemoryKv::put(key, std::move(value));
    if (stepped && after) co_await std::exchange(after, nullptr)();
    co_return stored;
  }
  std::string stepped_key;
  mutable Step before, after;
};

// Alice's vault over a namespace that steps, with the devices she enrolled.
class SteppingVaultTest : public IamCoreVaultTest {
 protected:
  SteppingKv& stepping(std::initializer_list<const DeviceKey*> enrolled) {
    auto kv = std::make_shared<SteppingKv>();
    kv_ = kv;
    init_alice();
    for (const DeviceKey* device : enrolled) enrol(*device, alice_);
    return *kv;
  }
};

// A secret written while another device revokes a third, and written again
// by a third device right after it landed: the first writer, finding the
// master moved, used to seal its value once more and put it back over the
// newer one, whose writer was told it was stored and then found an older
// version put back.
TEST_F(SteppingVaultTest, ASecretSealedAgainAfterAReKeyDoesNotReplaceANewerWrite) {
  auto carol = *DeviceKey::generate();
  SteppingKv& kv = stepping({&bob_, &carol});
  Vault as_alice = vault(alice_), as_carol = vault(carol);
  std::optional<Result<RevokeReport>> revoked;
  std::optional<Result<SecretSummary>> newer;
  kv.stepped_key = "s.late";
  kv.before = [&]() -> boost::asio::awaitable<void> { revoked = co_await as_alice.revoke_device(bob_.id); };
  kv.after = [&]() -> boost::asio::awaitable<void> {
    newer = co_await as_alice.put_secret("late", bytes("newer"), "t");
  };
  auto written = run(as_carol.put_secret("late", bytes("written"), "t"));
  ASSERT_TRUE(revoked && *revoked) << (revoked ? revoked->error().message() : "no revoke");
  ASSERT_TRUE(newer && *newer) << (newer ? newer->error().message() : "no second write");
  ASSERT_TRUE(written) << written.error().message();
  for (const DeviceKey* device : {&alice_, &carol}) {
    auto opened = run(vault(*device).open_secret("late"));
    EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), "newer") << device->id;
  }
}

// An enrolment token made while another device revokes a third: the issuer
// had unwrapped the old master, and the token, written after the re-key had
// withdrawn the tokens, used to carry that master, which the revoked device
// holds; a device redeeming it was enrolled on it.
TEST_F(SteppingVaultTest, ATokenIssuedAcrossAReKeyDoesNotCarryTheOldMaster) {
  auto carol = *DeviceKey::generate(), dave = *DeviceKey::generate();
  SteppingKv& kv = stepping({&bob_, &carol});
  Vault as_alice = vault(alice_);
  std::optional<Result<RevokeReport>> revoked;
  kv.stepped_key = "enrol.";
  kv.before = [&]() -> boost::asio::awaitable<void> { revoked = co_await as_alice.revoke_device(bob_.id); };
  auto token = run(vault(carol).issue_enrol_token("", 60));
  ASSERT_TRUE(revoked && *revoked) << (revoked ? revoked->error().message() : "no revoke");
  if (!token) {
    EXPECT_EQ(token.error().message(), "the vault was re-keyed while the enrol token was made; issue it again");
    for (const auto& [key, value] : kv_->data) EXPECT_FALSE(key.starts_with("enrol.")) << key;
    token = run(vault(carol).issue_enrol_token("", 60));
    ASSERT_TRUE(token) << token.error().message();
  }
  ASSERT_TRUE(run(vault(dave).redeem_enrol_token(*token, "")));
  ASSERT_TRUE(run(as_alice.put_secret("after", bytes("v"), "t")));
  auto opened = run(vault(dave).open_secret("after"));
  EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), "v");
}

}  // namespace

namespace {

// Records that anyone who may write the namespace can plant, each a
// stranger's own record of a re-key it has not finished, from a master the
// vault never had: they used to refuse every revoke, even of a planted
// device (each was refused for the other), for good.
TEST_F(IamCoreVaultTest, PlantedUnfinishedReKeysDoNotBlockRevokes) {
  init_alice();
  enrol(bob_, alice_);
  for (int i = 0; i < 2; ++i) {
    auto stranger = *DeviceKey::generate();
    auto master = *zu_secrets::crypto::derive_owner_master(stranger.ecdh_priv, "elsewhere");
    Value revoking = Value::object();
    revoking["device"] = bob_.id;
    Value extra = Value::object();
    extra["revoking"] = std::move(revoking);
    auto record = zu_iam_core::secrets::detail::device_record(vault(stranger), master, device_public_value(stranger),
                                                              "", stranger.id, std::move(extra));
    ASSERT_TRUE(record) << record.error().message();
    kv_->data["d." + stranger.id] = std::move(*record);
  }
  auto revoked = run(vault(alice_).revoke_device(bob_.id));
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_FALSE(kv_->data.count("d." + bob_.id));
}

// Copies of a member's record, each under another device's key and naming
// that device as the writer of a re-key it has not finished, as anyone who
// may write the namespace can plant: the member's proof still holds in
// them. An open that fails, or a revoke, looks for unfinished re-keys; it
// used to read each copy's device record once more, one request per copy.
TEST_F(IamCoreVaultTest, CopiedMemberRecordsCostNoRequestEach) {
  init_alice();
  enrol(bob_, alice_);
  ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("v"), "t")));
  constexpr int kCopies = 200;
  for (int i = 0; i < kCopies; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    Value copy = at("d." + bob_.id);
    copy["writer"] = id;
    copy["revoking"] = Value::object();
    copy["revoking"]["device"] = alice_.id;
    kv_->data["d." + std::string(id)] = std::move(copy);
  }
  kv_->data["s.k"]["type"] = "changed";
  kv_->gets = 0;
  auto opened = run(vault(bob_).open_secret("k"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(describe(opened.error()).find("has not finished"), std::string::npos) << describe(opened.error());
  EXPECT_LT(kv_->gets, 20);
  kv_->gets = 0;
  auto revoked = run(vault(alice_).revoke_device(bob_.id));
  EXPECT_TRUE(revoked) << revoked.error().message();
  EXPECT_LT(kv_->gets, kCopies);
}

}  // namespace

namespace {

// The creating device recovering while another device revokes a third: it
// used to write its own record and "meta" again from the master its key
// derives after the re-key had moved the vault on, putting the vault back
// on the master the revoked device holds, with its secrets under the new
// one.
TEST_F(SteppingVaultTest, RecoveringAcrossAReKeyDoesNotUndoIt) {
  auto carol = *DeviceKey::generate();
  SteppingKv& kv = stepping({&bob_, &carol});
  Vault as_bob = vault(bob_);
  std::optional<Result<RevokeReport>> revoked;
  kv.stepped_key = "d." + alice_.id;
  kv.before = [&]() -> boost::asio::awaitable<void> { revoked = co_await as_bob.revoke_device(carol.id); };
  auto recovered = run(vault(alice_).recover_owner(""));
  ASSERT_TRUE(revoked);
  if (!*revoked) {
    EXPECT_EQ(revoked->error().message(), "another device is re-keying the vault at the same moment; try again");
  }
  if (!recovered) {
    EXPECT_EQ(recovered.error().message(), "another device is re-keying the vault at the same moment; try again");
  }
  ASSERT_TRUE(run(as_bob.put_secret("after", bytes("v"), "t")));
  for (const DeviceKey* device : {&alice_, &bob_}) {
    auto opened = run(vault(*device).open_secret("after"));
    EXPECT_EQ(opened ? text(opened->plaintext) : opened.error().message(), "v") << device->id;
  }
}

}  // namespace

namespace {

// A device recovering on an empty namespace while another creates the vault
// there: the recovery used to create it unclaimed, beside the other.
TEST_F(IamCoreVaultTest, RecoveringWhileAnotherCreatesTheVaultMakesOneVault) {
  auto kv = std::make_shared<SteppingKv>();
  kv_ = kv;
  Vault as_bob = vault(bob_);
  std::optional<Result<void>> recovered;
  kv->stepped_key = "d." + alice_.id;
  kv->before = [&]() -> boost::asio::awaitable<void> { recovered = co_await as_bob.recover_owner(""); };
  init_alice();
  ASSERT_TRUE(recovered);
  ASSERT_FALSE(*recovered);
  EXPECT_EQ(recovered->error().message(), "another device is creating the vault at the same moment; try again");
  EXPECT_FALSE(kv_->data.count("d." + bob_.id));
}

}  // namespace

namespace {

// Two re-keys cut short one after the other: alice's, revoking dave, after
// bob was given her new master and before carol was; then bob's, revoking
// alice, after he wrote his own record. Bob's re-key started from a master
// carol never held, and still counts for her: revoking alice from her own
// master would drop bob's record and the secrets alice sealed anew.
TEST_F(SteppingVaultTest, AReKeyCutShortFromAMasterThisDeviceNeverHeldStillCounts) {
  auto first = *DeviceKey::generate(), second = *DeviceKey::generate(), dave = *DeviceKey::generate();
  if (second.id < first.id) std::swap(first, second);
  DeviceKey &bob = first, &carol = second;  // bob is given a new master before carol
  SteppingKv& kv = stepping({&bob, &carol, &dave});
  kv_->refuse_puts_of = "d." + carol.id;
  ASSERT_FALSE(run(vault(alice_).revoke_device(dave.id)));
  kv_->refuse_puts_of = "d." + alice_.id;
  kv.stepped_key = "d." + bob.id;
  kv.after = [&]() -> boost::asio::awaitable<void> {
    kv_->refuse_puts_of.clear();
    kv_->failure = zu::Error("cut");
    co_return;
  };
  ASSERT_FALSE(run(vault(bob).revoke_device(alice_.id)));
  kv_->failure.reset();
  ASSERT_TRUE(kv_->data.count("d." + alice_.id));
  secs_ += kClaimLifetimeSecs + 1;  // bob's claim, left by the cut, lapses
  auto refused = run(vault(carol).revoke_device(alice_.id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "device " + bob.id + " has not finished the re-key that revokes " + alice_.id +
                                           "; run the revoke again on that device first");
}

}  // namespace
