#pragma once
// Deciding whether a chain lets a sender use one ability on this node now.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_cap/capability.hpp"

namespace zu_cap {

// True when `granted` covers `wanted`: equal, "*", or "area:*" covering
// "area:" followed by at least one character.
bool ability_covers(std::string_view granted, std::string_view wanted);

// Says whether the link (issuer, nonce) is revoked.
using RevocationTest = std::function<bool(const NodeId& issuer, std::uint64_t nonce)>;

// Checks the chain link by link, root first, and stops at the first failure
// with its text ("link 2: invalid signature", ...).
zu::Expected<void, std::string> authorize(const NodeId& node, std::span<const NodeId> accepted_roots,
                                          std::span<const std::string> node_tags, std::uint64_t now,
                                          const NodeId& sender, std::string_view wanted,
                                          std::span<const SignedCapability> chain, const RevocationTest& revoked);

// Says whether `sig` is the issuer's signature over `signed_bytes`. Empty:
// the issuer's key is asked; a cache of verified links may answer instead.
using SignatureCheck =
    std::function<bool(const NodeId& issuer, zu::ByteView signed_bytes, const Signature& sig)>;

// authorize() with the signature step given; every other step runs as above.
zu::Expected<void, std::string> authorize(const NodeId& node, std::span<const NodeId> accepted_roots,
                                          std::span<const std::string> node_tags, std::uint64_t now,
                                          const NodeId& sender, std::string_view wanted,
                                          std::span<const SignedCapability> chain, const RevocationTest& revoked,
                                          const SignatureCheck& check_sig);

}  // namespace zu_cap
