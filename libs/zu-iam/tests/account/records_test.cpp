/*
 * Checks the signed records of an account: metadata, device records, revocations and Google links,
 * together with the device mirror file, the error texts and the device capability. The helpers
 * build keys and bodies from small fixed numbers, so an expected byte, message or member can be
 * written out in the test. A body goes through `sign`, which binds it to the account key, then
 * through `verify`, or through `to_value` and `from_value`. One account identity is shared by the
 * tests and is not changed by them, so they may run in any order.
 */
#include "zu_iam/account/records.hpp"

#include <sys/stat.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "zu/hex.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/grant/action_universe.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu_iam::account;
namespace attestation = zu_iam_core::attestation;

// The seed is 32 copies of one byte, so a test can name an identity by a small number and two
// different fills give two different signers.
zu_identity::Identity record_identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// Raw bytes with no identity behind them: good for naming a device or a foreign account, but
// nothing here can sign for such a key.
Key record_key(std::uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}

// Built on the first call and kept for the whole run, so a body made from its public key in one
// helper matches the signer used in another.
const zu_identity::Identity& account_id() {
  static const zu_identity::Identity id = record_identity(1);
  return id;
}

// Fields are given by position: the numbers are `enrolled_at` 10, `cap_nonce` 11 and `cap_expires`
// 12, with `revoked` empty between the first two. Distinct values let a swapped field show up in
// the signed text.
DeviceRecordBody device_body(const Key& account) {
  return DeviceRecordBody{account, record_key(7), "laptop", "linux", 10, std::nullopt, 11, 12, "dev0"};
}

// The attestation inside is signed by a second identity, not by the account; the account signs
// only the link around it. The link's own email stays empty while the claim holds "h".
GoogleLinkBody link_body(const Key& account) {
  return GoogleLinkBody{account, std::nullopt,
                        attestation::Attestation::sign(record_identity(3), account,
                                                       attestation::claim::EmailVerified{"h"}, 1, record_key(4), 5, 0,
                                                       5),
                        6};
}

// Signing compares the account in the body with the signer's public key before it gives a record.
// Each type has its own wording, so the four messages are checked one by one.
TEST(IamAccountSigning, RefusesABodyOfAnotherAccount) {
  const auto& id = account_id();
  const Key other = record_key(9);
  EXPECT_EQ(AccountMeta::sign(id, AccountMetaBody{other, "n", 1}).error().message(),
            "metadata body names a different account key than the signer");
  EXPECT_EQ(SignedDeviceRecord::sign(id, device_body(other)).error().message(),
            "device record body names a different account key than the signer");
  EXPECT_EQ(SignedRevocation::sign(id, RevocationBody{other, record_key(7), 1, 2}).error().message(),
            "revocation body names a different account key than the signer");
  EXPECT_EQ(SignedGoogleLink::sign(id, link_body(other)).error().message(),
            "google link body names a different account key than the signer");
}

// The bytes to sign are a label, a zero byte and the compact JSON of the body. The label keeps a
// signature for one kind of record from fitting another, so a change to the label or the member
// order makes existing signatures fail.
TEST(IamAccountSigning, BytesHoldNullsAndTheLabel) {
  const Key account = account_id().public_key();
  DeviceRecordBody body = device_body(account);
  const zu::Bytes bytes = device_record_signing_bytes(body);
  const std::string text(bytes.begin(), bytes.end());
  // The label has 31 characters, and the zero byte after it makes 32.
  EXPECT_EQ(text.substr(0, 32), std::string("zu-account/device-record-body/1") + '\0');
  EXPECT_NE(text.find(",\"enrolled_at\":10,\"revoked\":null,\"cap_nonce\":11,"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  auto unrevoked = SignedDeviceRecord::sign(account_id(), body);
  // Zero is a value, not an absence: the bytes then hold 0 where they held null, so the two
  // signatures must differ.
  body.revoked = 0;
  auto revoked = SignedDeviceRecord::sign(account_id(), body);
  ASSERT_TRUE(unrevoked && revoked);
  EXPECT_NE(unrevoked->sig, revoked->sig);

  GoogleLinkBody link = link_body(account);
  const zu::Bytes link_bytes = google_link_signing_bytes(link);
  const std::string link_text(link_bytes.begin(), link_bytes.end());
  EXPECT_NE(link_text.find(",\"email\":null,\"attestation\":{\"provider\":["), std::string::npos);
  // The attestation goes in with its own signature, so the account's signature covers that too. In
  // these bytes `provider` comes first, unlike the sorted form that `to_value` gives.
  EXPECT_NE(link_text.find(",\"sig\":\"" + link.attestation.sig + "\"},\"linked_at\":6}"), std::string::npos);
  // An empty name and a zero time are still written out: 22 bytes of label, one zero byte, then
  // the JSON.
  EXPECT_EQ(meta_signing_bytes({account, "", 0}).size(), 22u + 1 + zu_json::to_compact(AccountMetaBody{account, "", 0}).size());
}

// `verify` checks in a fixed order: the account, whether the sig is hex, its length, and last the
// signature itself. The first check that fails gives the message.
TEST(IamAccountVerify, AccountFirstThenSigText) {
  const Key account = account_id().public_key();
  auto record = SignedDeviceRecord::sign(account_id(), device_body(account));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->verify(account));
  SignedDeviceRecord bad = *record;
  bad.sig = "not hex";
  // Both the account and the sig are wrong here, and the account is the one reported.
  EXPECT_EQ(bad.verify(record_key(9)).error().message(), "device record names a different account");
  // Two hex digits make a byte: 127 digits cannot be paired, 126 give 63 bytes and 130 give 65.
  // Only 128 digits give the 64 bytes that reach the signature check.
  const std::pair<std::string, std::string> sigs[] = {
      {std::string(127, 'a'), "record sig is not hex"},
      {std::string(126, 'a'), "record sig is not 64 bytes"},
      {std::string(130, 'a'), "record sig is not 64 bytes"},
      {std::string(128, 'a'), "record signature is not valid for the account key"},
  };
  for (const auto& [sig, message] : sigs) {
    bad.sig = sig;
    EXPECT_EQ(bad.verify(account).error().message(), message) << sig;
  }
  SignedDeviceRecord upper = *record;
  // Upper-case hex decodes to the same bytes, so the record still verifies. The cast to unsigned
  // char is needed because `toupper` is undefined for negative values.
  for (char& c : upper.sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(upper.verify(account));
  SignedDeviceRecord changed = *record;
  // The signature was made over "laptop", so the bytes rebuilt from the changed body no longer
  // match it.
  changed.body.name = "other";
  EXPECT_FALSE(changed.verify(account));

  auto revocation = SignedRevocation::sign(account_id(), RevocationBody{account, record_key(7), 1, 2});
  auto link = SignedGoogleLink::sign(account_id(), link_body(account));
  ASSERT_TRUE(revocation && link);
  EXPECT_TRUE(revocation->verify(account));
  EXPECT_TRUE(link->verify(account));
  EXPECT_EQ(revocation->verify(record_key(9)).error().message(), "revocation names a different account");
  EXPECT_EQ(link->verify(record_key(9)).error().message(), "google link names a different account");

  // Metadata checks against the key it names itself.
  const auto other = record_identity(5);
  auto meta = AccountMeta::sign(other, AccountMetaBody{other.public_key(), "x", 3});
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->verify());
}

// Each byte becomes two lower-case digits with its leading zero kept, so 32 bytes of 0x0f give 64
// digits. Dropping the zeros would let different devices share a key.
TEST(IamAccountKeys, HexOfTheDevice) {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "0f";
  EXPECT_EQ(device_record_key(record_key(0x0f)), "account.dev." + hex);
  EXPECT_EQ(revocation_record_key(record_key(0x0f)), "account.rev." + hex);
}

// `to_value` puts the body's members and `sig` side by side in one object, ordered by name. An
// unset `revoked` is written as null instead of being left out.
TEST(IamAccountValues, WrittenSortedAndReadInAnyOrder) {
  const Key account = account_id().public_key();
  auto record = SignedDeviceRecord::sign(account_id(), device_body(account));
  ASSERT_TRUE(record);
  const zu_json::Value v = record->to_value();
  std::string names;
  for (const auto& [name, member] : *v.if_object()) names += name + " ";
  EXPECT_EQ(names, "account cap_expires cap_nonce device enrolled_at name platform revoked sig vault_device ");
  EXPECT_TRUE(v.find("revoked")->is_null());
  auto back = SignedDeviceRecord::from_value(v);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *record);

  zu_json::Value trimmed = v;
  // A record without `revoked` reads as not revoked, and an unknown member is passed over. A
  // `revoked` of 0 must still come back as 0, since it counts as set.
  trimmed.if_object()->erase("revoked");
  trimmed["note"] = "ignored";
  EXPECT_EQ(SignedDeviceRecord::from_value(trimmed)->body.revoked, std::nullopt);
  trimmed["revoked"] = 0;
  EXPECT_EQ(SignedDeviceRecord::from_value(trimmed)->body.revoked, std::optional<std::uint64_t>(0));

  auto link = SignedGoogleLink::sign(account_id(), link_body(account));
  ASSERT_TRUE(link);
  const zu_json::Value lv = link->to_value();
  // `claim` sorts before `provider`, so the nested attestation is in name order as well.
  EXPECT_EQ(zu_json::to_compact(*lv.find("attestation")).rfind("{\"claim\":", 0), 0u);
  EXPECT_EQ(*SignedGoogleLink::from_value(lv), *link);
}

// Each case changes one valid metadata value and expects the reader to name what is wrong with it.
TEST(IamAccountValues, ReadingRefusals) {
  const Key account = account_id().public_key();
  const zu_json::Value meta = AccountMeta::sign(account_id(), AccountMetaBody{account, "n", 5})->to_value();
  // Works on a copy, so `meta` stays valid and no case carries over into the next.
  auto with = [&](std::string_view member, zu_json::Value value) {
    zu_json::Value v = meta;
    v[member] = std::move(value);
    return v;
  };
  auto without = [&](std::initializer_list<std::string_view> members) {
    zu_json::Value v = meta;
    for (auto m : members) v.if_object()->erase(std::string(m));
    return v;
  };
  // One element too many and one too few for a key of 32 bytes.
  zu_json::Value long_key = zu_json::Value::array(), short_key = zu_json::Value::array();
  for (int i = 0; i < 33; ++i) long_key.push_back(1);
  for (int i = 0; i < 31; ++i) short_key.push_back(1);
  // The next three spoil only the first byte of a good key: 256 is one above the range, -1 is
  // below it, and 1.5 is no integer.
  zu_json::Value big_byte = meta.member("account");
  (*big_byte.if_array())[0] = 256;
  zu_json::Value negative = meta.member("account");
  (*negative.if_array())[0] = -1;
  zu_json::Value fraction = meta.member("account");
  (*fraction.if_array())[0] = 1.5;

  // With both `sig` and `account` gone, `sig` is the one reported. A time of 5.0 is refused
  // although it is a whole number, because it is written as a floating point value.
  const std::pair<zu_json::Value, std::string> cases[] = {
      {zu_json::Value::array(), "invalid type: sequence, expected struct AccountMeta"},
      {zu_json::Value("x"), "invalid type: string \"x\", expected struct AccountMeta"},
      {without({"sig"}), "missing field `sig`"},
      {without({"account"}), "missing field `account`"},
      {without({"sig", "account"}), "missing field `sig`"},
      {with("sig", 5), "invalid type: integer `5`, expected a string"},
      {with("account", long_key), "invalid length 33"},
      {with("account", short_key), "invalid length 31, expected an array of length 32"},
      {with("account", big_byte), "invalid value: integer `256`, expected u8"},
      {with("account", negative), "invalid value: integer `-1`, expected u8"},
      {with("account", fraction), "invalid type: floating point `1.5`, expected u8"},
      {with("created_at", 5.0), "invalid type: floating point `5.0`, expected u64"},
  };
  for (const auto& [value, message] : cases) {
    auto read = AccountMeta::from_value(value);
    ASSERT_FALSE(read) << value;
    // Only the start of the message is compared, so "invalid length 33" leaves the rest of that
    // text open.
    EXPECT_EQ(read.error().message().rfind(message, 0), 0u) << value << "\n" << read.error().message();
  }
  // The largest 64-bit time must be read, so the number may not pass through a signed type.
  EXPECT_TRUE(AccountMeta::from_value(with("created_at", std::numeric_limits<std::uint64_t>::max())));

  EXPECT_FALSE(SignedDeviceRecord::from_value(zu_json::Value::array()));
  EXPECT_FALSE(SignedRevocation::from_value(zu_json::Value::array()));
  zu_json::Value link = SignedGoogleLink::sign(account_id(), link_body(account))->to_value();
  // The error of the nested reader comes through unchanged and names `Attestation`, not the link.
  link["attestation"] = "x";
  EXPECT_EQ(SignedGoogleLink::from_value(link).error().message(),
            "invalid type: string \"x\", expected struct Attestation");
}

// A missing file loads as an empty mirror, not as an error; a file that is there must be complete.
TEST(IamAccountMirror, RoundTripAndMissingFile) {
  zu_testing::TempDir tmp;
  auto empty = DeviceIndexMirror::load(tmp.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DeviceIndexMirror{});

  const Key account = account_id().public_key();
  DeviceIndexMirror mirror{zu::hex_encode(account), "ops", {*SignedDeviceRecord::sign(account_id(), device_body(account))},
                           42};
  ASSERT_TRUE(mirror.save(tmp.path()));
  std::ifstream in(tmp / "account-devices.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // The file is indented by two spaces and keeps the order of the fields, not the sorted order of
  // `to_value`: `vault_device` stands before `sig`.
  EXPECT_EQ(text.rfind("{\n  \"account\": \"" + zu::hex_encode(account) + "\",\n  \"name\": \"ops\",\n  \"records\": [\n"
                       "    {\n      \"account\": [",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"vault_device\": \"dev0\",\n      \"sig\": \""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "account-devices.json").c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*DeviceIndexMirror::load(tmp.path()), mirror);

  // Every member but `updated_at` is present, so the error can only come from that one.
  std::ofstream(tmp / "account-devices.json") << "{\"account\":\"\",\"name\":\"\",\"records\":[]}";
  EXPECT_NE(DeviceIndexMirror::load(tmp.path()).error().message().find("missing field `updated_at`"),
            std::string::npos);
}

// `message` is the text for people and `debug` the structural form. A variant with fields lists
// them in braces, while `NoAccount`, which has none, is its bare name.
TEST(IamAccountErrors, TextsAndDebugForms) {
  const AccountError exists{AccountError::AlreadyExists{"<unreadable metadata>"}};
  EXPECT_EQ(exists.message().rfind("an account already exists in this namespace (root <unreadable metadata>). One "
                                   "namespace = one account.",
                                   0),
            0u);
  const AccountError revoked{AccountError::DeviceRevoked{"ab", 17}};
  EXPECT_EQ(revoked.message(),
            "device ab was revoked at 17; refusing to silently re-enroll it. The directed revocation of its old cap "
            "stands; if you really trust this device again, re-enroll it explicitly (CLI: --re-enroll).");
  EXPECT_EQ(revoked.debug(), "DeviceRevoked { device: \"ab\", revoked_at: 17 }");
  EXPECT_EQ(AccountError{AccountError::NoAccount{}}.debug(), "NoAccount");
}

// The expiry is `now` plus `ttl`, held at the largest 64-bit value when the sum would pass it. A
// `ttl` of 0 gives a `not_after` of 0, which stands for no expiry.
TEST(IamAccountDeviceCap, ExpirySaturatesAndCanBeAbsent) {
  const auto universe = zu_iam::grant::action_universe();
  const auto checker = zu_iam::grant::GrantChecker::standard();
  struct Case {
    std::uint64_t now, ttl, not_after;
  };
  // In the last case a sum that wrapped would give a small number, an expiry long past; it must
  // stay at the maximum.
  const Case cases[] = {
      {100, kDeviceCapTtl, 100 + kDeviceCapTtl},
      {100, 0, 0},
      {std::numeric_limits<std::uint64_t>::max() - 5, kDeviceCapTtl, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    auto token = mint_device_capability(universe, account_id(), record_key(7), 77, c.now, c.ttl);
    ASSERT_TRUE(token) << token.error().display();
    // Reading the token back shows what was really minted: the account is the issuer, the device
    // the audience, and 77 the nonce of the first link.
    auto view = zu_iam::grant::inspect(checker, *token);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->not_after, c.not_after) << c.now;
    EXPECT_EQ(view->abilities, std::vector<std::string>{"account:device"});
    EXPECT_EQ(view->resource, "*");
    EXPECT_EQ(view->root_issuer, zu::hex_encode(account_id().public_key()));
    EXPECT_EQ(view->audience, zu::hex_encode(record_key(7)));
    EXPECT_EQ(view->links.front().nonce, 77u);
  }
}

}  // namespace
