/*
 * Checks that SecretBytes can be shortened without moving its buffer, and that copies and moves
 * take on the shortened length.
 */
#include "zu_secrets/secret_bytes.hpp"

#include <gtest/gtest.h>

namespace {

using zu_secrets::SecretBytes;

zu::Bytes bytes_of(const SecretBytes& s) { return zu::Bytes(s.view().begin(), s.view().end()); }

TEST(SecretsSecretBytes, TruncateKeepsThePrefixInPlace) {
  SecretBytes s(zu::Bytes{1, 2, 3, 4, 5});
  const std::uint8_t* buffer = s.data();
  s.truncate(3);
  EXPECT_EQ(bytes_of(s), (zu::Bytes{1, 2, 3}));
  EXPECT_EQ(s.data(), buffer);  // no new allocation, so no stale copy elsewhere
  s.truncate(7);                // never grows
  EXPECT_EQ(bytes_of(s), (zu::Bytes{1, 2, 3}));
  s.truncate(0);
  EXPECT_TRUE(s.empty());
}

TEST(SecretsSecretBytes, CopiesAndMovesCarryTheTruncatedSize) {
  SecretBytes s(zu::Bytes{9, 8, 7, 6});
  // Truncating before the copy and the move would reveal either of them bringing back the original
  // four bytes.
  s.truncate(2);
  SecretBytes copy = s;
  EXPECT_EQ(bytes_of(copy), (zu::Bytes{9, 8}));
  SecretBytes moved = std::move(s);
  EXPECT_EQ(bytes_of(moved), (zu::Bytes{9, 8}));
  EXPECT_TRUE(copy == moved);
}

}  // namespace
