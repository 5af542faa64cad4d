/*
 * Checks how a signed attestation is written, read back and verified, and how a set of them is
 * weighed into a level or a trust score. The helpers build identities and keys from one repeated
 * byte, so a given fill byte names the same provider or subject in each test. The reading tests
 * pass JSON text through the parser and then, where it is accepted, through verify, which works on
 * the parsed body rather than on the received text. The last tests cover email hashes, pseudonyms,
 * levels and the policy score. The current time is an argument to the calls, so no test depends on
 * the clock.
 */
#include "zu_iam_core/attestation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu_json/json.hpp"

namespace {

using namespace zu_iam_core::attestation;

// The seed is the fill byte 32 times over, so equal fills give the same key pair and a test can
// name a signer by its number.
zu_identity::Identity identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return zu_identity::Identity::from_secret_bytes(seed);
}

Key key(std::uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}

// Builds the JSON form of key(fill), an array of 32 decimal numbers without spaces, so numbers(2)
// starts "[2,2," and can be compared byte for byte with the serializer's output.
std::string numbers(std::uint8_t fill) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(fill);
  return out + "]";
}

// Signs for subject key(2) at level 1, with pseudonym key(3) and both issue time and nonce 100.
// The default expires of 0 means no expiry. Tests rely on these defaults when they search the text
// for "level":1 or "nonce":100.
Attestation make(Claim claim = claim::EmailVerified{"h"}, std::uint64_t expires = 0, std::uint8_t provider = 1) {
  return Attestation::sign(identity(provider), key(2), std::move(claim), 1, key(3), 100, expires, 100);
}

TEST(IamCoreSigningForm, ExactBytes) {
  AttestationBody body{key(1), key(2), claim::UniqueHuman{}, 7, key(0), 5, 0, 9};
  // The member order and the lack of spaces are part of what is signed, so a change to either
  // would invalidate signatures already made.
  EXPECT_EQ(body.to_json(), "{\"provider\":" + numbers(1) + ",\"subject\":" + numbers(2) +
                                ",\"claim\":\"UniqueHuman\",\"level\":7,\"pseudonym\":" + numbers(0) +
                                ",\"issued\":5,\"expires\":0,\"nonce\":9}");
  // Quotes and control characters are escaped, while the slash and the two UTF-8 bytes of the
  // accented letter go out unchanged.
  body.claim = claim::Custom{"a\"/\xC3\xA9", "\x01\t"};
  const std::string json = body.to_json();
  EXPECT_NE(json.find(",\"claim\":{\"Custom\":[\"a\\\"/\xC3\xA9\",\"\\u0001\\t\"]},"), std::string::npos) << json;
  // The whole attestation adds "sig" after the body, compact and pretty.
  Attestation a = make();
  // Cutting the last character drops the closing brace of the body, so the expected text is the
  // body with one more member before the brace.
  EXPECT_EQ(a.serialize(), a.body.to_json().substr(0, a.body.to_json().size() - 1) + ",\"sig\":\"" + a.sig + "\"}");
  EXPECT_EQ(a.serialize_pretty().rfind("{\n  \"provider\": [\n    ", 0), 0u);
  EXPECT_NE(a.serialize_pretty().find("  \"claim\": {\n    \"EmailVerified\": \"h\"\n  },\n"), std::string::npos);
  EXPECT_EQ(Attestation::list_to_json_pretty({}), "[]");
  // The value form lists its members by name.
  const zu_json::Value v = attestation_value(a);
  // Here the members come in alphabetical order, claim before expires, unlike the signing form,
  // which starts with provider. This form therefore cannot serve as the signed bytes.
  EXPECT_EQ(zu_json::to_compact(v).rfind("{\"claim\":{\"EmailVerified\":\"h\"},\"expires\":0,", 0), 0u);
}

TEST(IamCoreVerify, SignatureExpiryAndSigText) {
  Attestation a = make(claim::EmailVerified{"h"}, 200);
  // The expiry second itself is already too late: with expires 200, a check at 199 passes and one
  // at 200 fails.
  EXPECT_TRUE(a.verify(199));
  EXPECT_EQ(a.verify(200).error().message(), "attestation expired");
  // With expires 0 even the largest possible time passes, so zero must be tested apart from the
  // comparison with the current time.
  EXPECT_TRUE(make().verify(std::numeric_limits<std::uint64_t>::max()));

  // A signature is 64 bytes, or 128 hex digits. An odd count such as 127 is not hex at all, 126
  // and 130 decode to 63 and 65 bytes, and the last entry has the right length but bad digits.
  const std::pair<std::string, std::string> sigs[] = {
      {std::string(127, 'a'), "sig not hex"},
      {std::string(126, 'a'), "sig wrong length"},
      {std::string(130, 'a'), "sig wrong length"},
      {std::string(126, 'a') + "zz", "sig not hex"},
  };
  for (const auto& [sig, message] : sigs) {
    Attestation bad = a;
    bad.sig = sig;
    EXPECT_EQ(bad.verify(0).error().message(), message) << sig;
  }
  Attestation upper = a;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Upper-case digits decode to the same bytes, so the signature still holds.
  for (char& c : upper.sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(upper.verify(0));

  // Any changed value fails, the claim's text included.
  Attestation tampered = a;
  // The old signature stays in place while the body changes, so verify must rebuild the signed
  // bytes from the current fields.
  tampered.body.claim = claim::EmailVerified{"i"};
  EXPECT_FALSE(tampered.verify(0));
  tampered = a;
  tampered.body.level = 2;
  EXPECT_FALSE(tampered.verify(0));
}

TEST(IamCoreVerify, ReorderedStoredFormStillVerifies) {
  Attestation a = make(claim::Custom{"x", "y"});
  // The signed bytes are rebuilt in the fixed order after parsing, so member order, white space
  // and an unknown member such as "comment" do not affect the result.
  const std::string text = "{\n \"sig\": \"" + a.sig + "\", \"nonce\": 100, \"expires\": 0, \"issued\": 100,\n" +
                           "\"pseudonym\": " + numbers(3) + ", \"level\": 1, \"claim\": {\"Custom\": [\"x\", \"y\"]}," +
                           " \"subject\": " + numbers(2) + ", \"provider\": " + zu_json::to_compact(a.body.provider) +
                           ", \"comment\": \"ignored\"}";
  auto read = zu_json::from_text<Attestation>(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, a);
  EXPECT_TRUE(read->verify(0));
}

// Other spellings of one signed attestation: each is refused, or reads as
// the very body that was signed and verifies. None reads as another body
// that the same signature still verifies.
TEST(IamCoreVerify, OtherSpellingsMeanTheSignedBodyOrNothing) {
  const Attestation a = make(claim::OrgMember{"b"});
  const std::string text = a.serialize();
  // Replaces the first match only. If the text to replace is absent, find gives npos and replace
  // throws, so a spelling cannot quietly stay the same as the original.
  auto swap = [&](std::string_view from, std::string_view to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  std::string upper_sig = a.sig;
  for (char& c : upper_sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string org = "{\"OrgMember\":\"b\"}";
  // Some numbers are picked to equal the signed value if they wrapped: 257 is 1 modulo 256, and
  // 18446744073709551716 is 100 modulo 2^64. The ",1," entry lands in the provider's bytes, as the
  // subject holds just 2s and the pseudonym just 3s.
  const std::string spellings[] = {
      swap("\"level\":1", "\"level\" :\t1 "),
      swap("\"level\":1", "\"level\":1,\"level\":2"),
      swap("\"level\":1", "\"level\":1,\"l\\u0065vel\":1"),
      swap("\"level\":1", "\"level\":1.0"),
      swap("\"level\":1", "\"level\":1e0"),
      swap("\"level\":1", "\"level\":-0"),
      swap("\"level\":1", "\"level\":01"),
      swap("\"level\":1", "\"level\":257"),
      swap("\"nonce\":100", "\"nonce\":18446744073709551716"),
      swap(org, "{\"OrgMember\":\"\\u0062\"}"),
      swap(org, "{\"OrgMember\":\"a\",\"OrgMember\":\"b\"}"),
      swap(org, "{\"OrgMember\":\"b\",\"OrgMember\":\"a\"}"),
      swap(org, "{\"OrgMember\":\"b\\u0000\"}"),
      swap(org, "{\"OrgMember\":\"\\ud800\"}"),
      swap(org, "{\"DomainControl\":\"b\"}"),
      swap("\"sig\"", "\"\\u0073ig\""),
      swap(a.sig, upper_sig),
      swap(",1,", ",1.0,"),
      text + " ",
      "\xEF\xBB\xBF" + text,
  };
  std::size_t read_back = 0;
  for (const auto& spelling : spellings) {
    auto read = zu_json::from_text<Attestation>(spelling);
    if (!read) continue;
    ++read_back;
    // The two sides must agree in both directions: an equal body has to verify, and a differing
    // one has to fail.
    EXPECT_EQ(read->verify(0).has_value(), read->body == a.body) << spelling;
  }
  // Keeps the loop from passing without checking anything, which would happen if the parser
  // refused each spelling.
  EXPECT_GT(read_back, 5u);
}

TEST(IamCoreVerify, TrustedProvidersOnly) {
  const Attestation a = make();
  const Key mine = identity(1).public_key();
  const Key other = identity(9).public_key();
  // One match anywhere in the list is enough, so the unrelated key in front does not matter.
  EXPECT_TRUE(verify_trusted(a, std::vector<Key>{other, mine}, 0));
  EXPECT_EQ(verify_trusted(a, std::vector<Key>{other}, 0).error().message(),
            "provider " + zu::hex_encode(mine) + " is not trusted by this node");
  // An empty list trusts nobody; it does not switch the check off.
  EXPECT_EQ(verify_trusted(a, {}, 0).error().message(),
            "provider " + zu::hex_encode(mine) + " is not trusted by this node");
  // A bad signature is reported as such, before trust is looked at.
  Attestation bad = a;
  bad.sig = "zz";
  EXPECT_EQ(verify_trusted(bad, std::vector<Key>{mine}, 0).error().message(), "sig not hex");
}

TEST(IamCoreReading, Table) {
  // Two hex digits are far too short for a signature, yet the accepted cases below read well with
  // them: length is checked in verify, not while parsing.
  const std::string sig = "\"sig\":\"00\"";
  const std::string body = "\"provider\":" + numbers(1) + ",\"subject\":" + numbers(2) +
                           ",\"claim\":\"UniqueHuman\",\"level\":1,\"pseudonym\":" + numbers(3) +
                           ",\"issued\":1,\"expires\":0,\"nonce\":1";
  // Replaces the 13 characters of "UniqueHuman" with its quotes, so any claim text can be tried
  // inside an otherwise complete attestation.
  auto with_claim = [&](const std::string& claim) {
    std::string b = body;
    b.replace(b.find("\"UniqueHuman\""), 13, claim);
    return "{" + b + "," + sig + "}";
  };
  // A missing sig is reported before missing body fields, as "{}" shows. Columns count from 1: in
  // the duplicate case the first member ends at column 11 and the second key's closing quote is at
  // 17.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `sig` at line 1 column 2"},
      {"{\"provider\":[]}", "missing field `sig` at line 1 column 15"},
      {"[1]", "invalid type: sequence, expected struct Attestation"},
      {"{" + sig + "," + sig + "}", "duplicate field `sig` at line 1 column 17"},
      {"{\"sig\":1}", "invalid type: integer `1`, expected a string at line 1 column 8"},
      {"{" + body.substr(0, body.find(",\"nonce\"")) + "," + sig + "}", "missing field `nonce`"},
      {"{\"provider\":\"" + std::string(64, 'a') + "\"," + body.substr(body.find("\"subject\"")) + "," + sig + "}",
       "invalid type: string"},
      {with_claim("\"EmailVerified\""), "invalid type: unit variant, expected newtype variant"},
      {with_claim("{\"EmailVerified\":\"x\",\"OrgMember\":\"y\"}"), "map with a single key"},
      {with_claim("{\"Custom\":[\"a\"]}"), "tuple variant Claim::Custom with 2 elements"},
      {with_claim("{\"Custom\":[\"a\",\"b\",\"c\"]}"), "invalid length"},
      {with_claim("{\"emailverified\":\"x\"}"), "unknown variant `emailverified`"},
      {with_claim("{\"UniqueHuman\":\"x\"}"), "invalid type"},
      {with_claim("5"), "string or map"},
  };
  for (const auto& [text, message] : cases) {
    auto read = zu_json::from_text<Attestation>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().to_string().find(message), std::string::npos) << text << "\n" << read.error().to_string();
  }
  // A level out of range, and the lengths of a key.
  std::string level = "{" + body + "," + sig + "}";
  // 256 is the first value that no longer fits the 8-bit level.
  level.replace(level.find("\"level\":1"), 9, "\"level\":256");
  EXPECT_NE(zu_json::from_text<Attestation>(level).error().to_string().find("expected u8"), std::string::npos);
  std::string short_key = "{" + body + "," + sig + "}";
  // The first array of 1s in the text is the provider, so that is the key cut down to two
  // elements.
  short_key.replace(short_key.find(numbers(1)), numbers(1).size(), "[1,1]");
  EXPECT_NE(zu_json::from_text<Attestation>(short_key).error().to_string().find("an array of length 32"),
            std::string::npos);

  // A claim without content may be a bare string or a map whose value is null or an empty object;
  // the table above shows that a string value is refused.
  const std::pair<std::string, Claim> good[] = {
      {"\"UniqueHuman\"", claim::UniqueHuman{}},
      {"{\"UniqueHuman\":null}", claim::UniqueHuman{}},
      {"{\"UniqueHuman\":{}}", claim::UniqueHuman{}},
      {"{\"Custom\":[\"a\",\"b\"]}", claim::Custom{"a", "b"}},
      {"{\"OrgMember\":\"o\"}", claim::OrgMember{"o"}},
  };
  for (const auto& [claim, expected] : good) {
    auto read = zu_json::from_text<Attestation>(with_claim(claim));
    ASSERT_TRUE(read) << claim << " " << read.error().to_string();
    EXPECT_EQ(read->body.claim, expected) << claim;
  }
}

TEST(IamCoreClaim, DebugForm) {
  EXPECT_EQ(Claim(claim::UniqueHuman{}).debug(), "UniqueHuman");
  EXPECT_EQ(Claim(claim::EmailVerified{"a\"b"}).debug(), "EmailVerified(\"a\\\"b\")");
  EXPECT_EQ(Claim(claim::Custom{"k", "v"}).debug(), "Custom(\"k\", \"v\")");
}

TEST(IamCoreEmailHash, TrimsAndLowersAsciiOnly) {
  const std::string expected = zu::hex_encode(zu::sha256(zu::as_bytes(std::string_view("ann@example.com"))));
  EXPECT_EQ(email_hash("ann@example.com"), expected);
  // The bytes E2 80 83 are the em space U+2003, so trimming covers Unicode white space although
  // lowering is limited to ASCII.
  EXPECT_EQ(email_hash(" \t Ann@EXAMPLE.com\xE2\x80\x83\n"), expected);
  // A non-ASCII capital keeps its case.
  EXPECT_NE(email_hash("\xC3\x89@x"), email_hash("\xC3\xA9@x"));
  EXPECT_EQ(email_hash("x").size(), 64u);
}

TEST(IamCorePseudonym, LabelsAndLengthPrefixesSeparate) {
  const Key p = key(1);
  EXPECT_EQ(pseudonym(p, "google-oidc:h", "s"), pseudonym(p, "google-oidc:h", "s"));
  EXPECT_NE(pseudonym(p, "google-oidc:h", "s"), pseudonym(p, "google-oidc:i", "s"));
  EXPECT_NE(pseudonym(p, "google-oidc:h", "s"), pseudonym(key(2), "google-oidc:h", "s"));
  // Both pairs join to "abc"; they differ only because the length of each part goes into the hash.
  EXPECT_NE(pseudonym(p, "ab", "c"), pseudonym(p, "a", "bc"));
}

TEST(IamCoreLevels, HighestVerified) {
  EXPECT_EQ(highest_verified_level({}, 0), 0);
  std::vector<Attestation> list = {make(claim::EmailVerified{"h"}, 50)};
  // At time 60 the sole entry, which expires at 50, no longer counts, so the result falls back to
  // 0 as for an empty list.
  EXPECT_EQ(highest_verified_level(list, 60), 0);
  list.push_back(Attestation::sign(identity(1), key(2), claim::UniqueHuman{}, 4, key(3), 1, 0, 1));
  list.push_back(Attestation::sign(identity(1), key(2), claim::UniqueHuman{}, 9, key(3), 1, 10, 1));
  EXPECT_EQ(highest_verified_level(list, 60), 4);
  // The level 9 entry lasts until 10, so it wins at time 5 but leaves level 4 as the highest at
  // 60.
  EXPECT_EQ(highest_verified_level(list, 5), 9);
}

TEST(IamCoreTrustPolicy, ScoresEachEntryOnce) {
  const Key subject = key(2);
  const Key p1 = identity(1).public_key();
  const Key p2 = identity(5).public_key();
  // The first provider's attestation is in the list twice, to show that a repeat does not add its
  // weight again.
  std::vector<Attestation> list = {make(), make(), Attestation::sign(identity(5), subject, claim::UniqueHuman{}, 1,
                                                                    key(0), 1, 0, 1)};
  // One provider may have several entries, and each is scored by itself against its own minimum
  // level.
  TrustPolicy policy = TrustPolicy{}.with_provider(p1, 1.5, 1).with_provider(p1, 0.25, 0).with_provider(p2, 2, 3);
  policy.threshold = 1.75;
  EXPECT_EQ(policy.providers.size(), 3u);
  // The first provider's level 1 meets both minimums, giving 1.5 + 0.25 = 1.75, while the second
  // provider's level 1 is below its minimum of 3 and adds nothing.
  EXPECT_DOUBLE_EQ(policy.score(subject, list, 0), 1.75);
  // The score equals the threshold exactly, so reaching it is enough.
  EXPECT_TRUE(policy.is_satisfied(subject, list, 0));
  EXPECT_DOUBLE_EQ(policy.score(key(9), list, 0), 0.0);
  EXPECT_DOUBLE_EQ(policy.score(subject, {}, 0), 0.0);
  // A comparison with NaN is false, so a policy with such a threshold is satisfied by nobody.
  policy.threshold = std::nan("");
  EXPECT_FALSE(policy.is_satisfied(subject, list, 0));

  auto read = zu_json::from_text<TrustPolicy>("{\"providers\":[{\"provider\":" + numbers(1) +
                                              ",\"weight\":0.5,\"min_level\":1}],\"threshold\":1}");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->providers.front().weight, 0.5);
  EXPECT_NE(zu_json::from_text<TrustPolicy>("1").error().message.find("struct TrustPolicy"), std::string::npos);
}

}  // namespace
