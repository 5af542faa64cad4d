/*
 * Turns lists of issuer text and nonce into a set keyed by 32 raw bytes plus the nonce. Pairs from
 * a plain list, from the node's answer or from a cached snapshot follow the same rule: an issuer
 * that is not 64 hexadecimal digits after trimming is dropped without an error, and equal pairs
 * collapse into one.
 */
#include "zu_iam/revocation/revocation_set.hpp"

#include <gtest/gtest.h>

namespace zu_iam::revocation {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(IamRevocationSet, EmptyHasNothing) {
  auto set = RevocationSet::empty();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(RevocationSet::Key{}, 0));
}

TEST(IamRevocationSet, ValidIssuersOnlyAndDistinct) {
  std::string upper = kKey;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<std::string, std::uint64_t>> pairs = {
      {kKey, 7},
      {"  " + upper + "\n", 7},  // the same pair, in upper case with white space
      {kKey, 8},
      {"0123456789", 9},         // ten characters: no node id
      {kKey + "0", 10},          // odd length
      {kKey.substr(2) + "zz", 11},  // not hexadecimal
      {kKey + "00", 12},         // 33 bytes
  };
  auto set = RevocationSet::from_pairs(pairs);
  // Seven pairs go in; nonces 7 (given twice) and 8 of the one valid issuer remain.
  EXPECT_EQ(set.size(), 2u);
  RevocationSet::Key key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(std::stoi(kKey.substr(2 * i, 2), nullptr, 16));
  EXPECT_TRUE(set.contains(key, 7));
  EXPECT_TRUE(set.contains(key, 8));
  EXPECT_FALSE(set.contains(key, 9));
  RevocationSet::Key other = key;
  // One bit in the last byte differs, so a comparison that stopped early would wrongly match.
  other[31] ^= 1;
  EXPECT_FALSE(set.contains(other, 7));
}

TEST(IamRevocationSet, FromTheNodesListAndFromACache) {
  const std::vector<zu_node_client::R> listed = {{kKey, 1}, {kKey, 1}, {"short", 2}};
  EXPECT_EQ(RevocationSet::from_pairs(listed).size(), 1u);
  const CachedRevocationSet snapshot{{{kKey, 1}, {kKey, 2}}, 10, 0};
  EXPECT_EQ(RevocationSet::from_cached(snapshot).size(), 2u);
}

}  // namespace
}  // namespace zu_iam::revocation
