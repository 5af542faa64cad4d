/*
 * Checks that a signed revocation survives encoding and decoding and that its signature covers the
 * expiry. Cut or altered bytes must be refused with a message. A capability's signature must not
 * pass for a revocation's, even under the same key.
 */
#include "zu_cap/revocation.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace zu_cap;
using zu_cap_test::identity;

TEST(CapRevocation, RoundTripAndSignature) {
  auto id = identity(31);
  auto rev = SignedRevocation::issue(id, 77, 1234);
  EXPECT_EQ(revoke_bytes(rev.revocation).size(), 72u);
  auto bytes = rev.encode();
  // Key 32, nonce 8 and expiry 8 make 48, where the signature length starts; 8 + 64 more give 120.
  ASSERT_EQ(bytes.size(), 120u);
  auto back = SignedRevocation::decode(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, rev);
  EXPECT_TRUE(back->verify_sig());
  back->revocation.not_after += 1;
  EXPECT_FALSE(back->verify_sig());
}

TEST(CapRevocation, LinkSignatureDoesNotVerifyAsRevocation) {
  auto id = identity(32);
  auto link = SignedCapability::issue(id, id.public_key(), {}, Resource::any(), Caveats{}, 77, std::nullopt);
  // Key and nonce equal those of the link, so only the differing signed bytes can make this fail.
  SignedRevocation forged{{id.public_key(), 77, 0}, link.sig};
  EXPECT_FALSE(forged.verify_sig());
}

TEST(CapRevocation, MalformedBytes) {
  auto bytes = SignedRevocation::issue(identity(33), 1, 2).encode();
  auto cut = SignedRevocation::decode(zu::ByteView(bytes.data(), bytes.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("malformed revocation: ")) << cut.error();
  auto wrong = bytes;
  wrong[48] = 65;  // signature length prefix
  EXPECT_EQ(SignedRevocation::decode(wrong).error(), "malformed revocation: expected 64 bytes for signature");
  auto longer = bytes;
  // Bytes after the signature are ignored, as they are after a chain.
  longer.push_back(0xee);
  EXPECT_TRUE(SignedRevocation::decode(longer));
}

}  // namespace
