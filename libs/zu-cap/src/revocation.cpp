/*
 * Signs, checks, encodes and decodes revocations, each naming an issuer, a nonce and an expiry.
 * io_revocation supplies the field layout for both the signing input and the encoded form, so the
 * two stay in step.
 */
#include "zu_cap/revocation.hpp"

#include "fixed_codec.hpp"
#include "zu/domain_tags.hpp"
#include "zu_identity/identity.hpp"

namespace zu_cap {
namespace {

template <class Io, class R>
bool io_revocation(Io& io, R& r) {
  return io.raw(r.issuer) && io.uint(r.nonce) && io.uint(r.not_after);
}

}  // namespace

// The tag is part of the signed bytes only; encode leaves it out and verify_sig adds it again by
// calling this.
zu::Bytes revoke_bytes(const Revocation& revocation) {
  fixed::FixedWriter w;
  w.bytes(zu::as_bytes(zu::tags::kRevocation));
  io_revocation(w, revocation);
  return w.take();
}

SignedRevocation SignedRevocation::issue(const zu_identity::Identity& signer, std::uint64_t nonce,
                                         std::uint64_t not_after) {
  SignedRevocation out;
  out.revocation = {signer.public_key(), nonce, not_after};
  out.sig = signer.sign(revoke_bytes(out.revocation));
  return out;
}

zu::Expected<void, zu::Error> SignedRevocation::verify_sig() const {
  return zu_identity::verify(revocation.issuer, revoke_bytes(revocation), sig);
}

zu::Bytes SignedRevocation::encode() const {
  fixed::FixedWriter w;
  io_revocation(w, revocation);
  w.sized(sig, "signature");
  return w.take();
}

zu::Expected<SignedRevocation, std::string> SignedRevocation::decode(zu::ByteView bytes) {
  fixed::FixedReader r(bytes);
  SignedRevocation out;
  // The || stops at the first failure, so the signature is not read after a broken record.
  if (!io_revocation(r, out.revocation) || !r.sized(out.sig, "signature")) {
    return zu::unexpected("malformed revocation: " + r.error());
  }
  return out;
}

}  // namespace zu_cap
