#include "zu_iam/revocation/cache.hpp"

#include "zu/clock.hpp"
#include "zu/file_io.hpp"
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
  // Another run may have saved a later fetch while this one waited for the
  // node; replacing it would bring back the links revoked in between.
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return store::save_json(path, record);  // its error names the path
  if (auto made = zu::create_dirs(folder, zu::kSecretDirMode); !made) {
    return zu::unexpected(grant::GrantError::node("creating " + folder.string() + ": " + made.error().message()));
  }
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  auto lock = store::lock_for_update(lock_path);
  if (!lock) {
    return zu::unexpected(grant::GrantError::node("locking " + lock_path.string() + ": " + lock.error().message()));
  }
  // A stored fetch from the future (a clock set back) is no later fetch.
  if (auto stored = store::load_json<CachedRevocationSet>(path);
      stored && stored->fetched_at > record.fetched_at && stored->fetched_at <= zu::unix_s()) {
    return {};
  }
  return store::save_json(path, record);
}

}  // namespace zu_iam::revocation
