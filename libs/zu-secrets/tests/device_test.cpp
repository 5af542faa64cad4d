/*
 * Tests device keys: generating them, writing and reading the key file, and turning JWKs into the
 * key forms used for cryptography. Generated keys are used for round trips, while fixed
 * coordinates give known answers for the id and the curve checks. Reading a file and trusting its
 * contents are separate steps here: from_json takes a file whose id no longer fits its public
 * keys, and id_matches is what reveals it. Two tests follow the private scalars, through freed
 * memory and through error texts, and require that neither holds them.
 */
#include "zu_secrets/device.hpp"

#include <gtest/gtest.h>

#include "zu/hex.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/enc.hpp"
#include "zu_testing/heap.hpp"

namespace {

using namespace zu_secrets;
using namespace zu_secrets::device;

std::string b64(const zu::Bytes& bytes) { return enc::b64u_encode(bytes); }
std::string b64_hex(std::string_view hex) { return b64(*zu::hex_decode(hex)); }

// Leaves d, ext and key_ops at their defaults. The coordinates are taken as given, with no check
// that they decode or lie on the curve.
Jwk coords(std::string x, std::string y) {
  Jwk jwk;
  jwk.kty = "EC";
  jwk.crv = "P-256";
  jwk.x = std::move(x);
  jwk.y = std::move(y);
  return jwk;
}

// The public point of the RFC 6979 P-256 key.
const Jwk kPoint = coords(b64_hex("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"),
                          b64_hex("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299"));

TEST(SecretsDeviceId, KnownAnswer) {
  // A single character is not valid base64url, yet it yields an id: the id is computed over the
  // coordinate texts and not over decoded points. The swapped call shows that the order of the two
  // keys counts.
  EXPECT_EQ(device_id(coords("a", "b"), coords("c", "d")), "bb037af03d977ec8");
  EXPECT_NE(device_id(coords("c", "d"), coords("a", "b")), "bb037af03d977ec8");
}

TEST(SecretsDeviceKey, GeneratedKeyRoundTripsThroughItsFile) {
  auto key = DeviceKey::generate();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->id_matches());
  EXPECT_EQ(key->id.size(), 16u);
  const std::string text = key->to_json();
  // The file is one compact line; neither a space nor a newline may appear in it.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(text.substr(0, 12), R"({"ecdhPriv":)");
  auto back = DeviceKey::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *key);

  // Changing a public coordinate still parses but no longer matches the id.
  std::string altered = text;
  // The searched text is 41 characters long, so this lands on the first character of the x
  // coordinate.
  const std::size_t at = altered.find(R"("ecdhPub":{"kty":"EC","crv":"P-256","x":")") + 41;
  // Swaps in another valid base64url character, so the file still reads and just the coordinate
  // changes.
  altered[at] = altered[at] == 'A' ? 'B' : 'A';
  auto changed = DeviceKey::from_json(altered);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->id_matches());
}

// The key file text is wiped by its writer; no buffer outgrown on the way
// may keep a private scalar, also for a key whose texts grow when escaped.
TEST(SecretsDeviceKey, WritingTheFileFreesNoCopyOfAScalar) {
#if ZU_TESTING_UNDER_ASAN
  const DeviceKey generated = *DeviceKey::generate();
  DeviceKey escaped = generated;
  escaped.ecdh_pub.kty = std::string(40, '\x01');
  escaped.ecdsa_pub.key_ops.assign(30, "\"");
  escaped.id = std::string(16, '\n');
  for (const DeviceKey& key : {generated, escaped}) {
    for (const std::string* d : {&*key.ecdh_priv.d, &*key.ecdsa_priv.d}) {
      // Watches freed blocks for this one scalar, so the loop makes a separate pass for each of
      // the two private keys.
      zu_testing::FreedBlocksHolding freed(*d);
      // Without the hook in place a count of zero would prove nothing.
      EXPECT_TRUE(freed.hooked());
      std::string text = key.to_json();
      // Reading back happens under the same watch, so the buffers of the reader and the temporary
      // key destroyed at the end of this statement are counted too.
      EXPECT_EQ(*DeviceKey::from_json(text), key);
      // The returned text is an ordinary string that holds both scalars, so wiping it falls to the
      // caller.
      wipe(text);
      EXPECT_EQ(freed.found(), 0) << text.size();
    }
  }
#else
  GTEST_SKIP() << "needs the sanitizer's free hook";
#endif
}

TEST(SecretsDeviceKey, JwkMemberOrder) {
  auto key = *DeviceKey::generate();
  const std::string pub = zu_json::to_compact(key.ecdh_pub);
  // A JWK keeps the order kty, crv, x, y, d, ext, key_ops, unlike the sorted records. Absent
  // members are left out instead of written as null, so a public key shows no `d` and an empty
  // key_ops does not appear.
  EXPECT_EQ(pub, R"({"kty":"EC","crv":"P-256","x":")" + key.ecdh_pub.x + R"(","y":")" + key.ecdh_pub.y +
                     R"(","ext":true})");
  const std::string priv = zu_json::to_compact(key.ecdsa_priv);
  EXPECT_EQ(priv, R"({"kty":"EC","crv":"P-256","x":")" + key.ecdsa_priv.x + R"(","y":")" + key.ecdsa_priv.y +
                      R"(","d":")" + *key.ecdsa_priv.d + R"(","ext":true})");
  EXPECT_EQ(key.ecdh_pub.x, key.ecdh_priv.x);
  EXPECT_FALSE(key.ecdh_pub.d);
  EXPECT_TRUE(key.ecdh_pub.key_ops.empty());
  Jwk with_ops = key.ecdh_pub;
  with_ops.key_ops = {"deriveBits"};
  // The closing brace in the searched text pins key_ops as the last member, after ext.
  EXPECT_NE(zu_json::to_compact(with_ops).find(R"(,"key_ops":["deriveBits"]})"), std::string::npos);
}

TEST(SecretsDeviceKey, PublicProjection) {
  auto key = *DeviceKey::generate();
  // Carries over the id and the two public keys unchanged.
  const DevicePublic pub = key.public_key();
  EXPECT_EQ(pub.id, key.id);
  EXPECT_EQ(pub.ecdh_pub, key.ecdh_pub);
  EXPECT_EQ(pub.ecdsa_pub, key.ecdsa_pub);
}

TEST(SecretsJwk, ReaderDefaultsAndRefusals) {
  // A null `d` reads the same as a missing one. ext is then absent as well, not false, and key_ops
  // is empty.
  auto minimal = zu_json::from_text<Jwk>(R"({"kty":"EC","crv":"P-256","x":"a","y":"b","d":null})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->d);
  EXPECT_FALSE(minimal->ext);
  EXPECT_TRUE(minimal->key_ops.empty());
  EXPECT_EQ(zu_json::from_text<Jwk>(R"({"crv":"P-256","x":"a","y":"b"})").error().message, "missing field `kty`");
  EXPECT_EQ(zu_json::from_text<Jwk>(R"({"kty":"EC","kty":"EC","crv":"P-256","x":"a","y":"b"})").error().message,
            "duplicate field `kty`");
  EXPECT_EQ(zu_json::from_text<Jwk>("5").error().message, "invalid type: integer `5`, expected struct Jwk");
}

TEST(SecretsDeviceKey, ParseErrorsCarryTheReaderMessage) {
  auto empty = DeviceKey::from_json("{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "parse DeviceKey JSON");
  // Column 2 is the closing brace, where the reader learns that the object ends without the
  // member.
  EXPECT_EQ(empty.error().causes(), std::vector<std::string>{"missing field `ecdhPriv` at line 1 column 2"});
  auto not_json = DeviceKey::from_json("nope");
  EXPECT_EQ(not_json.error().message(), "parse DeviceKey JSON");
}

// A key file whose key stands where a string is not wanted (the whole file
// one JSON string holding the key's text, a JWK written as a string) fails
// without its private scalars in the error.
TEST(SecretsDeviceKey, ParseErrorsNeverQuoteTheKey) {
  const DeviceKey key = *DeviceKey::generate();
  const std::string text = key.to_json();
  const std::string jwk = zu_json::to_compact(key.ecdh_priv);
  std::string jwk_as_string = text;
  // Writing the JWK's text out as JSON once more quotes and escapes it, so a string that contains
  // the private scalar stands where an object belongs.
  jwk_as_string.replace(jwk_as_string.find(jwk), jwk.size(), zu_json::to_compact(jwk));
  std::string d_as_ext = text;
  // The replaced text, "ext":true, is 10 characters long. The scalar takes the place of the
  // boolean.
  d_as_ext.replace(d_as_ext.find(R"("ext":true)"), 10, R"("ext":")" + *key.ecdh_priv.d + '"');
  // The expected causes say "string" without its content. That differs from reading a JWK by
  // itself, where the message quotes the string found.
  const struct {
    std::string text;
    std::string found;
  } cases[] = {
      {zu_json::to_compact(text), "invalid type: string, expected struct DeviceKey at line 1 column "},
      {jwk_as_string, "invalid type: string, expected struct Jwk at line 1 column "},
      {d_as_ext, "invalid type: string, expected a boolean at line 1 column "},
  };
  for (const auto& c : cases) {
    auto read = DeviceKey::from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), "parse DeviceKey JSON");
    ASSERT_EQ(read.error().causes().size(), 1u);
    const std::string& cause = read.error().causes()[0];
    // rfind with position 0 tests for a prefix, which leaves the column number after it open.
    EXPECT_EQ(cause.rfind(c.found, 0), 0u) << cause;
    EXPECT_EQ(cause.find(*key.ecdh_priv.d), std::string::npos) << cause;
    EXPECT_EQ(cause.find(*key.ecdsa_priv.d), std::string::npos) << cause;
  }
}

TEST(SecretsJwkCoord, LengthAndEncoding) {
  EXPECT_EQ(jwk_coord("x", b64(zu::Bytes(31, 1))).error().message(), "JWK x must be 32 bytes, got 31");
  auto a = jwk_coord("y", "A");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "decode JWK y");
  EXPECT_EQ(a.error().causes(), std::vector<std::string>{"invalid base64url: Invalid input length: 1"});
  // Thirty-two bytes encode to 43 characters; one "=" fills the last group of four, and such
  // padding is accepted.
  auto padded = jwk_coord("x", b64(zu::Bytes(32, 7)) + "=");
  ASSERT_TRUE(padded);
  EXPECT_EQ((*padded)[31], 7);
}

TEST(SecretsPublicFromJwk, PointOnCurveOnly) {
  EXPECT_TRUE(public_from_jwk(kPoint));
  // Both coordinates have the right length, so it is the curve equation that refuses the pair (0,
  // 0).
  Jwk zeros = coords(b64(zu::Bytes(32, 0)), b64(zu::Bytes(32, 0)));
  EXPECT_EQ(public_from_jwk(zeros).error().message(), "JWK x,y is not a valid P-256 point");
  Jwk rsa = kPoint;
  rsa.kty = "RSA";
  EXPECT_TRUE(public_from_jwk(rsa));  // kty is not examined
  Jwk bad_x = kPoint;
  bad_x.x = "!";
  EXPECT_EQ(public_from_jwk(bad_x).error().message(), "decode JWK x");
}

TEST(SecretsSecretFromJwk, ScalarRange) {
  Jwk jwk = kPoint;
  EXPECT_EQ(secret_from_jwk(jwk).error().message(), "JWK has no private scalar `d`");
  // The valid range is 1 to n - 1, where n is the order of P-256. Zero is refused here, then n
  // itself, and n - 1, which ends in 50 instead of 51, is the largest scalar accepted.
  jwk.d = b64(zu::Bytes(32, 0));
  EXPECT_EQ(secret_from_jwk(jwk).error().message(), "invalid P-256 scalar d: crypto error");
  jwk.d = b64_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  EXPECT_EQ(secret_from_jwk(jwk).error().message(), "invalid P-256 scalar d: crypto error");
  jwk.d = b64_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
  EXPECT_TRUE(secret_from_jwk(jwk));
  // The raw bytes are handed out without the range test.
  jwk.d = b64(zu::Bytes(32, 0));
  EXPECT_TRUE(secret_bytes_from_jwk(jwk));
}

TEST(SecretsConversions, Sec1AndKeys) {
  auto sec1 = sec1_from_jwk(kPoint);
  ASSERT_TRUE(sec1);
  // 0x04 marks an uncompressed point: x follows in the next 32 bytes, then y.
  EXPECT_EQ((*sec1)[0], 0x04);
  EXPECT_EQ(zu::hex_encode(zu::ByteView(sec1->data() + 1, 32)),
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
  // This conversion just packs the bytes, so callers that need a point on the curve have to use
  // public_from_jwk.
  EXPECT_TRUE(sec1_from_jwk(coords(b64(zu::Bytes(32, 0)), b64(zu::Bytes(32, 0)))));  // no curve test
  EXPECT_TRUE(verifying_key_from_jwk(kPoint));
  EXPECT_EQ(signing_key_from_jwk(kPoint).error().message(), "JWK has no private scalar `d`");

  auto key = *DeviceKey::generate();
  auto secret = secret_from_jwk(key.ecdh_priv);
  ASSERT_TRUE(secret);
  // The JWK rebuilt from the bare secret must equal the generated one in full, public coordinates
  // and ext included, so nothing in it is lost on the way.
  const Jwk again = jwk_from_secret(*secret);
  EXPECT_EQ(again, key.ecdh_priv);
  EXPECT_EQ(jwk_from_point(secret->public_point()), key.ecdh_pub);
}

}  // namespace
