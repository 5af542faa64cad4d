#pragma once
// Capability links whose signature this host has already checked, so a
// writer that presents the same chain on every request costs one hash per
// link instead of one signature check. A link is known by the digest of its
// issuer key, its signed bytes and its signature together: a change to any
// of them is a new link. Only the signature step is skipped; expiry,
// revocation, resource, ability and every chain rule still run each time.

#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "zu/sha.hpp"
#include "zu_cap/authorize.hpp"

namespace zu_iam::authkv {

inline constexpr std::size_t kMaxVerifiedLinks = 16'384;

class VerifiedLinks {
 public:
  // The signature step for zu_cap::authorize: a known link passes at once;
  // another is checked with the issuer's key and remembered when good.
  bool check(const zu_cap::NodeId& issuer, zu::ByteView signed_bytes, const zu_cap::Signature& sig);
  zu_cap::SignatureCheck as_check();

  std::size_t size() const;
  // Signature checks made, that is links not found in the cache.
  std::size_t checks() const;

 private:
  struct DigestHash {
    std::size_t operator()(const zu::Sha256Digest& digest) const;
  };
  mutable std::mutex mutex_;
  std::unordered_set<zu::Sha256Digest, DigestHash> known_;
  std::size_t checks_ = 0;
};

}  // namespace zu_iam::authkv
