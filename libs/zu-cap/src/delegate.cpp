/*
 * Extends a held chain by one link that grants no more than the chain's last link does. delegate
 * checks that the holder is that link's audience, filters the abilities, tests the resource and
 * tightens the expiry. It then signs a link naming the old leaf as parent and appends it to a copy
 * of the chain.
 */
#include "zu_cap/delegate.hpp"

#include <algorithm>
#include <limits>

#include "zu/text.hpp"
#include "zu_cap/authorize.hpp"
#include "zu_identity/identity.hpp"

namespace zu_cap::delegate {
namespace {

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += zu::debug_quote(items[i]);
  }
  return out + "]";
}

}  // namespace

// Keeps the requested order and drops repeats: parent {"kv:*"} asked for {"kv:read", "x",
// "kv:read"} gives {"kv:read"}.
std::vector<std::string> narrow_abilities(std::span<const std::string> parent,
                                          std::span<const std::string> requested) {
  std::vector<std::string> out;
  for (const auto& want : requested) {
    if (std::find(out.begin(), out.end(), want) != out.end()) continue;
    bool covered =
        std::any_of(parent.begin(), parent.end(), [&](const std::string& g) { return ability_covers(g, want); });
    if (covered) out.push_back(want);
  }
  return out;
}

Caveats attenuate_caveats(const Caveats& parent, std::uint64_t now, std::uint64_t lifetime) {
  Caveats out = parent;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The test against kMax - now avoids wrapping: now = kMax - 5 with lifetime 10 gives kMax, not
  // 4.
  std::uint64_t until = lifetime > kMax - now ? kMax : now + lifetime;
  // 0 would read as "no expiry": the earliest expiry that can be written is 1.
  if (until == 0) until = 1;
  // A parent expiry of 0 means none, so a new one is tighter. Otherwise the earlier wins: parent
  // 200, now 100 and lifetime 50 give 150, while lifetime 500 keeps 200.
  if (parent.not_after == 0 || until < parent.not_after) out.not_after = until;
  return out;
}

zu::Expected<Chain, std::string> delegate(std::span<const SignedCapability> held,
                                          const zu_identity::Identity& holder, const NodeId& audience,
                                          const Request& request, std::uint64_t now) {
  if (held.empty()) return zu::unexpected(std::string("cannot delegate: empty capability chain"));
  const SignedCapability& leaf = held.back();
  if (holder.public_key() != leaf.cap.audience) {
    return zu::unexpected(
        std::string("cannot delegate: the signing identity is not the audience of the held capability"));
  }
  auto abilities = narrow_abilities(leaf.cap.abilities, request.abilities);
  // A partly covered request goes ahead with the covered part; only an empty result is refused.
  if (abilities.empty()) {
    return zu::unexpected("cannot delegate: the parent holds none of the requested abilities " +
                          debug_list(request.abilities));
  }
  Resource resource = leaf.cap.resource;
  if (request.resource) {
    if (!request.resource->is_subset_of(leaf.cap.resource)) {
      return zu::unexpected(std::string("cannot delegate: requested resource is broader than the parent's"));
    }
    resource = *request.resource;
  }
  Caveats caveats = attenuate_caveats(leaf.cap.caveats, now, request.lifetime);
  Chain out(held.begin(), held.end());
  // leaf refers into held, not out, so growing out cannot invalidate it.
  out.push_back(SignedCapability::issue(holder, audience, std::move(abilities), std::move(resource),
                                        std::move(caveats), request.nonce, leaf.id()));
  return out;
}

}  // namespace zu_cap::delegate
