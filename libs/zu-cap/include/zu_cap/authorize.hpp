#pragma once
// Deciding whether a chain lets a sender use one ability on this node now.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace zu_cap
