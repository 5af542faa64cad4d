#include "zu_iam/revocation/cache.hpp"

#include "zu_iam/store/store.hpp"

namespace zu_iam::revocation {

std::filesystem::path cache_path(const std::filesystem::path& iam_dir) { return iam_dir / kCacheFileName; }

zu::Expected<CachedRevocationSet, grant::GrantError> load_cache(const std::filesystem::path& path,
                                                                std::uint64_t ttl_secs) {
  auto snapshot = store::load_json<CachedRevocationSet>(path);
  if (!snapshot) return zu::unexpected(std::move(snapshot).error());
  snapshot->ttl_secs = ttl_secs;
  return std::move(*snapshot);
}

bool is_fresh(const CachedRevocationSet& snapshot, std::uint64_t now) {
  if (snapshot.fetched_at == 0 || snapshot.fetched_at > now) return false;
  return snapshot.ttl_secs == 0 || now - snapshot.fetched_at <= snapshot.ttl_secs;
}

void refresh(CachedRevocationSet& snapshot, const std::vector<zu_node_client::R>& fetched, std::uint64_t now) {
  snapshot.pairs.clear();
  snapshot.pairs.reserve(fetched.size());
  for (const auto& r : fetched) snapshot.pairs.emplace_back(r.issuer, r.nonce);
  snapshot.fetched_at = now;
}

zu::Expected<void, grant::GrantError> save_cache(const std::filesystem::path& path,
                                                 const CachedRevocationSet& record) {
  return store::save_json(path, record);
}

}  // namespace zu_iam::revocation
