/*
 * Tests the vault's cryptography from the bottom up: fingerprints, HKDF and AES-GCM against known
 * answers, then the operations built on them, which seal secrets, derive owner masters and wrap a
 * master for a device. Most sealing and wrapping tests share the fixed master kMaster, while
 * device keys are generated afresh. Sealed output is random, so it is tested by opening it again,
 * by its length, or by comparing two results. Failures are matched by exact text: an outer message
 * names the step, and its cause carries the detail. The last group covers how the records are
 * written as JSON and read back.
 */
#include "zu_secrets/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "aead.hpp"
#include "zu/hex.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/auth.hpp"
#include "zu_secrets/enc.hpp"

namespace {

using namespace zu_secrets;
using namespace zu_secrets::crypto;

// Uses EXPECT because ASSERT needs a function returning void. Bad hex is therefore recorded as a
// failure and the caller goes on with empty bytes.
zu::Bytes unhex(std::string_view text) {
  auto r = zu::hex_decode(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : zu::Bytes{};
}

std::string hex_of(zu::ByteView bytes) { return zu::hex_encode(bytes); }

// The bytes run 1, 8, 15 up to 218 without wrapping, so they all differ and a swapped or shifted
// byte would show in a comparison.
const std::array<std::uint8_t, 32> kMaster = [] {
  std::array<std::uint8_t, 32> m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return m;
}();

// Leaves x and y empty: the owner master is derived from `d` alone, so a key without a public
// point is enough for these tests.
Jwk jwk_with_d(std::string_view d_hex) {
  Jwk jwk;
  jwk.kty = "EC";
  jwk.crv = "P-256";
  jwk.d = enc::b64u_encode(unhex(d_hex));
  return jwk;
}

TEST(SecretsFingerprint, FirstSixteenHexDigitsOfSha256) {
  // Sixteen hex digits are the first 8 of the 32 digest bytes.
  EXPECT_EQ(fingerprint(zu::as_bytes("abc")), "ba7816bf8f01cfea");
  EXPECT_EQ(fingerprint({}), "e3b0c44298fc1c14");
}

// The keyed form needs the master: the same value under two masters, and the
// plain digest, all differ.
TEST(SecretsFingerprint, KeyedFormIsAnHmacUnderAKeyFromTheMaster) {
  const SecretBytes master(zu::Bytes(32, 0x11));
  const SecretBytes other(zu::Bytes(32, 0x22));
  const auto value = zu::as_bytes("hunter2-top-secret");
  auto keyed = keyed_fingerprint(master, value);
  ASSERT_TRUE(keyed);
  auto key = hkdf_sha256({}, master, zu::as_bytes("zu-vault/fp-key/v1"), 32);
  // Rebuilds the fingerprint by hand: HKDF turns the master into a 32-byte key under a fixed
  // label, HMAC runs over the value, and the first 16 hex digits stay. Changing the label or the
  // cut would change fingerprints for the same value.
  EXPECT_EQ(*keyed, auth::hmac_hex(*key, value).substr(0, 16));
  EXPECT_NE(*keyed, fingerprint(value));
  EXPECT_NE(*keyed, *keyed_fingerprint(other, value));
  EXPECT_EQ(*keyed_fingerprint(master, value), *keyed);
  EXPECT_EQ(keyed_fingerprint(SecretBytes(zu::Bytes(31, 1)), value).error().message(),
            "master key must be 32 bytes, got 31");

  auto id = master_id(master);
  ASSERT_TRUE(id);
  // The id depends on the master alone. It is 8 bytes of HKDF output under its own label, written
  // as 16 hex digits.
  EXPECT_EQ(*id, enc::hex_encode(hkdf_sha256({}, master, zu::as_bytes("zu-vault/master-id/v1"), 8)->view()));
  EXPECT_NE(*id, *master_id(other));
  // The label is what separates subkeys: one master under two labels must give two different keys.
  EXPECT_FALSE(*master_subkey(master, "zu-vault/member-key/v1") == *master_subkey(master, "zu-vault/rekey-key/v1"));
}

// RFC 5869 appendix A, the SHA-256 cases.
TEST(SecretsHkdf, Rfc5869Vectors) {
  // An output of 42 bytes needs two SHA-256 blocks, 32 bytes from the first and 10 from the
  // second, so both the chaining and the final cut are covered. The second case has an empty salt
  // and info.
  const struct {
    const char* ikm;
    const char* salt;
    const char* info;
    std::size_t length;
    const char* okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The function takes the salt before the key material, the reverse of the column order in the
    // table.
    auto okm = hkdf_sha256(unhex(c.salt), unhex(c.ikm), unhex(c.info), c.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex_of(*okm), c.okm);
  }
}

// HMAC pads a short key with zero bytes, so leaving the salt out and passing 32 zeros must give
// the same key.
TEST(SecretsHkdf, AbsentSaltEqualsHashLenZeros) {
  const zu::Bytes ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const zu::Bytes zeros(32, 0);
  EXPECT_TRUE(*hkdf_sha256({}, ikm, zu::as_bytes("x"), 32) == *hkdf_sha256(zeros, ikm, zu::as_bytes("x"), 32));
}

// The AES-256 cases of the GCM specification (McGrew and Viega, test cases 13 and 14).
TEST(SecretsAesGcm, KnownAnswers) {
  const std::array<std::uint8_t, 32> zero_key{};
  const Nonce zero_nonce{};
  // The internal function takes the nonce as an argument. Known answers need that, since the
  // public aes_gcm_encrypt picks a fresh nonce itself. With no plaintext the output is just the
  // 16-byte tag.
  auto empty = detail::aes_gcm_encrypt_with_nonce(zero_key, zero_nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex_of(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto block = detail::aes_gcm_encrypt_with_nonce(zero_key, zero_nonce, zu::Bytes(16, 0));
  ASSERT_TRUE(block);
  // The first 16 bytes are ciphertext and the last 16 are the tag, the layout aes_gcm_decrypt
  // expects below.
  EXPECT_EQ(hex_of(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto plain = aes_gcm_decrypt(zero_key, zero_nonce, *block);
  ASSERT_TRUE(plain);
  EXPECT_EQ(hex_of(*plain), std::string(32, '0'));
}

TEST(SecretsAesGcm, FreshNonceEveryCall) {
  auto a = aes_gcm_encrypt(kMaster, zu::as_bytes("same"));
  auto b = aes_gcm_encrypt(kMaster, zu::as_bytes("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->output, b->output);
  // GCM does not pad, so four bytes of plaintext give four bytes of ciphertext followed by the
  // tag.
  EXPECT_EQ(a->output.size(), 4 + kTagBytes);
}

TEST(SecretsAesGcm, DecryptRefusals) {
  auto sealed = *aes_gcm_encrypt(kMaster, zu::as_bytes("value"));
  EXPECT_EQ(aes_gcm_decrypt(kMaster, zu::Bytes(16, 0), sealed.output).error().message(),
            "AES-GCM nonce must be 12 bytes, got 16");
  // Fifteen bytes cannot even hold a tag. This gives the same message as a tag that does not
  // match, so callers see one kind of failure.
  EXPECT_EQ(aes_gcm_decrypt(kMaster, sealed.nonce, zu::Bytes(15, 0)).error().message(),
            "AES-GCM authentication failed");
  // Flips one bit in each byte in turn: first the five bytes of ciphertext, then the tag. No
  // position may go unnoticed.
  for (std::size_t i = 0; i < sealed.output.size(); ++i) {
    zu::Bytes tampered = sealed.output;
    tampered[i] ^= 0x80;
    EXPECT_EQ(aes_gcm_decrypt(kMaster, sealed.nonce, tampered).error().message(), "AES-GCM authentication failed");
  }
}

TEST(SecretsSeal, RoundTripsIncludingEmpty) {
  for (std::string_view value : {std::string_view("hunter2"), std::string_view()}) {
    auto sealed = seal_secret(kMaster, zu::as_bytes(value));
    ASSERT_TRUE(sealed);
    // Twelve nonce bytes are 96 bits, which fill 16 base64url characters exactly.
    EXPECT_EQ(sealed->iv.size(), 16u);
    auto opened = open_secret(kMaster, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(zu::as_text(*opened), value);
  }
  // Sixteen tag bytes are 128 bits, which take 22 base64url characters without padding.
  EXPECT_EQ(seal_secret(kMaster, {})->ct.size(), 22u);  // the tag alone
}

// Values whose ciphertext ends in every position of a base64 group, and a
// value that fills many groups, open to exactly their bytes.
TEST(SecretsSeal, OpensEveryLengthExactly) {
  zu::Bytes value;
  // Runs through the lengths 0 to 40 one by one, then jumps by 331 to 371 and 702; the next step,
  // 1033, ends the loop.
  for (std::size_t n = 0; n <= 1030; n += n < 40 ? 1 : 331) {
    value.resize(n);
    for (std::size_t i = 0; i < n; ++i) value[i] = static_cast<std::uint8_t>(i * 13 + 5);
    auto opened = open_secret(kMaster, *seal_secret(kMaster, value));
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(opened->size(), n);
    // The four-iterator form compares the lengths too, so a result cut short cannot pass as a
    // matching prefix.
    EXPECT_TRUE(std::equal(value.begin(), value.end(), opened->view().begin(), opened->view().end())) << n;
  }
}

TEST(SecretsSeal, SameValueTwiceDiffers) {
  auto a = *seal_secret(kMaster, zu::as_bytes("x"));
  auto b = *seal_secret(kMaster, zu::as_bytes("x"));
  EXPECT_NE(a.iv, b.iv);
  EXPECT_NE(a.ct, b.ct);
}

TEST(SecretsSeal, Refusals) {
  const zu::Bytes short_master(31, 1);
  // One byte short of the required 32.
  EXPECT_EQ(seal_secret(short_master, zu::as_bytes("x")).error().message(), "master key must be 32 bytes, got 31");
  // The length is tested before anything is decoded.
  EXPECT_EQ(open_secret(short_master, SealedSecret{"!!", "!!"}).error().message(),
            "master key must be 32 bytes, got 31");

  auto sealed = *seal_secret(kMaster, zu::as_bytes("value"));
  // The rows also fix the order of the steps: iv text, ct text, nonce length, tag. A 16-byte nonce
  // next to the ct "A" thus reports the ct. Symbol 33 is the code of '!'. Sealing "value" gives 5
  // + 16 = 21 bytes, which fill 28 characters with no spare bits, so a change to the last
  // character really alters the tag. The replacement characters are chosen to differ from the
  // present one while remaining valid base64url.
  const struct {
    SealedSecret input;
    const char* message;
    const char* cause;
  } cases[] = {
      {{"!", sealed.ct}, "decode secret iv", "invalid base64url: Invalid symbol 33, offset 0."},
      {{sealed.iv, "A"}, "decode secret ct", "invalid base64url: Invalid input length: 1"},
      {{enc::b64u_encode(zu::Bytes(16, 0)), sealed.ct}, "decrypt secret (AES-GCM)",
       "AES-GCM nonce must be 12 bytes, got 16"},
      {{sealed.iv, sealed.ct.substr(0, 5) + (sealed.ct[5] == 'A' ? "B" : "A") + sealed.ct.substr(6)},
       "decrypt secret (AES-GCM)", "AES-GCM authentication failed"},
      // A nonce of another length is named only after both texts decode.
      {{"!!!!!!!!", sealed.ct}, "decode secret iv", "invalid base64url: Invalid symbol 33, offset 0."},
      {{enc::b64u_encode(zu::Bytes(16, 0)), "A"}, "decode secret ct", "invalid base64url: Invalid input length: 1"},
      {{"AAAAAAAAAAAAAAA!", sealed.ct}, "decode secret iv", "invalid base64url: Invalid symbol 33, offset 15."},
      {{sealed.iv, enc::b64u_encode(zu::Bytes(15, 0))}, "decrypt secret (AES-GCM)", "AES-GCM authentication failed"},
      {{sealed.iv, ""}, "decrypt secret (AES-GCM)", "AES-GCM authentication failed"},
      {{sealed.iv, sealed.ct.substr(0, sealed.ct.size() - 1) + (sealed.ct.back() == 'A' ? "Q" : "A")},
       "decrypt secret (AES-GCM)", "AES-GCM authentication failed"},  // the tag's last bits
  };
  for (const auto& c : cases) {
    auto r = open_secret(kMaster, c.input);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // Must hold before the first cause is read by index below.
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_EQ(r.error().causes()[0], c.cause);
  }
  // Assigning the array copies it, so kMaster keeps its value for the other tests.
  auto other_master = kMaster;
  other_master[0] ^= 1;
  EXPECT_EQ(open_secret(other_master, sealed).error().causes()[0], "AES-GCM authentication failed");
}

TEST(SecretsOwnerMaster, DeterministicPerKeyAndNamespace) {
  const Jwk key = jwk_with_d("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  auto a1 = derive_owner_master(key, "a");
  auto a2 = derive_owner_master(key, "a");
  auto b = derive_owner_master(key, "b");
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_EQ(a1->size(), 32u);
  EXPECT_TRUE(*a1 == *a2);
  EXPECT_FALSE(*a1 == *b);
  // HKDF(salt = salt label || ns, ikm = d, info = info label) written out.
  // The labels are part of the stored format: pinned here as literals.
  EXPECT_TRUE(*a1 == *hkdf_sha256(zu::as_bytes("zu-vms/v1a"), unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"),
                                  zu::as_bytes("zu-vmk/v1"), 32));
}

// Sixty-four f digits are 32 bytes of 0xff, a number above the order of P-256. It is accepted here
// because the scalar serves as HKDF input and not as a curve scalar; just its length is tested.
TEST(SecretsOwnerMaster, RawScalarBytesAreNotRangeChecked) {
  EXPECT_TRUE(derive_owner_master(jwk_with_d(std::string(64, 'f')), "ns"));
}

// Both failures share one outer message, so the cause alone tells a missing scalar from a short
// one. Sixty-two hex digits make 31 bytes.
TEST(SecretsOwnerMaster, Refusals) {
  Jwk no_d;
  auto r = derive_owner_master(no_d, "ns");
  EXPECT_EQ(r.error().message(), "owner ECDH private scalar");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"JWK has no private scalar `d`"});
  auto short_d = derive_owner_master(jwk_with_d(std::string(62, 'a')), "ns");
  EXPECT_EQ(short_d.error().message(), "owner ECDH private scalar");
  EXPECT_EQ(short_d.error().causes(), std::vector<std::string>{"JWK d must be 32 bytes, got 31"});
}

TEST(SecretsWrap, UnwrapsOnlyForTheRecipient) {
  auto alice = device::DeviceKey::generate();
  auto bob = device::DeviceKey::generate();
  ASSERT_TRUE(alice && bob);
  auto blob = wrap_master(kMaster, alice->ecdh_pub);
  ASSERT_TRUE(blob);
  // The 32-byte master plus the 16-byte tag are 48 bytes, exactly 64 base64url characters.
  EXPECT_EQ(blob->ct.size(), 64u);
  // The blob may carry just the public half of the ephemeral key. Its private scalar, together
  // with the recipient's public key, would be enough to unwrap the master.
  EXPECT_FALSE(blob->eph.d);
  EXPECT_EQ(blob->eph.ext, std::optional<bool>(true));
  auto master = unwrap_master(alice->ecdh_priv, *blob);
  ASSERT_TRUE(master);
  EXPECT_EQ(hex_of(*master), hex_of(kMaster));

  // Bob's key is well formed, but it leads to another shared secret and so another AES key. A
  // wrong recipient therefore shows up as a failed tag and not as a key error.
  auto wrong = unwrap_master(bob->ecdh_priv, *blob);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unwrap master (AES-GCM)");
  EXPECT_EQ(wrong.error().causes(), std::vector<std::string>{"AES-GCM authentication failed"});
}

TEST(SecretsWrap, EveryWrapIsFresh) {
  auto alice = *device::DeviceKey::generate();
  auto a = *wrap_master(kMaster, alice.ecdh_pub);
  auto b = *wrap_master(kMaster, alice.ecdh_pub);
  // A new ephemeral key is made for each wrap, even for the same master and recipient, so the
  // blobs have no part in common that is tied to the recipient.
  EXPECT_NE(a.eph.x, b.eph.x);
  EXPECT_NE(a.iv, b.iv);
  EXPECT_NE(a.ct, b.ct);
}

TEST(SecretsWrap, Refusals) {
  auto alice = *device::DeviceKey::generate();
  Jwk off_curve = alice.ecdh_pub;
  // A y of zero lies on no point of P-256: such a point would have order two, and the group order
  // is an odd prime. The x stays valid, so the refusal comes from the curve test.
  off_curve.y = enc::b64u_encode(zu::Bytes(32, 0));
  auto bad_recipient = wrap_master(kMaster, off_curve);
  EXPECT_EQ(bad_recipient.error().message(), "recipient ECDH public");
  EXPECT_EQ(bad_recipient.error().causes(), std::vector<std::string>{"JWK x,y is not a valid P-256 point"});

  auto blob = *wrap_master(kMaster, alice.ecdh_pub);
  // The public JWK has no `d`, so loading our side fails before the blob matters.
  EXPECT_EQ(unwrap_master(alice.ecdh_pub, blob).error().message(), "load our ECDH private");
  // Each copy spoils one member of a good blob, so the message shows which step refused it.
  WrapBlob bad_eph = blob;
  bad_eph.eph = off_curve;
  EXPECT_EQ(unwrap_master(alice.ecdh_priv, bad_eph).error().message(), "load their ECDH public");
  WrapBlob bad_iv = blob;
  bad_iv.iv = "*";
  EXPECT_EQ(unwrap_master(alice.ecdh_priv, bad_iv).error().message(), "decode wrap iv");
  WrapBlob bad_ct = blob;
  bad_ct.ct += "A";  // 65 characters: a lone final character
  EXPECT_EQ(unwrap_master(alice.ecdh_priv, bad_ct).error().message(), "decode wrap ct");
}

TEST(SecretsJsonForms, MembersInKeyOrderAsValues) {
  // The braces fill iv first and then ct, while the JSON text is sorted by name: ct, iv. The same
  // holds for the blob below, built as eph, iv, ct and written as ct, eph, iv.
  const SealedSecret sealed{"i", "c"};
  EXPECT_EQ(zu_json::to_compact(sealed.to_value()), R"({"ct":"c","iv":"i"})");
  auto alice = *device::DeviceKey::generate();
  const WrapBlob blob{alice.ecdh_pub, "i", "c"};
  const std::string text = zu_json::to_compact(blob.to_value());
  // The start and end are compared by length because the key in the middle is random: 14
  // characters up to the opening of eph, 9 for the closing iv member.
  EXPECT_EQ(text.substr(0, 14), R"({"ct":"c","eph)");
  EXPECT_EQ(text.substr(text.size() - 9), R"("iv":"i"})");
}

TEST(SecretsJsonForms, ReadersNameMissingAndDoubledMembers) {
  EXPECT_EQ(zu_json::from_text<SealedSecret>(R"({"ct":"c"})").error().message, "missing field `iv`");
  EXPECT_EQ(zu_json::from_text<SealedSecret>(R"({"iv":"i","iv":"j","ct":"c"})").error().message,
            "duplicate field `iv`");
  EXPECT_EQ(zu_json::from_text<WrapBlob>(R"({"iv":"i","ct":"c"})").error().message, "missing field `eph`");
  // Members may come in another order, and unknown ones are passed over.
  auto read = zu_json::from_text<SealedSecret>(R"({"extra":1,"ct":"c","iv":"i"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (SealedSecret{"i", "c"}));
}

// Both shapes of the vault's small records, with wrongly typed, missing and
// extra members, at the top and inside.
TEST(SecretsJsonForms, BadInputTable) {
  const std::string jwk = R"({"kty":"EC","crv":"P-256","x":"a","y":"b"})";
  // A record is read from an object or from an array. In an array the position decides: iv first,
  // then ct. Too few elements and too many have different messages.
  const struct {
    const char* what;
    std::string text;
    std::string message;  // empty: read
  } sealed[] = {
      {"array form", R"(["i","c"])", ""},
      {"array too short", R"(["i"])", "invalid length 1, expected struct SealedSecret with 2 elements"},
      {"array too long", R"(["i","c","x"])", "invalid length 3, expected fewer elements in array"},
      {"iv a number", R"({"iv":5,"ct":"c"})", "invalid type: integer `5`, expected a string"},
      {"ct null", R"({"iv":"i","ct":null})", "invalid type: null, expected a string"},
      {"ct an object", R"({"iv":"i","ct":{}})", "invalid type: map, expected a string"},
      {"array element typed wrong", R"(["i",true])", "invalid type: boolean `true`, expected a string"},
      {"a string", R"("sealed")", "invalid type: string \"sealed\", expected struct SealedSecret"},
      {"extra members ignored", R"({"iv":"i","ct":"c","tag":"t"})", ""},
  };
  for (const auto& c : sealed) {
    // Parses to a value first and then reads the record, so what fails here is the shape of the
    // data and not the JSON syntax.
    auto read = zu_json::from_value<SealedSecret>(*zu_json::parse(c.text));
    if (c.message.empty()) {
      EXPECT_TRUE(read) << c.what << ": " << (read ? "" : read.error().message);
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().message, c.message) << c.what;
    }
  }
  // The nested key follows the same rules as the blob: it may be an array inside an array, and an
  // error inside it comes out with the reader's message unchanged.
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } blobs[] = {
      {"array form, eph as an array", R"([["EC","P-256","a","b"],"i","c"])", ""},
      {"array too short", R"([)" + jwk + R"(,"i"])", "invalid length 2, expected struct WrapBlob with 3 elements"},
      {"array too long", R"([)" + jwk + R"(,"i","c",1])", "invalid length 4, expected fewer elements in array"},
      {"eph a string", R"({"eph":"k","iv":"i","ct":"c"})", "invalid type: string \"k\", expected struct Jwk"},
      {"eph x a number", R"({"eph":{"kty":"EC","crv":"P-256","x":1,"y":"b"},"iv":"i","ct":"c"})",
       "invalid type: integer `1`, expected a string"},
      {"eph key_ops null", R"({"eph":{"kty":"EC","crv":"P-256","x":"a","y":"b","key_ops":null},"iv":"i","ct":"c"})",
       "invalid type: null, expected a sequence"},
      {"eph ext a string", R"({"eph":{"kty":"EC","crv":"P-256","x":"a","y":"b","ext":"yes"},"iv":"i","ct":"c"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"eph missing y", R"({"eph":{"kty":"EC","crv":"P-256","x":"a"},"iv":"i","ct":"c"})", "missing field `y`"},
      {"extra members ignored", R"({"eph":)" + jwk + R"(,"iv":"i","ct":"c","more":[1]})", ""},
  };
  for (const auto& c : blobs) {
    auto read = zu_json::from_value<WrapBlob>(*zu_json::parse(c.text));
    if (c.message.empty()) {
      EXPECT_TRUE(read) << c.what << ": " << (read ? "" : read.error().message);
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().message, c.message) << c.what;
    }
  }
  // The first four elements, kty, crv, x and y, are required; d, ext and key_ops may be left off
  // the end. Three elements are thus too few, although the message speaks of the full seven. Null
  // is accepted for d and ext.
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } jwks[] = {
      {"array of four", R"(["EC","P-256","a","b"])", ""},
      {"array of seven", R"(["EC","P-256","a","b",null,true,["sign"]])", ""},
      {"array of three", R"(["EC","P-256","a"])", "invalid length 3, expected struct Jwk with 7 elements"},
      {"array of eight", R"(["EC","P-256","a","b",null,null,[],0])", "invalid length 8, expected fewer elements in array"},
      {"key_ops element a number", R"({"kty":"EC","crv":"P-256","x":"a","y":"b","key_ops":[1]})",
       "invalid type: integer `1`, expected a string"},
      {"ext a number", R"({"kty":"EC","crv":"P-256","x":"a","y":"b","ext":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"d a number", R"({"kty":"EC","crv":"P-256","x":"a","y":"b","d":7})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : jwks) {
    auto read = zu_json::from_value<device::Jwk>(*zu_json::parse(c.text));
    if (c.message.empty()) {
      EXPECT_TRUE(read) << c.what << ": " << (read ? "" : read.error().message);
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().message, c.message) << c.what;
    }
  }
  // A device key file with members of another type inside, or extra ones.
  auto key = *DeviceKey::generate();
  auto value = *zu_json::parse(key.to_json());
  // An unknown member does not stop a key file from loading. It stays in the value for the next
  // step, so the failure there is due to `d` being a number.
  value["extra"] = 1;
  EXPECT_TRUE(DeviceKey::from_json(zu_json::to_compact(value)));
  value["ecdsaPriv"]["d"] = 5;
  auto bad = DeviceKey::from_json(zu_json::to_compact(value));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse DeviceKey JSON");
}

}  // namespace
