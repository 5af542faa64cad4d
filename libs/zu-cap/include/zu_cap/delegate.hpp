#pragma once
// Extending a held chain by one narrower link for another holder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu/expected.hpp"
#include "zu_cap/capability.hpp"

namespace zu_cap::delegate {

struct Request {
  std::vector<std::string> abilities;
  std::optional<Resource> resource;  // absent: keep the parent's
  std::uint64_t lifetime = 0;        // seconds
  std::uint64_t nonce = 0;
};

// The requested abilities, in request order and without repeats, that some
// parent ability covers.
std::vector<std::string> narrow_abilities(std::span<const std::string> parent,
                                          std::span<const std::string> requested);

// The parent's caveats with not_after = now + lifetime (saturating; 1 when the
// sum is 0, since 0 means no expiry), or the parent's own expiry when that
// comes first.
Caveats attenuate_caveats(const Caveats& parent, std::uint64_t now, std::uint64_t lifetime);

// Does not check the held chain; the new link always passes the linkage
// checks of `authorize` against its parent.
zu::Expected<Chain, std::string> delegate(std::span<const SignedCapability> held,
                                          const zu_identity::Identity& holder, const NodeId& audience,
                                          const Request& request, std::uint64_t now);

}  // namespace zu_cap::delegate
