/*
 * Remembers which signature checks have succeeded, so that a link met again costs one hash instead
 * of a full verification. The mutex guards both the set of digests and the counter of checks that
 * missed it.
 */
#include "zu_iam/authkv/verified_links.hpp"

#include <cstring>

#include "zu_identity/identity.hpp"

namespace zu_iam::authkv {

std::size_t VerifiedLinks::DigestHash::operator()(const zu::Sha256Digest& digest) const {
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);  // already uniformly spread
  return value;
}

// The lock is released while the signature is verified, so two threads may verify the same link at
// once; the second insert then changes nothing. Failures are not remembered.
bool VerifiedLinks::check(const zu_cap::NodeId& issuer, zu::ByteView signed_bytes, const zu_cap::Signature& sig) {
  const zu::Sha256Digest digest = zu::sha256({zu::ByteView(issuer), signed_bytes, zu::ByteView(sig)});
  {
    std::lock_guard lock(mutex_);
    if (known_.contains(digest)) return true;
    ++checks_;
  }
  if (!zu_identity::verify(issuer, signed_bytes, sig).has_value()) return false;
  std::lock_guard lock(mutex_);
  // A full cache starts over rather than track ages: the bound is what matters.
  if (known_.size() >= kMaxVerifiedLinks) known_.clear();
  known_.insert(digest);
  return true;
}

zu_cap::SignatureCheck VerifiedLinks::as_check() {
  // The callable holds a bare this, so it must not outlive the cache.
  return [this](const zu_cap::NodeId& issuer, zu::ByteView signed_bytes, const zu_cap::Signature& sig) {
    return check(issuer, signed_bytes, sig);
  };
}

std::size_t VerifiedLinks::size() const {
  std::lock_guard lock(mutex_);
  return known_.size();
}

std::size_t VerifiedLinks::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

}  // namespace zu_iam::authkv
