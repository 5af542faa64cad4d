#pragma once
// The revocation cache: the last set of revoked capability links fetched from
// the local node, kept as iam/revocation-cache.json so that a verification
// can go on while the node cannot be reached.
//
//   {
//     "pairs": [
//       [
//         "ISSUER",
//         7
//       ]
//     ],
//     "fetched_at": 1718000000,
//     "ttl_secs": 300
//   }
//
// Pairs are kept exactly as the node listed them (issuer text unchecked).
// The stored ttl_secs only records the window of the run that saved it:
// every load replaces it with the caller's window.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/expected.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_json/form.hpp"
#include "zu_node_client/records.hpp"

namespace zu_iam::revocation {

inline constexpr std::string_view kCacheFileName = "revocation-cache.json";

struct CachedRevocationSet {
  std::vector<std::pair<std::string, std::uint64_t>> pairs;  // (issuer, nonce) in the node's order
  std::uint64_t fetched_at = 0;                              // Unix seconds; 0 = never fetched
  std::uint64_t ttl_secs = 0;                                // freshness window; 0 = no limit

  friend bool operator==(const CachedRevocationSet&, const CachedRevocationSet&) = default;
};
constexpr auto json_form(zu_json::Tag<CachedRevocationSet>) {
  using C = CachedRevocationSet;
  return zu_json::record<C>("CachedRevocationSet", zu_json::field("pairs", &C::pairs),
                            zu_json::field("fetched_at", &C::fetched_at), zu_json::field("ttl_secs", &C::ttl_secs));
}

// revocation-cache.json in the iam directory.
std::filesystem::path cache_path(const std::filesystem::path& iam_dir);

// The cache at `path` (a missing file: no pairs, never fetched) with
// ttl_secs set to `ttl_secs`; or the store's error ("parsing {}: {}", ...).
zu::Expected<CachedRevocationSet, grant::GrantError> load_cache(const std::filesystem::path& path,
                                                                std::uint64_t ttl_secs);

// Fresh at `now` when it was fetched (fetched_at not 0), not in the future,
// and either the window is 0 or its age is within the window. A fetched_at
// later than now (a clock set back, or a file written by hand) is stale, so
// that --fail-closed cannot be kept open by a snapshot from the future.
bool is_fresh(const CachedRevocationSet& snapshot, std::uint64_t now);

// After a successful fetch: the node's list, in its order, fetched at `now`.
// ttl_secs stays.
void refresh(CachedRevocationSet& snapshot, const std::vector<zu_node_client::R>& fetched, std::uint64_t now);

// store::save_json for the revocation cache: pretty, two spaces, no final
// newline, through a temporary file flushed and renamed over the target.
// Under "<path>.lock"; a cache already there that was fetched later than
// `record` (and not after now) stays, and the save succeeds.
zu::Expected<void, grant::GrantError> save_cache(const std::filesystem::path& path,
                                                 const CachedRevocationSet& record);

}  // namespace zu_iam::revocation
