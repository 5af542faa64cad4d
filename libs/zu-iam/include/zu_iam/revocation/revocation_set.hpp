#pragma once
// The revoked links a grant check consults: distinct (issuer key, nonce)
// pairs with exact-match membership.

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu_iam/revocation/cache.hpp"
#include "zu_node_client/records.hpp"

namespace zu_iam::revocation {

class RevocationSet {
 public:
  using Key = std::array<std::uint8_t, 32>;

  static RevocationSet empty() { return {}; }
  // Each issuer text is trimmed; one that is not 64 hexadecimal digits
  // (either case) is skipped without a word. Repeated pairs count once.
  static RevocationSet from_pairs(std::span<const std::pair<std::string, std::uint64_t>> pairs);
  static RevocationSet from_pairs(const std::vector<zu_node_client::R>& listed);
  static RevocationSet from_cached(const CachedRevocationSet& snapshot) { return from_pairs(snapshot.pairs); }

  bool contains(const Key& issuer, std::uint64_t nonce) const { return pairs_.contains({issuer, nonce}); }
  // The number of distinct pairs.
  std::size_t size() const { return pairs_.size(); }

 private:
  void add(std::string_view issuer, std::uint64_t nonce);
  std::set<std::pair<Key, std::uint64_t>> pairs_;
};

}  // namespace zu_iam::revocation
