/*
 * Exercises how a JSON record becomes a canonical text, is signed with a device key and is checked
 * again. In the partial form the text keeps a nested member only if its name also occurs at the
 * top level, so other nested members are not covered by the signature. The complete form covers
 * nested members too; sign_complete writes its marker, sigVersion, and the signature into the
 * record itself. check_signed_record chooses the form by that marker and returns the form that
 * verified, or an error. verify_record takes the signature separately and answers true or false,
 * keeping errors for input it cannot process.
 */
#include "zu_secrets/records.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "zu_json/json.hpp"
#include "zu_secrets/enc.hpp"
#include "zu_testing/cpu_clock.hpp"

namespace {

// The verdict of a verification that returned one.
std::optional<bool> verdict(const zu::Expected<bool, zu::Error>& r) {
  // An error becomes nullopt, which equals neither true nor false, so a test that expects false
  // cannot pass because of an error.
  if (!r) return std::nullopt;
  return *r;
}

using namespace zu_secrets;
using zu_secrets::records::sign_record;
using zu_secrets::records::stable_stringify_record;
using zu_secrets::records::verify_record;

zu_json::Value parse(std::string_view text) {
  auto v = zu_json::parse(text);
  EXPECT_TRUE(v) << text;
  // A failed parse is recorded and yields a default value, so the calling test runs on.
  return v ? *v : zu_json::Value();
}

std::string canonical(std::string_view text) {
  auto r = stable_stringify_record(parse(text));
  EXPECT_TRUE(r) << text;
  return r ? *r : std::string();
}

TEST(SecretsCanonicalText, Table) {
  // Names are sorted by byte value at each depth, so "B" (0x42) comes before "a" (0x61). In the
  // third row the top-level names are "a" and "b", so the nested "c" and "z" are dropped; in the
  // fourth neither "kty" nor "x" is a top-level name and ecdhPub ends up empty.
  // 18446744073709551615 is 2^64 - 1, which a double could not hold exactly.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":2,"b":1})", R"({"a":2,"b":1})"},
      {R"({"b":{"c":1,"a":2},"a":[{"b":true,"z":0}]})", R"({"a":[{"b":true}],"b":{"a":2}})"},
      {R"({"label":"x","ecdhPub":{"kty":"EC","x":"…"}})", R"({"ecdhPub":{},"label":"x"})"},
      {R"({"label":"a\nb"})", R"({"label":"a\nb"})"},
      {R"({"label":"é/\u0001"})", "{\"label\":\"\xC3\xA9/\\u0001\"}"},
      {R"({"n":-5,"m":18446744073709551615,"f":1.5,"t":null,"u":false})",
       R"({"f":1.5,"m":18446744073709551615,"n":-5,"t":null,"u":false})"},
      {R"({"B":1,"a":2,"ab":3})", R"({"B":1,"a":2,"ab":3})"},
      {R"({})", R"({})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(canonical(input), expected) << input;
}

TEST(SecretsCanonicalText, OnlyObjects) {
  for (const char* text : {"[1]", "\"s\"", "1", "true", "null"}) {
    auto r = stable_stringify_record(parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "stable_stringify_record expects a JSON object");
  }
}

// A record read from the store is turned into its partial-form text before
// its signature is checked, so anyone who can write the store chooses its
// shape. Many top-level names beside many small nested objects must not
// make that text cost their product: a walk that looks every name up in
// every object takes seconds here, one that walks each object's own
// members milliseconds.
TEST(SecretsCanonicalText, ManyNamesBesideManyObjectsCostTheirSum) {
  std::string text = "{";
  for (int i = 0; i < 10'000; ++i) text += "\"n" + std::to_string(i) + "\":0,";
  text += "\"objects\":[";
  // Looking up 10,000 names in each of 20,000 objects would take 200 million lookups, while the
  // objects hold just one member each.
  for (int i = 0; i < 20'000; ++i) text += i == 0 ? "{\"n1\":1}" : ",{\"n1\":1}";
  // The signature has 64 bytes and both halves are in range, so neither its length nor a zero half
  // can settle the outcome.
  text += "],\"sig\":\"" + enc::b64u_encode(zu::Bytes(64, 1)) + "\"}";
  const zu_json::Value record = parse(text);
  auto key = device::DeviceKey::generate();
  ASSERT_TRUE(key);

  // Parsing and key generation stay outside the measured span, so the limit applies to the check
  // alone.
  const auto started = zu_testing::ThreadCpuClock::now();
  auto checked = records::check_signed_record(key->ecdsa_pub, record);
  const auto took = zu_testing::ThreadCpuClock::now() - started;
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "record signature does not verify");
  EXPECT_LT(took, std::chrono::milliseconds(1'000));
}

// The framework builds a new fixture for each test, so each one gets its own key and an unchanged
// record_.
class SecretsRecordSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = device::DeviceKey::generate();
    ASSERT_TRUE(key);
    key_ = *key;
  }
  device::DeviceKey key_;
  // The nested "id" shares its name with a top-level member, while "kty" and "x" do not; the
  // coverage tests rely on that difference.
  zu_json::Value record_ = parse(R"({"id":"d1","label":"x","ecdhPub":{"kty":"EC","x":"abc","id":"z"},"n":[1,2]})");
};

TEST_F(SecretsRecordSignature, DeterministicAndVerifies) {
  auto a = sign_record(key_, record_);
  auto b = sign_record(key_, record_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // 64 bytes are 512 bits, which take 86 characters of six bits without padding.
  EXPECT_EQ(a->size(), 86u);
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, record_, *a)), true);
  auto other = *device::DeviceKey::generate();
  EXPECT_EQ(verdict(verify_record(other.ecdsa_pub, record_, *a)), false);
}

TEST_F(SecretsRecordSignature, CoverageFollowsTheCanonicalText) {
  const std::string sig = *sign_record(key_, record_);
  zu_json::Value uncovered = record_;
  uncovered["ecdhPub"]["x"] = "changed";  // not a top-level name
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, uncovered, sig)), true);

  zu_json::Value nested_covered = record_;
  nested_covered["ecdhPub"]["id"] = "changed";  // "id" is a top-level name
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, nested_covered, sig)), false);

  zu_json::Value top = record_;
  top["label"] = "y";
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, top, sig)), false);

  // verify_record does not leave "sig" out by itself: as one more top-level member it changes the
  // text, so callers must pass the record without it.
  zu_json::Value with_sig = record_;
  with_sig["sig"] = sig;
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, with_sig, sig)), false);
}

TEST_F(SecretsRecordSignature, SignatureTextEdgeCases) {
  const std::string sig = *sign_record(key_, record_);
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, record_, sig + "==")), true);
  // Text that decodes to the wrong length, here 63 bytes, or to zero halves is a false signature,
  // not an error. Only text that does not decode gives an error, with the decoder's own message
  // among its causes.
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, record_, enc::b64u_encode(zu::Bytes(63, 1)))), false);
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, record_, enc::b64u_encode(zu::Bytes(64, 0)))), false);
  auto bang = verify_record(key_.ecdsa_pub, record_, "!");
  ASSERT_FALSE(bang);
  EXPECT_EQ(bang.error().message(), "decode record signature");
  EXPECT_EQ(bang.error().causes(), std::vector<std::string>{"invalid base64url: Invalid symbol 33, offset 0."});
}

TEST_F(SecretsRecordSignature, Refusals) {
  EXPECT_EQ(sign_record(key_, parse("[]")).error().message(), "stable_stringify_record expects a JSON object");
  device::DeviceKey no_private = key_;
  no_private.ecdsa_priv.d.reset();
  EXPECT_EQ(sign_record(no_private, record_).error().message(), "JWK has no private scalar `d`");
  device::Jwk off_curve = key_.ecdsa_pub;
  // 32 zero bytes are a well-formed coordinate, so the refusal comes from the point and not from
  // the encoding.
  off_curve.x = enc::b64u_encode(zu::Bytes(32, 0));
  EXPECT_EQ(verify_record(off_curve, record_, "AA").error().message(), "JWK x,y is not a valid P-256 point");
  // "AA" decodes to a single byte, so the error must come from the record and not from the
  // signature text.
  EXPECT_EQ(verify_record(key_.ecdsa_pub, parse("\"s\""), "AA").error().message(),
            "stable_stringify_record expects a JSON object");
}

// The complete form covers every member at every depth; any change, the form
// marker's removal included, is refused.
TEST_F(SecretsRecordSignature, CompleteFormCoversEveryMember) {
  zu_json::Value record = record_;
  // sign_complete changes the record in place, so later checks read the signature from the record
  // itself.
  ASSERT_TRUE(records::sign_complete(key_, record));
  EXPECT_EQ(record.member("sigVersion"), zu_json::Value(2));
  EXPECT_EQ(record.member("sig").if_string()->size(), 86u);
  auto form = records::check_signed_record(key_.ecdsa_pub, record);
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(*form, records::SignedForm::complete);

  using Change = void (*)(zu_json::Value&);
  // The changes to "x" and "kid" inside ecdhPub are ones the partial form would let pass. Without
  // its marker a record is read as partial, and the signature made for the complete text no longer
  // fits.
  const std::pair<const char*, Change> changes[] = {
      {"nested member", [](zu_json::Value& r) { r["ecdhPub"]["x"] = "changed"; }},
      {"nested member added", [](zu_json::Value& r) { r["ecdhPub"]["kid"] = "new"; }},
      {"array element", [](zu_json::Value& r) { r["n"] = parse("[1,3]"); }},
      {"top-level member", [](zu_json::Value& r) { r["label"] = "y"; }},
      {"member added", [](zu_json::Value& r) { r["extra"] = true; }},
      {"marker removed", [](zu_json::Value& r) { r.if_object()->erase("sigVersion"); }},
  };
  for (const auto& [what, change] : changes) {
    // Each change is applied to a fresh copy, so a refusal can be traced to that change alone.
    zu_json::Value tampered = record;
    change(tampered);
    auto checked = records::check_signed_record(key_.ecdsa_pub, tampered);
    ASSERT_FALSE(checked) << what;
    EXPECT_EQ(checked.error().message(), "record signature does not verify") << what;
  }
  auto other = *device::DeviceKey::generate();
  EXPECT_FALSE(records::check_signed_record(other.ecdsa_pub, record));
}

TEST_F(SecretsRecordSignature, PartialFormIsStillRead) {
  zu_json::Value record = record_;
  // The signature is made before "sig" is added; it still verifies because check_signed_record
  // leaves that member out of the text.
  record["sig"] = *sign_record(key_, record_);
  auto form = records::check_signed_record(key_.ecdsa_pub, record);
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, records::SignedForm::partial);
  // Members added after signing, as a read grant's issuerEcdsaPub.
  record["issuerEcdsaPub"] = key_.ecdsa_pub.to_value();
  EXPECT_FALSE(records::check_signed_record(key_.ecdsa_pub, record));
  // Members added after signing must be named by the caller, otherwise they count as changes to
  // the signed text.
  const std::string_view left_out[] = {"issuerEcdsaPub"};
  EXPECT_EQ(*records::check_signed_record(key_.ecdsa_pub, record, left_out), records::SignedForm::partial);
  // A complete signature read as a partial text (marker stripped) fails:
  // the tag keeps the two signed texts apart.
  zu_json::Value complete = record_;
  ASSERT_TRUE(records::sign_complete(key_, complete));
  complete.if_object()->erase("sigVersion");
  EXPECT_EQ(records::check_signed_record(key_.ecdsa_pub, complete).error().message(),
            "record signature does not verify");
}

TEST_F(SecretsRecordSignature, CheckRefusals) {
  zu_json::Value record = record_;
  ASSERT_TRUE(records::sign_complete(key_, record));
  // The marker is compared as a JSON value: the string "2" is not the number 2, and a null marker
  // is unknown rather than absent, so it does not fall back to the partial form.
  const std::pair<const char*, const char*> versions[] = {
      {"3", "unknown record signature version 3"},
      {"\"2\"", "unknown record signature version \"2\""},
      {"-2", "unknown record signature version -2"},
      {"null", "unknown record signature version null"},
  };
  for (const auto& [version, message] : versions) {
    zu_json::Value changed = record;
    changed["sigVersion"] = parse(version);
    EXPECT_EQ(records::check_signed_record(key_.ecdsa_pub, changed).error().message(), message) << version;
  }
  // A "sig" that is not a string is reported in the same way as a missing one.
  for (const char* sig : {"null", "5", "[]"}) {
    zu_json::Value changed = record;
    changed["sig"] = parse(sig);
    EXPECT_EQ(records::check_signed_record(key_.ecdsa_pub, changed).error().message(), "record has no signature");
  }
  zu_json::Value no_sig = record;
  no_sig.if_object()->erase("sig");
  EXPECT_EQ(records::check_signed_record(key_.ecdsa_pub, no_sig).error().message(), "record has no signature");
  zu_json::Value bad_text = record;
  bad_text["sig"] = "!";
  EXPECT_EQ(records::check_signed_record(key_.ecdsa_pub, bad_text).error().message(), "decode record signature");
  EXPECT_EQ(records::check_signed_record(key_.ecdsa_pub, parse("[]")).error().message(),
            "stable_stringify_record expects a JSON object");
}

}  // namespace
