/*
 * Checks P-256 signing, verification and key agreement, first against published vectors and then
 * against the rules for ranges and curve points. The flows start from a SecretScalar: it yields a
 * PublicPoint, a SigningKey is built from the scalar and a VerifyingKey from the point. Scalars,
 * coordinates and signature halves are 32-byte big-endian values, and a signature is r followed by
 * s. Generated keys and random digests then test how the classes agree with each other, where no
 * fixed value can be expected.
 */
#include "zu_secrets/p256.hpp"

#include <gtest/gtest.h>

#include "zu/hex.hpp"
#include "zu/random.hpp"
#include "zu/sha.hpp"

namespace {

using namespace zu_secrets::p256;

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  // N must be the exact byte count of the text, so 64 digits for 32 bytes. A failed decode is
  // recorded but does not end the test.
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(zu::hex_decode_into(text, out)) << text;
  return out;
}

// The text must stand for a value from 1 to n - 1, because the result is dereferenced with no way
// to hand a failure to the caller.
SecretScalar scalar(std::string_view hex) {
  auto s = SecretScalar::from_bytes(hex_array<32>(hex));
  EXPECT_TRUE(s) << hex;
  return *s;
}

std::string hex(zu::ByteView bytes) { return zu::hex_encode(bytes); }

// RFC 6979 appendix A.2.5: P-256 with SHA-256.
constexpr const char* kRfcKey = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr const char* kRfcUx = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
constexpr const char* kRfcUy = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

// All values are hex text: k is the expected nonce, r and s the two halves of the signature.
struct Rfc6979Case {
  const char* message;
  const char* k;
  const char* r;
  const char* s;
};
const Rfc6979Case kRfc6979[] = {
    {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
     "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
     "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

TEST(SecretsP256, Rfc6979PublicKey) {
  const PublicPoint u = scalar(kRfcKey).public_point();
  EXPECT_EQ(hex(u.x()), kRfcUx);
  EXPECT_EQ(hex(u.y()), kRfcUy);
}

TEST(SecretsP256, Rfc6979NoncesAndSignatures) {
  const SecretScalar key = scalar(kRfcKey);
  const SigningKey signer(key);
  auto verifier = VerifyingKey::from_point(key.public_point());
  ASSERT_TRUE(verifier);
  for (const auto& c : kRfc6979) {
    const Digest digest = zu::sha256(zu::as_bytes(c.message));
    // Checking the nonce by itself separates a fault in its derivation from one in the signature
    // arithmetic.
    EXPECT_EQ(hex(rfc6979_nonce(key, digest)), c.k) << c.message;
    auto sig = signer.sign_digest(digest);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(hex(zu::ByteView(sig->data(), 32)), c.r) << c.message;
    // The s for "sample" begins with f7, above n / 2, so a signer that replaced s by n - s to keep
    // it small would fail here.
    EXPECT_EQ(hex(zu::ByteView(sig->data() + 32, 32)), c.s) << c.message;
    EXPECT_TRUE(verifier->verify_digest(digest, *sig));
  }
}

// RFC 5903 section 8.1: ECDH on P-256.
TEST(SecretsP256, Rfc5903Ecdh) {
  const SecretScalar i = scalar("c88100a913200d70c22314f7cd8cd52bc93b90ab80a2e1a8fc0b0e7635bb5c4d");
  const SecretScalar r = scalar("c6e830525914564ae1cff4c27a673c0ee50be5e9d306377f0ef29dfead2469cc");
  const PublicPoint gi = i.public_point();
  const PublicPoint gr = r.public_point();
  EXPECT_EQ(hex(gi.x()), "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180");
  EXPECT_EQ(hex(gi.y()), "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");
  EXPECT_EQ(hex(gr.x()), "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63");
  EXPECT_EQ(hex(gr.y()), "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
  const auto shared_i = ecdh(i, gr);
  const auto shared_r = ecdh(r, gi);
  EXPECT_EQ(hex(shared_i), "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
  // One side is pinned to the vector and the other compared with it, which fixes both.
  EXPECT_TRUE(shared_i == shared_r);
}

TEST(SecretsP256, ScalarRange) {
  std::array<std::uint8_t, 32> v{};
  EXPECT_FALSE(SecretScalar::from_bytes(v));  // zero
  v = order();
  EXPECT_FALSE(SecretScalar::from_bytes(v));  // n
  // n is odd, so its last byte is not zero and subtracting one needs no borrow.
  v.back() -= 1;
  EXPECT_TRUE(SecretScalar::from_bytes(v));  // n - 1
  v.fill(0xff);
  EXPECT_FALSE(SecretScalar::from_bytes(v));
  v.fill(0);
  v.back() = 1;
  EXPECT_TRUE(SecretScalar::from_bytes(v));
}

TEST(SecretsP256, PointsMustLieOnTheCurve) {
  std::array<std::uint8_t, 32> zero{};
  // The curve equation has a nonzero constant term, so (0, 0) does not satisfy it.
  EXPECT_FALSE(PublicPoint::from_coordinates(zero, zero));
  const PublicPoint good = scalar(kRfcKey).public_point();
  auto x = hex_array<32>(kRfcUx), y = hex_array<32>(kRfcUy);
  auto back = PublicPoint::from_coordinates(x, y);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, good);
  // For a given x only y and p - y fit the equation, so flipping the lowest bit of this y leaves
  // the curve.
  y.back() ^= 1;
  EXPECT_FALSE(PublicPoint::from_coordinates(x, y));
  // p itself is not a coordinate.
  auto p = hex_array<32>("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  EXPECT_FALSE(PublicPoint::from_coordinates(p, hex_array<32>(kRfcUy)));
}

TEST(SecretsP256, SignaturesVerifyOnlyForTheirDigestAndKey) {
  auto a = SecretScalar::generate();
  auto b = SecretScalar::generate();
  ASSERT_TRUE(a && b);
  const SigningKey signer(*a);
  auto verify_a = VerifyingKey::from_point(a->public_point());
  auto verify_b = VerifyingKey::from_point(b->public_point());
  ASSERT_TRUE(verify_a && verify_b);
  for (int i = 0; i < 64; ++i) {
    Digest digest{};
    ASSERT_TRUE(zu::random_bytes(digest));
    if (i == 0) digest.fill(0xff);  // above n: reduced as the standard says
    auto sig = signer.sign_digest(digest);
    ASSERT_TRUE(sig);
    EXPECT_EQ(*signer.sign_digest(digest), *sig);  // deterministic
    EXPECT_TRUE(verify_a->verify_digest(digest, *sig));
    EXPECT_FALSE(verify_b->verify_digest(digest, *sig));
    Digest other = digest;
    // The rounds flip the lowest bit of each of the 32 bytes in turn, twice over. The change is
    // smaller than n, so the two digests still differ after reduction, even in round 0.
    other[i % 32] ^= 0x01;
    EXPECT_FALSE(verify_a->verify_digest(other, *sig));
  }
}

TEST(SecretsP256, OutOfRangeSignatureHalvesAreFalse) {
  const SecretScalar key = scalar(kRfcKey);
  auto verifier = VerifyingKey::from_point(key.public_point());
  ASSERT_TRUE(verifier);
  const Digest digest = zu::sha256(zu::as_bytes("sample"));
  auto sig = *SigningKey(key).sign_digest(digest);
  Signature zero_r = sig;
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  EXPECT_FALSE(verifier->verify_digest(digest, zero_r));
  Signature big_s = sig;
  // s equal to n is the first value past the permitted range; the verifier answers false for it,
  // as it does for r equal to zero.
  std::copy(order().begin(), order().end(), big_s.begin() + 32);
  EXPECT_FALSE(verifier->verify_digest(digest, big_s));
}

TEST(SecretsP256, GeneratedScalarsDiffer) {
  auto a = SecretScalar::generate();
  auto b = SecretScalar::generate();
  ASSERT_TRUE(a && b);
  // Two random scalars coincide with negligible probability, so equal ones would mean that the
  // generator repeats itself.
  EXPECT_NE(hex(a->bytes()), hex(b->bytes()));
}

}  // namespace
