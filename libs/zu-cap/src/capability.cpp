/*
 * Builds, hashes, signs and checks capability links, and turns whole chains into bytes or hex and
 * back. The signature covers the output of cap_bytes, and the SHA-256 of those same bytes is the
 * id a child link stores as its parent. Decoding only restores the structure: verify_sig is a
 * separate call.
 */
#include "zu_cap/capability.hpp"

#include "records.hpp"
#include "zu/domain_tags.hpp"
#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu/text.hpp"
#include "zu_identity/identity.hpp"

namespace zu_cap {

// The tag goes in first with its length, then the fields. Changing the tag or the field order
// changes the ids and invalidates existing signatures.
zu::Bytes cap_bytes(const Capability& cap) {
  fixed::FixedWriter w;
  w.reserve(256);
  w.bytes(zu::as_bytes(zu::tags::kCapability));
  fixed::io_capability(w, cap);
  return w.take();
}

LinkId cap_id(const Capability& cap) { return zu::sha256(cap_bytes(cap)); }

SignedCapability SignedCapability::issue(const zu_identity::Identity& signer, const NodeId& audience,
                                         std::vector<std::string> abilities, Resource resource, Caveats caveats,
                                         std::uint64_t nonce, std::optional<LinkId> parent) {
  SignedCapability link;
  link.cap.issuer = signer.public_key();
  link.cap.audience = audience;
  link.cap.abilities = std::move(abilities);
  link.cap.resource = std::move(resource);
  link.cap.caveats = std::move(caveats);
  link.cap.nonce = nonce;
  link.cap.parent = parent;
  // Signing comes last because the signature covers the whole of cap; a field changed afterwards
  // makes verify_sig fail.
  link.sig = signer.sign(cap_bytes(link.cap));
  return link;
}

// Hashes cap alone, so sig has no influence on the id.
LinkId SignedCapability::id() const { return cap_id(cap); }

zu::Expected<void, zu::Error> SignedCapability::verify_sig() const {
  return zu_identity::verify(cap.issuer, cap_bytes(cap), sig);
}

zu::Bytes encode_chain_bytes(std::span<const SignedCapability> chain) {
  fixed::FixedWriter w;
  // Eight bytes for the count and a guess of 256 per link; longer links just grow the buffer.
  w.reserve(8 + chain.size() * 256);
  w.uint(static_cast<std::uint64_t>(chain.size()));
  for (const auto& link : chain) fixed::io_signed_capability(w, link);
  return w.take();
}

std::string encode_chain(std::span<const SignedCapability> chain) {
  return zu::hex_encode(encode_chain_bytes(chain));
}

zu::Expected<Chain, std::string> decode_chain_bytes(zu::ByteView bytes) {
  fixed::FixedReader r(bytes);
  Chain chain;
  if (!r.list(chain, [](fixed::FixedReader& in, SignedCapability& link) {
        return fixed::io_signed_capability(in, link);
      })) {
    return zu::unexpected("malformed capability chain: " + r.error());
  }
  return chain;
}

zu::Expected<Chain, std::string> decode_chain(std::string_view token) {
  auto hex = zu::hex_decode(zu::trim_unicode(token));
  if (!hex) return zu::unexpected(std::string("capability token is not valid hex"));
  return decode_chain_bytes(*hex);
}

}  // namespace zu_cap
