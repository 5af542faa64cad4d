/*
 * Runs both schemes through prove and verify, then changes the message, key or proof length, and
 * checks the number conversion on hand-set bytes. Fixed seeds and secrets keep each run the same.
 */
#include "zu_identity/vrf.hpp"

#include <gtest/gtest.h>

#include "zu/sha.hpp"

namespace {

using namespace zu_identity::vrf;

zu_identity::Identity test_identity() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  return zu_identity::Identity::from_secret_bytes(seed);
}

TEST(IdentityVrf, Ed25519ProofVerifiesAndBindsTheMessage) {
  auto id = test_identity();
  // The object keeps a reference to id, so id must outlive it.
  Ed25519AsVrf vrf(id);
  auto [out, proof] = vrf.prove(zu::as_bytes("round 7"));
  ASSERT_EQ(proof.size(), 64u);
  EXPECT_EQ(out, zu::sha256(proof));
  EXPECT_EQ(Ed25519AsVrf::verify(id.public_key(), zu::as_bytes("round 7"), proof), out);
  EXPECT_FALSE(Ed25519AsVrf::verify(id.public_key(), zu::as_bytes("round 8"), proof));
  // 63 bytes here and 65 below: both are refused by length, before any signature check.
  zu::Bytes short_proof(proof.begin(), proof.end() - 1);
  EXPECT_FALSE(Ed25519AsVrf::verify(id.public_key(), zu::as_bytes("round 7"), short_proof));
  zu::Bytes long_proof = proof;
  long_proof.push_back(0);
  EXPECT_FALSE(Ed25519AsVrf::verify(id.public_key(), zu::as_bytes("round 7"), long_proof));
}

TEST(IdentityVrf, PlaceholderChecksTheSecretAgainstTheKey) {
  std::array<std::uint8_t, 32> secret{};
  secret[5] = 9;
  PlaceholderEcvrf vrf(secret);
  auto key = vrf.public_key();
  auto [out, proof] = vrf.prove(zu::as_bytes("m"));
  EXPECT_EQ(PlaceholderEcvrf::verify(key, zu::as_bytes("m"), proof), out);
  auto other = key;
  other[0] ^= 1;
  EXPECT_FALSE(PlaceholderEcvrf::verify(other, zu::as_bytes("m"), proof));
  // Another message is not refused here: the key check looks only at the proof, so verify returns
  // a value, and only the hashed message makes it differ.
  EXPECT_NE(PlaceholderEcvrf::verify(key, zu::as_bytes("n"), proof), out);
}

TEST(IdentityVrf, TicketIsTheFirstSixteenBytesBigEndian) {
  Output out{};
  out[15] = 1;
  EXPECT_EQ(output_to_ticket(out), 1u);
  for (std::size_t i = 16; i < 32; ++i) out[i] = 0xff;
  EXPECT_EQ(output_to_ticket(out), 1u);
  out[0] = 0x80;
  // Byte 0 is shifted left by 8 in each of the 15 later rounds, hence 120.
  EXPECT_EQ(output_to_ticket(out), (static_cast<unsigned __int128>(0x80) << 120) | 1u);
}

}  // namespace
