/*
 * Exercises the authentication helpers from plain HMAC up to signed device payloads. The early
 * tests pin single pieces to fixed answers: the hex MAC, the timestamp reader, the day count and
 * the sorted JSON text. The later ones combine them: a timed MAC is an HMAC over a timestamp's
 * text plus a window around that time, and a device signature is made and then checked with one
 * member changed at a time. Each test builds its own keys and inputs, so the order in which they
 * run does not matter.
 */
#include "zu_secrets/auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "zu_json/json.hpp"
#include "zu_secrets/enc.hpp"

namespace {

// The verdict of a verification that returned one.
std::optional<bool> auth_verdict(const zu::Expected<bool, zu::Error>& r) {
  // Keeps "could not be checked" apart from "checked and refused": an error becomes nullopt, which
  // equals neither true nor false in the comparisons below.
  if (!r) return std::nullopt;
  return *r;
}

using namespace zu_secrets;
using namespace zu_secrets::auth;

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(SecretsHmac, Rfc4231Vectors) {
  EXPECT_EQ(hmac_hex(zu::Bytes(20, 0x0b), zu::as_bytes("Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_hex(zu::as_bytes("Jefe"), zu::as_bytes("what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_hex(zu::Bytes(131, 0xaa), zu::as_bytes("Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key and message are valid input and still give a full digest: 32 bytes, 64 hex
  // digits.
  EXPECT_EQ(hmac_hex({}, {}).size(), 64u);
}

TEST(SecretsHmac, VerifyComparesTheExactText) {
  const auto key = zu::as_bytes("key");
  const auto msg = zu::as_bytes("message");
  const std::string mac = hmac_hex(key, msg);
  EXPECT_TRUE(verify_mac(key, msg, mac));
  std::string upper = mac;
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // A MAC made of digits alone would survive toupper unchanged, and the refusal below would then
  // test nothing.
  ASSERT_NE(upper, mac);
  EXPECT_FALSE(verify_mac(key, msg, upper));
  EXPECT_FALSE(verify_mac(key, msg, mac + "0"));
  EXPECT_FALSE(verify_mac(key, msg, mac.substr(1)));
  std::string last = mac;
  // Picks a digit that differs from the present one, so the text keeps its length and stays hex
  // but has a wrong last digit.
  last.back() = last.back() == '0' ? '1' : '0';
  EXPECT_FALSE(verify_mac(key, msg, last));
}

TEST(SecretsRfc3339, Table) {
  // Fractions are cut to milliseconds: .5 gives 500, .05 gives 50 and .123456 gives 123. The
  // reader is lenient in places, and the table pins that too: month 13 rolls into the next
  // January, "+1" reads as month 1, and "xx" between the seconds and the Z is skipped. An empty
  // fraction, lower-case letters, an offset instead of Z and a letter among the minute digits are
  // refused.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2024-01-01T00:00:00Z", 1704067200000},
      {"2024-01-01T00:00:00.5Z", 1704067200500},
      {"2024-01-01T00:00:00.05Z", 1704067200050},
      {"2024-01-01T00:00:00.123456Z", 1704067200123},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T00:00:00Z", -86400000},
      {"2024-13-01T00:00:00Z", 1735689600000},  // 2025-01-01
      {"2024-+1-01T00:00:00Z", 1704067200000},
      {"2024-01-01T00:00:00xxZ", 1704067200000},
      {"2000-02-29T23:59:59.999Z", 951868799999},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01t00:00:00z", std::nullopt},
      {"2024-01-01T00:00:00+01:00", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:0Z", std::nullopt},
      {"", std::nullopt},
      {"2024-01-01T00:0a:00Z", std::nullopt},
      {"2024-01-01T00:00:00.1x3Z", std::nullopt},
      {"\xC3\xA9" "24-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01T+-:00:00Z", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339_ms(text), expected) << text;
}

TEST(SecretsDaysFromCivil, Dates) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // Year 0 exists in this count, so days run on without a gap from year -1 into year 0, as the
  // next check shows.
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_from_civil(-1, 12, 31), days_from_civil(0, 1, 1) - 1);
  EXPECT_EQ(days_from_civil(2024, 13, 1), days_from_civil(2025, 1, 1));
}

// The window is given in seconds but the clock in milliseconds: 30 allows a distance of 30'000 ms
// either way, and 30'001 is refused. A window of 0 accepts just the exact millisecond.
TEST(SecretsTimedMac, WindowBoundsAreInclusive) {
  const auto key = zu::as_bytes("shared");
  const std::string ts = "2024-01-01T00:00:00Z";
  const std::int64_t at = 1704067200000;
  const std::string mac = hmac_hex(key, zu::as_bytes(ts));
  EXPECT_TRUE(verify_timed_mac(key, ts, mac, at, 0));
  EXPECT_TRUE(verify_timed_mac(key, ts, mac, at + 30'000, 30));
  EXPECT_TRUE(verify_timed_mac(key, ts, mac, at - 30'000, 30));
  EXPECT_FALSE(verify_timed_mac(key, ts, mac, at + 30'001, 30));
  EXPECT_FALSE(verify_timed_mac(key, ts, mac, at - 30'001, 30));
  EXPECT_FALSE(verify_timed_mac(key, ts, hmac_hex(key, zu::as_bytes("other")), at, 30));
  // The MAC fits its text here, so the refusal comes from the text not being a time; it is a plain
  // false, not an error.
  EXPECT_FALSE(verify_timed_mac(key, "not a time", hmac_hex(key, zu::as_bytes("not a time")), at, 30));
  // Extreme values neither overflow nor wrap into the window.
  EXPECT_FALSE(verify_timed_mac(key, ts, mac, INT64_MIN, 30));
  // UINT64_MAX seconds cannot be expressed as milliseconds in 64 bits, yet the window must still
  // count as wide enough.
  EXPECT_TRUE(verify_timed_mac(key, ts, mac, INT64_MAX, UINT64_MAX));
}

TEST(SecretsStableStringify, SortsEveryDepth) {
  auto value = zu_json::parse(R"({"b":{"d":1,"c":2},"a":0})");
  ASSERT_TRUE(value);
  EXPECT_EQ(*stable_stringify(*value), R"({"a":0,"b":{"c":2,"d":1}})");
  // An array at the top is refused even though it could be written out; the argument has to be an
  // object.
  EXPECT_EQ(stable_stringify(*zu_json::parse("[1]")).error().message(), "stable_stringify expects a JSON object");
}

TEST(SecretsDevicePayload, CanonicalText) {
  // Pins which argument lands in which member. The arguments are already in the sorted order of
  // their member names.
  EXPECT_EQ(*stable_stringify(device_auth_payload("a", "b", "c", "d")),
            R"({"aud":"a","deviceId":"b","nonce":"c","ts":"d"})");
}

TEST(SecretsDevicePayload, SignAndVerify) {
  auto key = *device::DeviceKey::generate();
  const std::string ts = "2024-01-01T00:00:00Z";
  auto sig = sign_device_payload(key, "svc", "n1", ts);
  ASSERT_TRUE(sig);
  // 86 base64url characters hold the 64 bytes of a P-256 signature: 512 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(sig->size(), 86u);
  // Signing the same payload again gives the same text, so the signature is deterministic.
  EXPECT_EQ(*sign_device_payload(key, "svc", "n1", ts), *sig);
  EXPECT_EQ(auth_verdict(verify_device_payload(key.ecdsa_pub, "svc", key.id, "n1", ts, *sig)), true);
  EXPECT_EQ(auth_verdict(verify_device_payload(key.ecdsa_pub, "svc2", key.id, "n1", ts, *sig)), false);
  EXPECT_EQ(auth_verdict(verify_device_payload(key.ecdsa_pub, "svc", key.id + "0", "n1", ts, *sig)), false);
  EXPECT_EQ(auth_verdict(verify_device_payload(key.ecdsa_pub, "svc", key.id, "n2", ts, *sig)), false);
  EXPECT_EQ(auth_verdict(verify_device_payload(key.ecdsa_pub, "svc", key.id, "n1", ts + " ", *sig)), false);
  // 63 bytes decode well but have the wrong length for a signature. That is a false verdict,
  // whereas text that is not base64url, as in the next case, is an error.
  EXPECT_EQ(
      auth_verdict(verify_device_payload(key.ecdsa_pub, "svc", key.id, "n1", ts, enc::b64u_encode(zu::Bytes(63, 1)))),
      false);
  auto bad = verify_device_payload(key.ecdsa_pub, "svc", key.id, "n1", ts, "@@");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decode signature");
  device::DeviceKey no_d = key;
  // Clears the scalar in a copy, so the refusal is due to the missing `d` alone.
  no_d.ecdsa_priv.d.reset();
  EXPECT_EQ(sign_device_payload(no_d, "svc", "n1", ts).error().message(), "JWK has no private scalar `d`");
}

// The bound is 2020-01-01T00:00:00Z in milliseconds; a clock that returned seconds would fall far
// below it.
TEST(SecretsClock, NowIsAfter2020) { EXPECT_GT(now_ms(), 1577836800000u); }

}  // namespace
