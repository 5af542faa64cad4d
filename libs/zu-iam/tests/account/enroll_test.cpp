/*
 * Tests enrolling devices into an account, listing and mirroring their records, opening the
 * account's root key from the vault, and choosing an email attestation. The fixture keeps one
 * in-memory store behind every vault it makes, one folder per simulated device and a clock that
 * tests set by hand. Most cases enrol a device, then write revocations, foreign records or junk
 * straight into the store and check what the next call returns. Refusals are also checked for what
 * they leave behind: the store's write count and the wallet file.
 */
#include "zu_iam/account/enroll.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "memory_kv.hpp"
#include "zu/hex.hpp"
#include "zu_iam/account/roots.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_iam/wallet/wallet.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu_iam::account;
using zu_iam_testing::MemoryKv;
using zu_iam_testing::run;
namespace attestation = zu_iam_core::attestation;

// The seed is one byte repeated 32 times, so a test can rebuild a key from its number: 1 is the
// account, and the other numbers stand for other parties.
zu_identity::Identity identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// Names such as "a" and "b" are folders under tmp_, each with a device identity of its own. The
// store, the vault's device key and the account are shared by them all.
class IamEnrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_ = std::make_shared<MemoryKv>();
    device_key_ = *zu_secrets::DeviceKey::generate();
    meta_ = *AccountMeta::sign(account_, AccountMetaBody{account_.public_key(), "ops", 1});
  }
  // Makes a new Vault at each call over the same store and key, so what carries over from one
  // enrolment to the next is in kv_ and the device's folder, not in the vault object.
  Vault vault() {
    Vault v(kv_, device_key_, "iam:account");
    // The clock reads now_ when it is asked, so a test may move time after the vault is made. It
    // captures the fixture, which must outlive the vault.
    v.clock_secs = [this] { return now_; };
    return v;
  }
  OptionalDir dir(const std::string& name) const { return tmp_ / name; }
  // No label and an empty label differ: without one a new device is named after its platform and
  // id, while an empty string is kept as the name.
  zu::Expected<SignedDeviceRecord, zu::Error> enroll(const std::string& data, std::optional<std::string> label = {},
                                                     bool re_enroll = false) {
    return run(enroll_this_device(dir(data), vault(), account_, meta_, std::move(label), re_enroll));
  }
  std::string device_hex(const std::string& data) { return zu_iam::store::load_identity(dir(data))->node_id_hex(); }

  zu_testing::TempDir tmp_;
  std::shared_ptr<MemoryKv> kv_;
  zu_secrets::DeviceKey device_key_;
  zu_identity::Identity account_ = identity(1);
  AccountMeta meta_;
  std::int64_t now_ = 1'000;
};

TEST_F(IamEnrolment, TwiceKeepsNonceAndStartAndExtendsExpiry) {
  auto first = enroll("a");
  ASSERT_TRUE(first) << first.error().message();
  now_ = 2'000;
  auto second = enroll("a", "laptop");
  ASSERT_TRUE(second) << second.error().message();
  // A revocation names a cap by its nonce, so keeping the nonce lets one revocation cover both the
  // first cap and the renewed one.
  EXPECT_EQ(second->body.cap_nonce, first->body.cap_nonce);
  EXPECT_EQ(second->body.enrolled_at, 1'000u);
  // The expiry counts from the second enrolment, at 2000, while the start above stays at 1000.
  EXPECT_EQ(second->body.cap_expires, 2'000u + kDeviceCapTtl);
  EXPECT_EQ(first->body.name, "linux-" + device_hex("a").substr(0, 8));
  EXPECT_EQ(second->body.name, "laptop");
  EXPECT_EQ(second->body.platform, "linux");
  EXPECT_EQ(second->body.vault_device, device_key_.id);
  EXPECT_TRUE(second->verify(account_.public_key()));

  // One root, labelled after the account; one wallet entry holding the newest cap.
  auto roots = Roots::load(tmp_ / "a" / "iam");
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->list().size(), 1u);
  EXPECT_EQ(roots->list().front().label, std::optional<std::string>("account:ops"));
  EXPECT_TRUE(roots->accepts(account_.public_key(), 5));
  auto wallet = zu_iam::wallet::Wallet::load(tmp_ / "a" / "iam");
  ASSERT_TRUE(wallet);
  ASSERT_EQ(wallet->aliases().size(), 1u);
  EXPECT_EQ(wallet->get("account")->node_id, zu::hex_encode(account_.public_key()));

  // The mirror holds the listing.
  auto mirror = DeviceIndexMirror::load(tmp_ / "a" / "iam");
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->account, zu::hex_encode(account_.public_key()));
  EXPECT_EQ(mirror->name, "ops");
  // Exactly one record, equal to the second: renewal replaced the first record and did not add
  // another beside it.
  EXPECT_EQ(mirror->records, std::vector<SignedDeviceRecord>{*second});
  EXPECT_EQ(mirror->updated_at, 2'000u);
}

TEST_F(IamEnrolment, DevicesEnrolledInOneSecondGetDistinctNonces) {
  auto a = enroll("a");
  auto b = enroll("b");
  ASSERT_TRUE(a && b);
  // The clock has not moved, so equal start times show that the nonces below do not differ merely
  // because the time did.
  EXPECT_EQ(a->body.enrolled_at, b->body.enrolled_at);
  EXPECT_NE(a->body.cap_nonce, b->body.cap_nonce);
}

// A revoked device is refused until the caller asks for re-enrolment outright, and it then starts
// afresh with a new nonce and start time.
TEST_F(IamEnrolment, RevokedDeviceNeedsTheReEnrolFlag) {
  auto first = enroll("a");
  ASSERT_TRUE(first);
  DeviceRecordBody tomb = first->body;
  tomb.revoked = 1'500;
  // Signed by the account's own key, so the record verifies and the refusal comes from its revoked
  // field, not from a bad signature.
  kv_->data[device_record_key(tomb.device)] = SignedDeviceRecord::sign(account_, tomb)->to_value();
  now_ = 3'000;
  auto refused = enroll("a");
  ASSERT_FALSE(refused);
  const AccountError expected{AccountError::DeviceRevoked{device_hex("a"), 1'500}};
  EXPECT_EQ(refused.error().message(), expected.message());
  auto again = enroll("a", std::string(), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body.revoked, std::nullopt);
  EXPECT_EQ(again->body.enrolled_at, 3'000u);
  // The old nonce is the revoked one, so a new cap must not carry it.
  EXPECT_NE(again->body.cap_nonce, first->body.cap_nonce);
  EXPECT_EQ(again->body.name, "");
}

// The device record itself still looks live here; only the separate revocation record speaks
// against it. Enrolment therefore has to look at both.
TEST_F(IamEnrolment, RecordPutBackAfterItsRevocationStillNeedsTheReEnrolFlag) {
  auto first = enroll("a");
  ASSERT_TRUE(first);
  const Key device = first->body.device;
  kv_->data[revocation_record_key(device)] =
      SignedRevocation::sign(account_, RevocationBody{account_.public_key(), device, first->body.cap_nonce, 1'500})
          ->to_value();
  now_ = 3'000;
  // Taken after the set-up, so an equal count later shows that the refused call wrote nothing to
  // the store.
  const int puts = kv_->puts;
  auto refused = enroll("a");
  ASSERT_FALSE(refused) << "re-enrolled with the revoked nonce " << refused->body.cap_nonce;
  EXPECT_EQ(refused.error().message(), (AccountError{AccountError::DeviceRevoked{device_hex("a"), 1'500}}.message()));
  EXPECT_EQ(kv_->puts, puts);
  auto again = enroll("a", std::string(), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body.enrolled_at, 3'000u);
  EXPECT_NE(again->body.cap_nonce, first->body.cap_nonce);
}

TEST_F(IamEnrolment, ExistingRecordOfAnotherAccountStopsBeforeWriting) {
  auto other = identity(9);
  // The identity is loaded before any enrolment, and enroll must find this same key in the folder
  // for the planted record to be the one it meets.
  const auto device = zu_iam::store::load_identity(dir("a"))->public_key();
  DeviceRecordBody body{other.public_key(), device, "x", "linux", 1, std::nullopt, 1, 1, "v"};
  // The other account signs its own record, so the signature is genuine and what fails is the
  // account it names.
  kv_->data[device_record_key(device)] = SignedDeviceRecord::sign(other, body)->to_value();
  const int puts = kv_->puts;
  auto refused = enroll("a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "existing device record failed verification; refusing to build on it");
  EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"device record names a different account"});
  // Text that cannot be read as a record at all gets its own message, apart from one that reads
  // but fails verification.
  kv_->data[device_record_key(device)] = "junk";
  EXPECT_EQ(enroll("a").error().message(), "existing device record is malformed");
  EXPECT_EQ(kv_->puts, puts);
  // The wallet file was never made, so the refusal comes before local files are written as well as
  // before the store is.
  EXPECT_FALSE(fs::exists(tmp_ / "a" / "iam" / "wallet.toml"));
}

TEST_F(IamEnrolment, RecordOfAnotherDeviceUnderThisDevicesKeyStopsBeforeWriting) {
  // A store that answers with device a's genuine record under b's key would
  // hand b a's capability nonce (revoking one would revoke both) and pass
  // over b's own revocation.
  auto a = enroll("a");
  ASSERT_TRUE(a);
  const auto b = zu_iam::store::load_identity(dir("b"))->public_key();
  DeviceRecordBody tomb = a->body;
  tomb.device = b;
  tomb.revoked = 1'500;
  kv_->data[device_record_key(b)] = SignedDeviceRecord::sign(account_, tomb)->to_value();
  // With b's own tombstone in place b is refused. The next step hides that tombstone behind a's
  // record, and b must still be refused.
  ASSERT_FALSE(enroll("b"));
  // This record carries a valid signature of the right account, so only comparing the device it
  // names with the key it is stored under can catch it.
  kv_->data[device_record_key(b)] = a->to_value();
  const int puts = kv_->puts;
  auto refused = enroll("b");
  ASSERT_FALSE(refused) << "enrolled with nonce " << refused->body.cap_nonce << " of device a";
  EXPECT_EQ(refused.error().message(), "existing device record failed verification; refusing to build on it");
  EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"device record names a different device"});
  EXPECT_EQ(kv_->puts, puts);
  EXPECT_FALSE(fs::exists(tmp_ / "b" / "iam" / "wallet.toml"));
}

TEST_F(IamEnrolment, ListingLimitAppliesToNewDevicesOnly) {
  ASSERT_TRUE(enroll("a"));
  kv_->list_limit = 5000;
  // Device a and 1023 fillers make 1024 records. The fillers are plain numbers, not readable
  // records, and still count towards the limit.
  for (int i = 0; i < 1023; ++i) kv_->data["account.dev.filler" + std::to_string(i)] = 1;
  auto refused = enroll("b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the account already has 1024 device records; revoke/clean first");
  // Renewing a replaces its record and adds none, so it passes although the account is at the
  // limit.
  EXPECT_TRUE(enroll("a"));
}

// An empty name gives the label "account", without the colon that joins a name to it.
TEST_F(IamEnrolment, EmptyAccountNameLabelsTheRootAccount) {
  meta_ = *AccountMeta::sign(account_, AccountMetaBody{account_.public_key(), "", 1});
  ASSERT_TRUE(enroll("a"));
  EXPECT_EQ(Roots::load(tmp_ / "a" / "iam")->list().front().label, std::optional<std::string>("account"));
  EXPECT_EQ(zu_iam::wallet::Wallet::load(tmp_ / "a" / "iam")->aliases().begin()->first, "account");
}

// The account's name is whatever its creator gave: one with a line break
// or another control character made every enrolment into the account fail
// at the accepted roots, after its device record was written.
TEST_F(IamEnrolment, AnAccountNameOfControlCharactersStillEnrols) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ops\nteam", "account:ops\\u{a}team"},
      {"a\u2028b", "account:a\\u{2028}b"},
      {"x\x1b[2J\r", "account:x\\u{1b}[2J\\u{d}"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, label] = cases[i];
    meta_ = *AccountMeta::sign(account_, AccountMetaBody{account_.public_key(), name, 1});
    // A new folder for each case, so the counts of one root and one wallet entry below belong to
    // this case alone.
    const std::string data = "d" + std::to_string(i);
    auto enrolled = enroll(data);
    ASSERT_TRUE(enrolled) << label << ": " << enrolled.error().message();
    auto roots = Roots::load(tmp_ / data / "iam");
    ASSERT_TRUE(roots);
    ASSERT_EQ(roots->list().size(), 1u);
    EXPECT_EQ(roots->list().front().label, std::optional<std::string>(label));
    EXPECT_TRUE(roots->accepts(account_.public_key(), 5));
    EXPECT_EQ(zu_iam::wallet::Wallet::load(tmp_ / data / "iam")->aliases().size(), 1u) << label;
  }
}

// The refresh gives its caller no error to test, so the warning on stderr and the unchanged bytes
// of the file are the evidence.
TEST_F(IamEnrolment, MirrorRefreshWarnsAndKeepsTheOldMirror) {
  ASSERT_TRUE(enroll("a"));
  const fs::path mirror = tmp_ / "a" / "iam" / "account-devices.json";
  std::ifstream before_in(mirror);
  const std::string before(std::istreambuf_iterator<char>(before_in), {});
  // The context added last is printed first, which gives "mesh kv list: refused" in the warning.
  kv_->list_failure = zu::Error("refused").context("mesh kv list");
  testing::internal::CaptureStderr();
  run(refresh_device_mirror(dir("a"), vault(), account_.public_key(), "ops"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: could not refresh the device-index mirror: mesh kv list: refused\n");
  std::ifstream after_in(mirror);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after_in), {}), before);

  // Without a place for the iam directory nothing is said.
  testing::internal::CaptureStderr();
  // /dev/null is not a folder, so no directory can be made below it.
  run(refresh_device_mirror(fs::path("/dev/null/x"), vault(), account_.public_key(), "ops"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// One unusable record must not fail the listing: bad ones are counted and the good one is still
// returned.
TEST_F(IamEnrolment, ListingRejectsWhatDoesNotReadOrVerify) {
  auto a = enroll("a");
  ASSERT_TRUE(a);
  kv_->data["account.dev.x1"] = "a string";
  SignedDeviceRecord forged = *a;
  // The name changes after signing, so the record still reads but its signature no longer fits.
  forged.body.name = "forged";
  kv_->data["account.dev.x2"] = forged.to_value();
  // A genuine record copied under another device's key is not that device's.
  kv_->data[device_record_key(identity(7).public_key())] = a->to_value();
  auto listing = run(list_device_records(vault(), account_.public_key()));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->records, std::vector<SignedDeviceRecord>{*a});
  // The three are the plain string, the altered record and a's record under another device's key.
  EXPECT_EQ(listing->rejected, 3u);
}

// Any writer of the namespace can put a device's older, genuine record back
// after the revoke; only the account's own revocation of that record's
// capability keeps it out of the listing.
TEST_F(IamEnrolment, ListingLeavesOutARecordPutBackAfterItsRevocation) {
  auto a = enroll("a");
  ASSERT_TRUE(a);
  const Key device = a->body.device;
  // The revocation names its signer as the account, so one made by identity(9) is consistent in
  // itself but belongs to a different account.
  const auto revocation = [&](const zu_identity::Identity& signer, const Key& named, std::uint64_t nonce) {
    return SignedRevocation::sign(signer, RevocationBody{signer.public_key(), named, nonce, 1'500})->to_value();
  };
  const std::uint64_t nonce = a->body.cap_nonce;
  struct Case {
    std::string what;
    zu_json::Value stored;  // under the device's revocation key; null for none
    bool listed;
  };
  // Only a revocation with the right account, device and nonce hides the record. Each later row
  // has one of these wrong, or nothing readable, and must leave the record listed; otherwise a
  // stray value could drop a live device.
  const std::vector<Case> cases = {
      {"its own revocation", revocation(account_, device, nonce), false},
      {"none", zu_json::Value(), true},
      {"an earlier cap's revocation", revocation(account_, device, nonce + 1), true},
      {"another device's revocation", revocation(account_, identity(7).public_key(), nonce), true},
      {"a revocation by another key", revocation(identity(9), device, nonce), true},
      {"junk", zu_json::Value("junk"), true},
  };
  for (const auto& c : cases) {
    kv_->data[revocation_record_key(device)] = c.stored;
    auto listing = run(list_device_records(vault(), account_.public_key()));
    ASSERT_TRUE(listing) << c.what;
    // The store holds a single device record, so each case must either list it or count it as
    // rejected: 1 and 0, or 0 and 1.
    EXPECT_EQ(listing->records.size(), c.listed ? 1u : 0u) << c.what;
    EXPECT_EQ(listing->rejected, c.listed ? 0u : 1u) << c.what;
  }

  // The tombstone itself is listed, revoked.
  DeviceRecordBody tomb = a->body;
  tomb.revoked = 1'500;
  const SignedDeviceRecord tombstone = *SignedDeviceRecord::sign(account_, tomb);
  // This is the same revocation that hid the live record in the first case. The tombstone already
  // says it is revoked, so it is shown and not rejected.
  kv_->data[revocation_record_key(device)] = revocation(account_, device, nonce);
  kv_->data[device_record_key(device)] = tombstone.to_value();
  auto listing = run(list_device_records(vault(), account_.public_key()));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->records, std::vector<SignedDeviceRecord>{tombstone});
  EXPECT_EQ(listing->rejected, 0u);
}

// Walks through the failures on one store, each step replacing what the one before left, so the
// steps cannot be reordered freely. The last one puts the right secret in and succeeds.
TEST_F(IamEnrolment, AccountRootComesFromTheVaultAndMustMatch) {
  Vault v = vault();
  EXPECT_EQ(run(open_account_root(v)).error().message(), AccountError{AccountError::NoAccount{}}.message());
  kv_->data["account.meta"] = 5;
  EXPECT_EQ(run(open_account_root(v)).error().message(), "account metadata record is malformed");
  AccountMeta other_meta = meta_;
  // Changed after signing, so the metadata reads well but does not verify.
  other_meta.body.name = "changed";
  kv_->data["account.meta"] = other_meta.to_value();
  EXPECT_EQ(run(open_account_root(v)).error().message(), "account metadata failed verification");

  kv_->data["account.meta"] = meta_.to_value();
  // The metadata is now good and the vault exists but holds no root secret, so the failure moves
  // on to opening the secret.
  ASSERT_TRUE(*run(v.init("owner")));
  auto no_secret = run(open_account_root(v));
  EXPECT_EQ(no_secret.error().message(),
            "opening the account root secret (only a device enrolled in the account vault can)");
  std::array<std::uint8_t, 32> seed{};
  // Seed 9 is a usable key of the right length, but its public half is not the one the metadata
  // publishes.
  seed.fill(9);
  ASSERT_TRUE(run(v.put_secret("account-root", zu_secrets::SecretBytes(zu::ByteView(seed)), "account-root-ed25519")));
  EXPECT_EQ(run(open_account_root(v)).error().message(),
            "the custodied account root secret does not match the published account key (store tampered or "
            "namespace mixed?)");
  // The view is cut to 31 bytes, which must be caught by the length and not reported as a
  // mismatched key.
  ASSERT_TRUE(run(v.put_secret("account-root", zu_secrets::SecretBytes(zu::ByteView(seed).first(31)), "x")));
  EXPECT_EQ(run(open_account_root(v)).error().message(), "account root secret is not 32 bytes (store corrupted?)");
  // The same seed as identity(1), the fixture's account, so the derived public key matches. The
  // last argument is now "x" and opening still succeeds, so that text is not checked.
  seed.fill(1);
  ASSERT_TRUE(run(v.put_secret("account-root", zu_secrets::SecretBytes(zu::ByteView(seed)), "x")));
  auto opened = run(open_account_root(v));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->identity.public_key(), account_.public_key());
  EXPECT_EQ(opened->meta, meta_);
}

TEST(IamEmailAttestation, NewestTrustedVerifyingOneWins) {
  const auto provider = identity(3);
  const auto account = identity(1).public_key();
  // An expiry of 0 means none: the entries made with it are still valid at time 260 below.
  auto make = [&](std::uint64_t issued, std::uint64_t expires = 0, attestation::Claim claim =
                                                                        attestation::claim::EmailVerified{"h"}) {
    return attestation::Attestation::sign(provider, account, std::move(claim), 1, {}, issued, expires, issued);
  };
  // Has the latest issue time of all, 500, so it would win if the subject were not compared.
  const auto other_subject = attestation::Attestation::sign(provider, identity(7).public_key(),
                                                            attestation::claim::EmailVerified{"h"}, 1, {}, 500, 0, 0);
  // At time 260 the entry issued at 300 has expired at 250, the one at 400 makes another claim and
  // the last has another subject. That leaves 100, 200 and 200, and the tie goes to the later one
  // in the list, index 2.
  const std::vector<attestation::Attestation> list = {
      make(100), make(200), make(200, 0, attestation::claim::EmailVerified{"third"}), make(300, 250),
      make(400, 0, attestation::claim::UniqueHuman{}), other_subject};
  const std::vector<Key> trusted{provider.public_key()};
  const attestation::Attestation* chosen = newest_email_attestation(list, account, 260, trusted);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen, &list[2]);
  // An empty list of trusted providers trusts nobody, so nothing is chosen even though valid
  // entries exist.
  EXPECT_EQ(newest_email_attestation(list, account, 260, {}), nullptr);
  EXPECT_EQ(newest_email_attestation({}, account, 0, trusted), nullptr);

  EXPECT_EQ(no_email_attestation_error(nullptr, account).error().message(),
            "no valid EmailVerified attestation for the ACCOUNT key is held on this device \xE2\x80\x94 issue one "
            "with `zu-iam attest google --subject " +
                zu::hex_encode(account) +
                "` (Google gates issuance only; the link and all verification stay offline)");
  // Given an attestation, the function hands it back instead of an error, so a caller can pass on
  // whatever newest_email_attestation returned.
  EXPECT_EQ(*no_email_attestation_error(&list[1], account), list[1]);
}

}  // namespace
