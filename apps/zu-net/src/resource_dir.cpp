/*
 * Finds the directory of the running executable and, separately, keeps one resource directory for
 * the whole process, which resource_dir reports as absent until set_resource_dir has published it.
 */
#include "bramble_native/resource_dir.hpp"

#include <atomic>
#include <memory>
#include <system_error>

namespace bramble_native {
namespace {

// Published once with release order, read with acquire; the path lives until
// the process ends.
std::atomic<const std::filesystem::path*> g_resource_dir{nullptr};

}  // namespace

std::optional<std::filesystem::path> resolve_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

void set_resource_dir(const std::filesystem::path& dir) {
  auto candidate = std::make_unique<const std::filesystem::path>(dir);
  const std::filesystem::path* expected = nullptr;
  // Only the first call finds null here; later ones change nothing and their candidate is freed on
  // return. So just one thread ever assigns `keeper`, and the published path is never replaced.
  if (g_resource_dir.compare_exchange_strong(expected, candidate.get(), std::memory_order_acq_rel)) {
    static std::unique_ptr<const std::filesystem::path> keeper;
    keeper = std::move(candidate);
  }
}

std::optional<std::filesystem::path> resource_dir() {
  const auto* dir = g_resource_dir.load(std::memory_order_acquire);
  if (dir == nullptr) return std::nullopt;
  return *dir;
}

}  // namespace bramble_native
