/*
 * Decides whether a capability token lets a requester act on a node, and describes tokens for
 * display. Token text passes through decode_token, which applies the size and depth limits; verify
 * then hands the chain to zu_cap::authorize together with the roots still valid at `now`, while
 * inspect and normalize_token stop short of that judgement. The with_ builders keep universe,
 * roots and root_ends sorted, and roots_at relies on that order to pair roots with their ends in
 * one pass. A root without an entry in root_ends has no end.
 */
#include "zu_iam/grant/checker.hpp"

#include <algorithm>
#include <iterator>

#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_iam/grant/action_universe.hpp"

namespace zu_iam::grant {
namespace {

// std::unique drops only neighbouring duplicates, so the sort has to come first: {3, 1, 3} becomes
// {1, 3, 3} and then {1, 3}.
template <class T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Orders root ends by their key alone.
struct EndKeyLess {
  // std::equal_range compares both ways round, end against key and key against end, so it needs
  // both overloads.
  bool operator()(const std::pair<NodeId, std::uint64_t>& end, const NodeId& key) const { return end.first < key; }
  bool operator()(const NodeId& key, const std::pair<NodeId, std::uint64_t>& end) const { return key < end.first; }
};

}  // namespace

GrantChecker GrantChecker::standard() {
  auto names = action_universe();
  return GrantChecker{}.with_universe(names);
}

GrantChecker GrantChecker::with_universe(std::span<const std::string> names) && {
  // Replaces an earlier universe instead of adding to it.
  universe.assign(names.begin(), names.end());
  sort_unique(universe);
  return std::move(*this);
}

// A key given more than once is trusted as long as any of those says: one
// given with no end keeps none, one given with several ends keeps the latest.
GrantChecker GrantChecker::with_roots(std::span<const NodeId> keys) && {
  // Ends of these keys must go, since roots_at takes a root with any entry here as bounded.
  // Erasing keeps the order of the rest, so root_ends stays sorted.
  std::erase_if(root_ends,
                [&](const auto& end) { return std::find(keys.begin(), keys.end(), end.first) != keys.end(); });
  roots.insert(roots.end(), keys.begin(), keys.end());
  sort_unique(roots);
  return std::move(*this);
}

GrantChecker GrantChecker::with_root_until(const NodeId& key, std::uint64_t not_after) && {
  const auto ends = std::equal_range(root_ends.begin(), root_ends.end(), key, EndKeyLess{});
  const auto at = std::lower_bound(roots.begin(), roots.end(), key);
  const bool listed = at != roots.end() && *at == key;
  // Listed with no ends means trusted without limit, and adding an end would narrow that. So
  // with_roots and with_root_until give the same result for a key in either order.
  if (ends.first == ends.second && listed) return std::move(*this);
  // Inserting behind the key's existing ends keeps root_ends sorted by key. `at` points into
  // roots, a different vector, so it is still valid on the next line.
  root_ends.insert(ends.second, {key, not_after});
  if (!listed) roots.insert(at, key);
  return std::move(*this);
}

namespace {

// The roots trusted at `now`; `kept` holds them when one has ended. Both
// lists are sorted by key: one walk meets each root's ends.
std::span<const NodeId> roots_at(const GrantChecker& checker, std::uint64_t now, std::vector<NodeId>& kept) {
  // The returned span borrows from the checker or from `kept`, so both must outlive its use.
  if (checker.root_ends.empty()) return checker.roots;  // every check on a host whose roots have no end
  const std::vector<NodeId>& roots = checker.roots;
  auto end = checker.root_ends.begin();
  bool dropped = false;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    while (end != checker.root_ends.end() && end->first < roots[i]) ++end;
    bool bounded = false;
    bool live = false;
    // One live end is enough: with ends 100 and 200, a root is still trusted at 150. An end equal
    // to `now` counts as live, so at 200 it is trusted and at 201 it is not.
    for (; end != checker.root_ends.end() && end->first == roots[i]; ++end) {
      bounded = true;
      live = live || end->second >= now;
    }
    const bool ended = bounded && !live;
    // Copying starts only at the first ended root. With roots A, B, C and B ended, `kept` becomes
    // {A} at B and {A, C} at C; with none ended nothing is copied.
    if (ended && !dropped) {
      kept.assign(roots.begin(), roots.begin() + static_cast<std::ptrdiff_t>(i));
      dropped = true;
    } else if (!ended && dropped) {
      kept.push_back(roots[i]);
    }
  }
  // `dropped` decides, not whether `kept` is empty: when every root has ended the answer must be
  // an empty span, not the full list.
  if (dropped) return kept;
  return roots;
}

}  // namespace

zu::Expected<zu_cap::Chain, GrantError> decode_token(const GrantChecker& checker, std::string_view token) {
  // The length is checked before decoding, so an oversized token costs no decoding work. A token
  // of exactly max_token_bytes passes.
  if (token.size() > checker.max_token_bytes) {
    return zu::unexpected(GrantError::malformed_chain("token is " + std::to_string(token.size()) +
                                                      " bytes, exceeding the " +
                                                      std::to_string(checker.max_token_bytes) + "-byte limit"));
  }
  auto chain = zu_cap::decode_chain(token);
  if (!chain) return zu::unexpected(GrantError::malformed_chain(chain.error()));
  if (chain->empty()) return zu::unexpected(GrantError::malformed_chain("empty chain"));
  if (chain->size() > checker.max_depth) {
    return zu::unexpected(GrantError::malformed_chain("chain depth " + std::to_string(chain->size()) +
                                                      " exceeds the " + std::to_string(checker.max_depth) +
                                                      "-link limit"));
  }
  return std::move(*chain);
}

// Decodes and encodes again, so the returned text is the encoder's form of the chain, whatever
// form came in. Roots and revocation are not consulted here.
zu::Expected<std::pair<zu_cap::Chain, std::string>, GrantError> normalize_token(const GrantChecker& checker,
                                                                                 std::string_view token) {
  auto chain = decode_token(checker, token);
  if (!chain) return zu::unexpected(chain.error());
  std::string text = zu_cap::encode_chain(*chain);
  return std::pair{std::move(*chain), std::move(text)};
}

zu::Expected<void, GrantError> check_chain(const GrantChecker& checker, const NodeId& on_node,
                                           std::span<const std::string> tags, std::uint64_t now,
                                           const NodeId& requester, std::string_view action,
                                           std::span<const zu_cap::SignedCapability> chain,
                                           const zu_cap::RevocationTest& is_revoked) {
  // roots_at may return a span into this vector, so it has to live until authorize returns.
  std::vector<NodeId> kept;
  auto r = zu_cap::authorize(on_node, roots_at(checker, now, kept), tags, now, requester, action, chain, is_revoked);
  if (!r) return zu::unexpected(GrantError::denied(std::move(r).error()));
  return {};
}

zu::Expected<void, GrantError> verify(const GrantChecker& checker, const NodeId& on_node,
                                      std::span<const std::string> tags, std::uint64_t now,
                                      const NodeId& requester, std::string_view action, std::string_view token,
                                      const zu_cap::RevocationTest& is_revoked) {
  auto chain = decode_token(checker, token);
  if (!chain) return zu::unexpected(chain.error());
  return check_chain(checker, on_node, tags, now, requester, action, *chain, is_revoked);
}

// Same path as the other verify, but authorize also gets the caller's signature check. It is
// called directly because check_chain has no parameter to pass one on.
zu::Expected<void, GrantError> verify(const GrantChecker& checker, const NodeId& on_node,
                                      std::span<const std::string> tags, std::uint64_t now,
                                      const NodeId& requester, std::string_view action, std::string_view token,
                                      const zu_cap::RevocationTest& is_revoked,
                                      const zu_cap::SignatureCheck& check_sig) {
  auto chain = decode_token(checker, token);
  if (!chain) return zu::unexpected(chain.error());
  std::vector<NodeId> kept;
  auto r = zu_cap::authorize(on_node, roots_at(checker, now, kept), tags, now, requester, action, *chain, is_revoked,
                             check_sig);
  if (!r) return zu::unexpected(GrantError::denied(std::move(r).error()));
  return {};
}

std::string hex32(const NodeId& bytes) { return zu::hex_encode(bytes); }

std::string resource_text(const zu_cap::Resource& resource) {
  using R = zu_cap::Resource;
  if (auto* n = std::get_if<R::Node>(&resource.value)) return hex32(n->id);
  if (auto* t = std::get_if<R::Tag>(&resource.value)) return "tag:" + t->tag;
  // Tags are joined in their stored order: {a, b} gives "all-of:a,b".
  if (auto* a = std::get_if<R::AllOf>(&resource.value)) {
    std::string out = "all-of:";
    for (std::size_t i = 0; i < a->tags.size(); ++i) {
      if (i > 0) out += ',';
      out += a->tags[i];
    }
    return out;
  }
  // Reached by whatever the three branches above do not match, so a new kind of resource needs its
  // own branch or it will be shown as "*".
  return "*";
}

zu::Expected<ScopeView, GrantError> summarize_chain(std::span<const zu_cap::SignedCapability> chain) {
  // front() and back() below are undefined on an empty span, and callers may pass a chain that did
  // not come through decode_token.
  if (chain.empty()) return zu::unexpected(GrantError::malformed_chain("empty chain"));
  ScopeView view;
  // The summary's audience, abilities, resource and expiry are those of the last link alone; only
  // root_issuer comes from the first. The links list below keeps every step, first link first.
  const auto& leaf = chain.back().cap;
  view.root_issuer = hex32(chain.front().cap.issuer);
  view.audience = hex32(leaf.audience);
  view.depth = chain.size();
  view.abilities = leaf.abilities;
  view.resource = resource_text(leaf.resource);
  view.not_after = leaf.caveats.not_after;
  for (const auto& link : chain) {
    view.links.push_back({hex32(link.cap.issuer), hex32(link.cap.audience), link.cap.abilities,
                          resource_text(link.cap.resource), link.cap.nonce, link.cap.caveats.not_after});
  }
  return view;
}

// Reports what the token states without running check_chain, so a result here does not mean that
// verify would accept it.
zu::Expected<ScopeView, GrantError> inspect(const GrantChecker& checker, std::string_view token) {
  auto chain = decode_token(checker, token);
  if (!chain) return zu::unexpected(chain.error());
  return summarize_chain(*chain);
}

zu::Expected<NodeId, std::string> parse_principal(std::string_view text) {
  std::string_view trimmed = zu::trim_unicode(text);
  auto bytes = zu::hex_decode(trimmed);
  if (!bytes) return zu::unexpected("principal '" + std::string(trimmed) + "' is not valid hex");
  // The copy below writes as many bytes as were decoded into a fixed-size id, so the length must
  // be settled first. 32 bytes are 64 hex digits after trimming.
  if (bytes->size() != 32) {
    return zu::unexpected("principal '" + std::string(trimmed) + "' is not a 32-byte node id");
  }
  NodeId id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

}  // namespace zu_iam::grant
