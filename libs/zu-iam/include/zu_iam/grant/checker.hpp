#pragma once
// The identity program's door to grant tokens: decoding under size and depth
// limits, verification for one request, canonical text and summaries.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/expected.hpp"
#include "zu_cap/authorize.hpp"
#include "zu_cap/capability.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/grant/scope_view.hpp"

namespace zu_iam::grant {

using NodeId = zu_cap::NodeId;

inline constexpr std::uint64_t kMaxTokenBytes = 262'144;
inline constexpr std::uint64_t kMaxDepth = 64;

struct GrantChecker {
  std::vector<std::string> universe;  // sorted, unique; feeds action expansion only
  std::vector<NodeId> roots;          // sorted, unique
  // Roots trusted only until a second (inclusive): a long-running checker
  // stops trusting them then, not at its next start. Sorted by key, so a
  // check finds a root's ends without a pass over all of them.
  std::vector<std::pair<NodeId, std::uint64_t>> root_ends;
  std::uint64_t max_token_bytes = kMaxTokenBytes;
  std::uint64_t max_depth = kMaxDepth;

  // The checker the commands start from: the full action universe, no roots.
  static GrantChecker standard();

  GrantChecker with_universe(std::span<const std::string> names) &&;
  GrantChecker with_roots(std::span<const NodeId> keys) &&;
  // Adds the key to the roots, trusted up to and including `not_after`; a
  // key given more than once is trusted as long as any of those says.
  GrantChecker with_root_until(const NodeId& key, std::uint64_t not_after) &&;
};

// At least one link, within the checker's limits. The size limit is tested on
// the raw text before any decoding.
zu::Expected<zu_cap::Chain, GrantError> decode_token(const GrantChecker& checker, std::string_view token);

// The chain and its canonical (lower-case, trimmed) token text.
zu::Expected<std::pair<zu_cap::Chain, std::string>, GrantError> normalize_token(const GrantChecker& checker,
                                                                                 std::string_view token);

zu::Expected<void, GrantError> verify(const GrantChecker& checker, const NodeId& on_node,
                                      std::span<const std::string> tags, std::uint64_t now,
                                      const NodeId& requester, std::string_view action, std::string_view token,
                                      const zu_cap::RevocationTest& is_revoked);

// verify() with the signature step given (a cache of verified links).
zu::Expected<void, GrantError> verify(const GrantChecker& checker, const NodeId& on_node,
                                      std::span<const std::string> tags, std::uint64_t now,
                                      const NodeId& requester, std::string_view action, std::string_view token,
                                      const zu_cap::RevocationTest& is_revoked,
                                      const zu_cap::SignatureCheck& check_sig);

// verify() for a chain already decoded; no size or depth limits.
zu::Expected<void, GrantError> check_chain(const GrantChecker& checker, const NodeId& on_node,
                                           std::span<const std::string> tags, std::uint64_t now,
                                           const NodeId& requester, std::string_view action,
                                           std::span<const zu_cap::SignedCapability> chain,
                                           const zu_cap::RevocationTest& is_revoked);

zu::Expected<ScopeView, GrantError> inspect(const GrantChecker& checker, std::string_view token);
zu::Expected<ScopeView, GrantError> summarize_chain(std::span<const zu_cap::SignedCapability> chain);

// "*", 64 hex digits, "tag:t" or "all-of:a,b".
std::string resource_text(const zu_cap::Resource& resource);

// A node id given as text; errors are plain messages that quote the trimmed text.
zu::Expected<NodeId, std::string> parse_principal(std::string_view text);

std::string hex32(const NodeId& bytes);

}  // namespace zu_iam::grant
