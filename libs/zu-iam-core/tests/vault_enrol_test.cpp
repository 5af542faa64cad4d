// Enrolment tokens: issue, redeem at most once, claims that lapse, expired
// records swept away.

#include "zu_iam_core/secrets.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "vault_fixture.hpp"
#include "zu_secrets/crypto.hpp"

namespace {

using namespace zu_iam_core_testing;

TEST_F(IamCoreVaultTest, EnrolmentTokens) {
  init_alice();
  ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("shared"), "t")));
  const int before = kv_->requests();
  auto token = run(vault(alice_).issue_enrol_token("", 0));
  ASSERT_TRUE(token) << token.error().message();
  // The master and "meta", the sweep of expired tokens, the record, the
  // master again.
  EXPECT_EQ(kv_->requests() - before, 5);
  ASSERT_EQ(token->size(), 81u);
  const std::string id = token->substr(0, 16);
  EXPECT_EQ((*token)[16], '.');
  const Value& record = at("enrol." + id);
  EXPECT_EQ(record.member("label"), Value("enrolled device"));
  EXPECT_EQ(record.member("expires"), Value(1000));
  EXPECT_EQ(record.member("ts"), Value(1000));
  EXPECT_EQ(zu_json::to_compact(record).find(token->substr(17)), std::string::npos);  // the secret is not stored

  // Valid through its last second. After it the token is refused, and its
  // record, which would still open the master for anyone who saw the token,
  // is deleted.
  const auto expired = *run(vault(alice_).issue_enrol_token("", 0));
  secs_ = 1'001;
  EXPECT_EQ(run(vault(bob_).redeem_enrol_token(expired, "")).error().message(), "enrol token expired");
  EXPECT_FALSE(kv_->data.count("enrol." + expired.substr(0, 16)));
  secs_ = 1'000;
  const int redeem_start = kv_->requests();
  ASSERT_TRUE(run(vault(bob_).redeem_enrol_token(*token, "")));
  // get, own record (an unfinished re-key of its own), claim, list claims,
  // get again, enrol, list re-key claims, get again, burn, drop the claim.
  EXPECT_EQ(kv_->requests() - redeem_start, 10);
  EXPECT_FALSE(kv_->data.count("enrol." + id));
  EXPECT_FALSE(kv_->data.count("enrol." + id + ".claim." + bob_.id));
  EXPECT_EQ(at("d." + bob_.id).member("label"), Value("vm device"));
  EXPECT_EQ(text(run(vault(bob_).open_secret("k"))->plaintext), "shared");
  EXPECT_EQ(run(vault(bob_).redeem_enrol_token(*token, "")).error().message(),
            "enrol token not found (already used, or never issued)");
}

// Issuing a token, and listing, delete the records of expired tokens with
// their claims, and claims past their lifetime; live ones stay.
TEST_F(IamCoreVaultTest, ExpiredTokensAreSweptAway) {
  init_alice();
  const auto old_token = *run(vault(alice_).issue_enrol_token("", 10));
  const auto live_token = *run(vault(alice_).issue_enrol_token("", 1000));
  const std::string old_id = old_token.substr(0, 16), live_id = live_token.substr(0, 16);
  Value claim = Value::object();
  claim["ts"] = 1'000;
  kv_->data["enrol." + old_id + ".claim.aaaa"] = claim;
  kv_->data["enrol." + live_id + ".claim.bbbb"] = claim;
  kv_->data["enrol." + live_id + ".claim.cccc"] = Value::object();  // no time: lapsed
  kv_->data["enrol.0000000000000000.claim.dddd"] = claim;           // no token
  secs_ = 1'011;
  EXPECT_EQ(*run(vault(alice_).sweep_enrolments()), 1u);
  std::vector<std::string> left;
  for (const auto& [key, value] : kv_->data) {
    if (key.rfind("enrol.", 0) == 0) left.push_back(key);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"enrol." + live_id, "enrol." + live_id + ".claim.bbbb"}));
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
      boost::asio::co_spawn(io, keep(vaults.back().redeem_enrol_token(token, ""), out[i]),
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
  // Another redeemer's live claim blocks. One past its lifetime either way
  // (a crashed redeemer's, or one stamped ahead to block the token) is
  // ignored and cleared away.
  kv_->yield = false;
  const std::string crashed = "enrol." + id + ".claim.0000000000000000";
  Value claim = Value::object();
  claim["ts"] = secs_ - kClaimLifetimeSecs;
  kv_->data[crashed] = claim;
  EXPECT_EQ(run(vault(bob_).redeem_enrol_token(token, "")).error().message(),
            "enrol token is being redeemed by another device at the same moment; try again");
  for (const std::int64_t lapsed : {secs_ - kClaimLifetimeSecs - 1, secs_ + 3 * kClaimLifetimeSecs}) {
    claim["ts"] = lapsed;
    kv_->data[crashed] = claim;
    Vault slow = vault(bob_);
    // A redeemer whose own work outlasts kClaimWorkSecs gives up its claim:
    // its clock moves 65 s at each reading after the first.
    slow.clock_secs = [start = secs_, readings = 0]() mutable { return start + 65 * readings++; };
    EXPECT_EQ(run(slow.redeem_enrol_token(token, "")).error().message(),
              "redeeming the enrol token took longer than 120s, and it was given up; try again");
    EXPECT_FALSE(kv_->data.count(crashed));
    EXPECT_FALSE(kv_->data.count("d." + bob_.id));
  }
  claim["ts"] = secs_ - kClaimLifetimeSecs - 1;
  kv_->data[crashed] = claim;
  // One after the other: the first wins, the second finds the token used.
  ASSERT_TRUE(run(vault(bob_).redeem_enrol_token(token, "")));
  EXPECT_EQ(run(vault(carol).redeem_enrol_token(token, "")).error().message(),
            "enrol token not found (already used, or never issued)");
  // A redeemer that read the record before the winner burnt it, and claims
  // after the winner dropped its claim, finds it gone on its second read.
  EXPECT_FALSE(kv_->data.count("d." + carol.id));
  for (const auto& [key, value] : kv_->data) EXPECT_EQ(key.find(".claim."), std::string::npos) << key;
}

// A redeemer whose clock is set back after it claimed the token: its claim
// then lay ahead of its clock, and of every clock reading the new time, by
// the step and looked lapsed there, while it went on and enrolled; another
// redeemer could take the token beside it.
TEST_F(IamCoreVaultTest, ARedeemerWhoseClockIsSetBackGivesUp) {
  init_alice();
  auto token = *run(vault(alice_).issue_enrol_token("", 600));
  Vault set_back = vault(bob_);
  // The expiry and the claim read the clock first; it is put back after.
  set_back.clock_secs = [start = secs_, readings = 0]() mutable {
    return readings++ < 2 ? start : start - 2 * kClaimLifetimeSecs;
  };
  auto redeemed = run(set_back.redeem_enrol_token(token, ""));
  ASSERT_FALSE(redeemed) << "enrolled under a claim that looked lapsed";
  EXPECT_EQ(redeemed.error().message(),
            "this device's clock went back while it redeemed the enrol token, and it was given up; try again");
  EXPECT_FALSE(kv_->data.count("d." + bob_.id));
  ASSERT_TRUE(run(vault(bob_).redeem_enrol_token(token, "")));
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

}  // namespace

namespace {

// A request failing while a redeemer checks whether a re-key passed its new
// record by: the record used to stay, so that the device, told its
// enrolment failed, went on as enrolled with a master the revoked device
// might hold. It is taken back, and the token can be tried again.
TEST_F(IamCoreVaultTest, AnEnrolmentThatCannotCheckForAReKeyIsTakenBack) {
  init_alice();
  const auto token = *run(vault(alice_).issue_enrol_token("", 60));
  const std::string id = token.substr(0, 16);
  kv_->failing_get["enrol." + id] = 3;  // the read after the record is written
  auto redeemed = run(vault(bob_).redeem_enrol_token(token, ""));
  ASSERT_FALSE(redeemed);
  EXPECT_EQ(redeemed.error().message(), "get failed");
  EXPECT_FALSE(kv_->data.count("d." + bob_.id));
  EXPECT_FALSE(kv_->data.count("enrol." + id + ".claim." + bob_.id));
  ASSERT_TRUE(run(vault(bob_).redeem_enrol_token(token, "")));
  EXPECT_TRUE(kv_->data.count("d." + bob_.id));
}

// The store, as one device sees it: every request after the first `left`
// fails, as for a device cut off there.
class CutKv : public VaultKv {
 public:
  CutKv(std::shared_ptr<VaultKv> store, int left) : store_(std::move(store)), left_(left) {}
  boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
    if (!pass()) co_return zu::unexpected(zu::Error("cut"));
    co_return co_await store_->get(std::move(key));
  }
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    if (!pass()) co_return zu::unexpected(zu::Error("cut"));
    co_return co_await store_->put(std::move(key), std::move(value));
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    if (!pass()) co_return zu::unexpected(zu::Error("cut"));
    co_return co_await store_->del(std::move(key));
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    if (!pass()) co_return zu::unexpected(zu::Error("cut"));
    co_return co_await store_->list(std::move(prefix));
  }

 private:
  bool pass() const { return left_-- > 0; }
  std::shared_ptr<VaultKv> store_;
  mutable int left_;
};

// A redemption cut off after each of its requests: one told it failed
// leaves the device out of the vault, or the token there to be redeemed
// again; one told it succeeded leaves the device enrolled and the token
// burnt. The drop of the redeemer's own claim, after the burn, used to
// fail a redemption that had happened, and the token was gone for the
// retry.
TEST_F(IamCoreVaultTest, ARedemptionCutShortIsToldAsItEnded) {
  init_alice();
  const auto first = *run(vault(alice_).issue_enrol_token("", 60));
  ASSERT_TRUE(run(vault(bob_).redeem_enrol_token(first, "")));
  const auto whole = kv_->data;
  for (int k = 0;; ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k) + " requests");
    kv_->data = whole;
    kv_->data.erase("d." + bob_.id);
    const auto token = *run(vault(alice_).issue_enrol_token("", 60));
    const std::string id = token.substr(0, 16);
    Vault cut = vault(bob_);
    cut.kv = std::make_shared<CutKv>(kv_, k);
    auto redeemed = run(cut.redeem_enrol_token(token, ""));
    if (redeemed) {
      EXPECT_TRUE(kv_->data.count("d." + bob_.id));
      EXPECT_FALSE(kv_->data.count("enrol." + id));
      break;
    }
    if (!kv_->data.count("d." + bob_.id)) continue;
    auto again = run(vault(bob_).redeem_enrol_token(token, ""));
    EXPECT_TRUE(again) << "told: " << describe(redeemed.error()) << "; then: " << describe(again.error());
  }
}

// A device that remembers no master of the vault takes one only from its own
// record: another enrolled device rewriting that record with a master of its
// choosing is refused, whatever it signs.
TEST_F(IamCoreVaultTest, AnUnpinnedDeviceTakesNoMasterFromAnotherWriter) {
  init_alice();
  enrol(bob_, alice_);
  pins_.at(bob_.id + "/ns1")->held.reset();
  ASSERT_TRUE(run(vault(alice_).wrap_master_to_device(SecretBytes(zu::Bytes(32, 3)), device_public_value(bob_), "",
                                                     bob_.id)));
  ASSERT_NE(at("d." + bob_.id).member("writer").if_string(), nullptr);
  EXPECT_EQ(*at("d." + bob_.id).member("writer").if_string(), alice_.id);
  auto opened = run(vault(bob_).unwrap_master());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "check d." + bob_.id);
  ASSERT_FALSE(opened.error().causes().empty());
  EXPECT_NE(opened.error().causes().front().find("remembers no earlier master"), std::string::npos);
  EXPECT_FALSE(pins_.at(bob_.id + "/ns1")->held);
}

}  // namespace
