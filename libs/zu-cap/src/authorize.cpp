/*
 * Decides whether a chain of capability links lets a sender use one ability on this node.
 * authorize() walks from root to leaf: each link must hold by itself (signature, times,
 * revocation, resource), and each later link must also be issued by its parent's audience, name
 * the parent's hash and be no broader than the parent. The wanted ability is then looked up in the
 * leaf alone, which is enough because the walk has shown that the earlier links cover it. Limits
 * such as max_cpu and path_prefix are only compared between links, not applied to the request.
 */
#include "zu_cap/authorize.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "zu/sha.hpp"
#include "zu_identity/identity.hpp"

namespace zu_cap {
namespace {

bool contains(std::span<const std::string> list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A prefix made only of slashes, such as "/", comes back empty; is_narrower_or_equal() reads that
// as no restriction.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// An absent limit means unlimited. Under a parent limit of 4 a child may have 4, but not 5 and not
// an absent limit; under a parent without a limit anything passes.
template <class T>
bool limit_ok(const std::optional<T>& child, const std::optional<T>& parent) {
  return !parent || (child && *child <= *parent);
}

// The index counts from 0 at the root, so "link 2" is the third link.
std::string link_error(std::size_t index, std::string_view what) {
  return "link " + std::to_string(index) + ": " + std::string(what);
}

// A parent's abilities, sorted once so that each of a link's abilities costs
// a few searches instead of a pass over the parent's whole list: a link pair
// of thousands of abilities each would otherwise cost their product. Sorted
// rather than hashed, so no chosen set of texts can make the searches slow.
// Views into the parent's texts, which outlive the index.
class AbilityIndex {
 public:
  explicit AbilityIndex(std::span<const std::string> granted) {
    for (const std::string& g : granted) {
      const std::string_view view = g;
      everything_ = everything_ || view == "*";
      exact_.push_back(view);
      if (view.size() >= 2 && view.ends_with(":*")) {
        // Only the star is cut off: "fs:*" leaves the stem "fs:" of size 3.
        stems_.push_back(view.substr(0, view.size() - 1));
        stem_sizes_.push_back(view.size() - 1);
      }
    }
    sort_unique(exact_);
    sort_unique(stems_);
    sort_unique(stem_sizes_);
  }

  // True when one of the indexed abilities covers `wanted` (ability_covers).
  bool covers(std::string_view wanted) const {
    if (everything_ || std::binary_search(exact_.begin(), exact_.end(), wanted)) return true;
    // An "area:*" covers what begins with "area:" and is longer: only the
    // stems' sizes below the wanted one, ending in a colon, can be such a
    // beginning.
    for (std::size_t size : stem_sizes_) {
      // Sizes ascend, so no later one can fit either. An equal size is out too: "fs:*" does not
      // cover "fs:" itself.
      if (size >= wanted.size()) break;
      // For "fs:read:x" and stem sizes 3 and 8 this looks up "fs:" and, if that is not held,
      // "fs:read:". The colon test saves a search where no stem could end.
      if (wanted[size - 1] == ':' && std::binary_search(stems_.begin(), stems_.end(), wanted.substr(0, size))) {
        return true;
      }
    }
    return false;
  }

 private:
  template <class T>
  static void sort_unique(std::vector<T>& v) {
    // std::unique drops only neighbouring repeats, so the sort must come first; the binary
    // searches need it as well.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }

  bool everything_ = false;
  std::vector<std::string_view> exact_;
  std::vector<std::string_view> stems_;  // "area:" of each "area:*"
  // Distinct and ascending, so covers() tries each length once and can stop early.
  std::vector<std::size_t> stem_sizes_;
};

}  // namespace

// The same rule as AbilityIndex::covers, for a single pair. The two must change together, or links
// would be compared by one rule and the request by another.
bool ability_covers(std::string_view granted, std::string_view wanted) {
  if (granted == wanted || granted == "*") return true;
  if (granted.size() >= 2 && granted.ends_with(":*")) {
    std::string_view stem = granted.substr(0, granted.size() - 1);
    return wanted.size() > stem.size() && wanted.starts_with(stem);
  }
  return false;
}

bool Resource::matches(const NodeId& node, std::span<const std::string> node_tags) const {
  if (std::holds_alternative<Any>(value)) return true;
  if (auto* n = std::get_if<Node>(&value)) return n->id == node;
  if (auto* t = std::get_if<Tag>(&value)) return contains(node_tags, t->tag);
  // Any, Node and Tag have returned above, so AllOf is what remains; a new alternative in the
  // variant would make this std::get throw.
  const auto& all = std::get<AllOf>(value).tags;
  return std::all_of(all.begin(), all.end(), [&](const std::string& t) { return contains(node_tags, t); });
}

// Compares the two descriptions without knowing any node's tags, so a Node is never taken to lie
// within a Tag or a non-Any parent other than the same Node. More tags mean fewer nodes: AllOf {a,
// b} lies within Tag a.
bool Resource::is_subset_of(const Resource& parent) const {
  if (std::holds_alternative<Any>(parent.value)) return true;
  if (auto* p = std::get_if<Node>(&parent.value)) {
    auto* c = std::get_if<Node>(&value);
    return c && c->id == p->id;
  }
  if (auto* p = std::get_if<Tag>(&parent.value)) {
    if (auto* c = std::get_if<Tag>(&value)) return c->tag == p->tag;
    if (auto* c = std::get_if<AllOf>(&value)) return contains(c->tags, p->tag);
    return false;
  }
  const auto& ps = std::get<AllOf>(parent.value).tags;
  if (auto* c = std::get_if<Tag>(&value)) {
    // Tag a fits under AllOf {a} but not under AllOf {a, b}, since it would also reach nodes
    // without b.
    return std::all_of(ps.begin(), ps.end(), [&](const std::string& p) { return p == c->tag; });
  }
  if (auto* c = std::get_if<AllOf>(&value)) {
    // Sorted once: two lists of thousands of tags each would otherwise cost
    // the product of their sizes.
    std::vector<std::string_view> held(c->tags.begin(), c->tags.end());
    std::sort(held.begin(), held.end());
    return std::all_of(ps.begin(), ps.end(),
                       [&](const std::string& p) { return std::binary_search(held.begin(), held.end(), p); });
  }
  return false;
}

zu::Expected<void, std::string> Caveats::valid_at(std::uint64_t now) const {
  if (now < not_before) return zu::unexpected(std::string("capability not yet valid"));
  // 0 has to be excluded first, or a link without expiry would count as expired.
  if (not_after != 0 && now > not_after) return zu::unexpected(std::string("capability has expired"));
  return {};
}

bool Caveats::is_narrower_or_equal(const Caveats& parent) const {
  // A child's 0 is the smallest number but the loosest expiry, so it needs its own test: a parent
  // expiry of 100 takes 100 and refuses 101 and 0.
  if (parent.not_after != 0 && (not_after == 0 || not_after > parent.not_after)) return false;
  if (not_before < parent.not_before) return false;
  if (!limit_ok(max_cpu, parent.max_cpu) || !limit_ok(max_mem_mb, parent.max_mem_mb) ||
      !limit_ok(max_credits, parent.max_credits)) {
    return false;
  }
  if (parent.allowed_ports) {
    // An absent list is unrestricted and so broader than any list; an empty one has nothing to
    // check and passes.
    if (!allowed_ports) return false;
    // Sorted once: two lists of tens of thousands of ports each would
    // otherwise cost the product of their sizes.
    std::vector<std::uint16_t> allowed = *parent.allowed_ports;
    std::sort(allowed.begin(), allowed.end());
    for (auto port : *allowed_ports) {
      if (!std::binary_search(allowed.begin(), allowed.end(), port)) return false;
    }
  }
  if (parent.path_prefix) {
    if (!path_prefix) return false;
    auto p = without_trailing_slashes(*parent.path_prefix);
    auto c = without_trailing_slashes(*path_prefix);
    // The slash after the parent's prefix keeps "/database" out of "/data", while "/data/" and
    // "/data/x" pass.
    if (!p.empty() && c != p && !(c.starts_with(p) && c.size() > p.size() && c[p.size()] == '/')) return false;
  }
  return true;
}

zu::Expected<void, std::string> authorize(const NodeId& node, std::span<const NodeId> accepted_roots,
                                          std::span<const std::string> node_tags, std::uint64_t now,
                                          const NodeId& sender, std::string_view wanted,
                                          std::span<const SignedCapability> chain, const RevocationTest& revoked) {
  return authorize(node, accepted_roots, node_tags, now, sender, wanted, chain, revoked, SignatureCheck{});
}

zu::Expected<void, std::string> authorize(const NodeId& node, std::span<const NodeId> accepted_roots,
                                          std::span<const std::string> node_tags, std::uint64_t now,
                                          const NodeId& sender, std::string_view wanted,
                                          std::span<const SignedCapability> chain, const RevocationTest& revoked,
                                          const SignatureCheck& check_sig) {
  using zu::unexpected;
  if (chain.empty()) return unexpected(std::string("no capability presented"));
  const NodeId& root_issuer = chain.front().cap.issuer;
  // The node is an authority for itself, even with no accepted roots. This compares only the
  // issuer the link claims; the signature check on link 0 below ties the link to that key.
  if (root_issuer != node &&
      std::find(accepted_roots.begin(), accepted_roots.end(), root_issuer) == accepted_roots.end()) {
    return unexpected(std::string("capability chain does not root at an accepted authority"));
  }

  // Hash of the previous link's signing input. The initial zeros are never compared, since the
  // root takes the other branch.
  LinkId parent_id{};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Capability& cap = chain[i].cap;
    // The signing input serves both the signature and, for the next link,
    // the parent id: encode it once.
    zu::Bytes signing_input = cap_bytes(cap);
    // Comes first so that the checks below judge only fields the issuer has signed.
    const bool signed_ok = check_sig ? check_sig(cap.issuer, signing_input, chain[i].sig)
                                     : zu_identity::verify(cap.issuer, signing_input, chain[i].sig).has_value();
    if (!signed_ok) {
      return unexpected(link_error(i, "invalid signature"));
    }
    if (auto valid = cap.caveats.valid_at(now); !valid) return unexpected(link_error(i, valid.error()));
    // Without a revocation test this step is skipped; calling an empty std::function would throw.
    if (revoked && revoked(cap.issuer, cap.nonce)) return unexpected(link_error(i, "capability revoked"));
    if (!cap.resource.matches(node, node_tags)) {
      return unexpected(link_error(i, "resource does not match this node"));
    }
    if (i > 0) {
      const Capability& parent = chain[i - 1].cap;
      if (cap.issuer != parent.audience) return unexpected(link_error(i, "issuer is not the parent's audience"));
      // One audience may hold several grants. The hash ties this link to the one it was cut from,
      // so it cannot be placed under a different grant to the same holder.
      if (!cap.parent || *cap.parent != parent_id) {
        return unexpected(link_error(i, "parent hash does not match the chain"));
      }
      const AbilityIndex granted(parent.abilities);
      for (const auto& ability : cap.abilities) {
        if (!granted.covers(ability)) return unexpected(link_error(i, "abilities exceed the parent"));
      }
      if (!cap.resource.is_subset_of(parent.resource)) {
        return unexpected(link_error(i, "resource is broader than the parent"));
      }
      if (!cap.caveats.is_narrower_or_equal(parent.caveats)) {
        return unexpected(link_error(i, "caveats are broader than the parent"));
      }
    } else if (cap.parent) {
      // A link that names a parent belongs further down a chain; accepted as a root, it would
      // escape the comparison with that parent.
      return unexpected(std::string("root capability must not name a parent"));
    }
    if (i + 1 < chain.size()) parent_id = zu::sha256(signing_input);
  }

  const Capability& leaf = chain.back().cap;
  // Having a copy of the chain is not enough: the last link must name the sender as its audience.
  if (leaf.audience != sender) return unexpected(std::string("leaf capability is not held by the request sender"));
  for (const auto& granted : leaf.abilities) {
    if (ability_covers(granted, wanted)) return {};
  }
  return unexpected("capability does not grant '" + std::string(wanted) + "'");
}

}  // namespace zu_cap
