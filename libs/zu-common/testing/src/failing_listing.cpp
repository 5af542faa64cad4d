/*
 * Stands in front of the system's readdir: listing_fails matches the stream's folder against the
 * armed one and counts down the reads still allowed, all under g_mutex.
 */
#include "zu_testing/failing_listing.hpp"

#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
std::filesystem::path g_folder;  // empty: nothing fails
int g_entries_left = 0;

bool listing_fails(DIR* dir) {
  std::lock_guard lock(g_mutex);
  if (g_folder.empty()) return false;
  std::error_code ec;
  const auto folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(::dirfd(dir)), ec);
  if (ec || folder != g_folder) return false;
  // With 2 entries allowed the counter is seen as 2, 1, 0: two reads pass, the third fails, and
  // later ones fail too as it goes negative.
  return g_entries_left-- <= 0;
}

}  // namespace

extern "C" dirent* readdir(DIR* dir) {
  using Next = dirent* (*)(DIR*);
  static const Next next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "readdir"));
  if (listing_fails(dir)) {
    // A null return also means the end of the folder; only errno tells the caller this is an
    // error.
    errno = EIO;
    return nullptr;
  }
  return next(dir);
}

namespace zu_testing {

FailingListing::FailingListing(const std::filesystem::path& folder, int entries) {
  std::lock_guard lock(g_mutex);
  g_folder = std::filesystem::canonical(folder);
  g_entries_left = entries;
}

FailingListing::~FailingListing() {
  std::lock_guard lock(g_mutex);
  g_folder.clear();
}

}  // namespace zu_testing
