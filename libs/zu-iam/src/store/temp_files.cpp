/*
 * Names temp files after their target and the writing process, and removes those whose writer has
 * gone. temp_path and writer_of must agree on the name's form, or leftovers would no longer be
 * recognised.
 */
#include "zu_iam/store/temp_files.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace zu_iam::store {
namespace fs = std::filesystem;
namespace {

// The pid in ".{name}.{pid}.tmp", or 0 when `file` is not such a name.
pid_t writer_of(std::string_view file, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  constexpr std::string_view kSuffix = ".tmp";
  // For the name "a.json", ".a.json.42.tmp" gives 42. The size test demands at least one character
  // in between and keeps the length below from wrapping.
  if (file.size() <= prefix.size() + kSuffix.size() || !file.starts_with(prefix) || !file.ends_with(kSuffix)) {
    return 0;
  }
  const std::string_view digits = file.substr(prefix.size(), file.size() - prefix.size() - kSuffix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Refuses "42x", overflow, and zero or negative numbers, which kill would take as process
  // groups.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

// Signal 0 delivers nothing. Only ESRCH proves the process is gone; EPERM means it exists under
// another user.
bool is_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

fs::path temp_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
}

void remove_stale_temps(const fs::path& target) {
  // A bare file name has an empty parent, which cannot be opened as a folder.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string name = target.filename().string();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const pid_t pid = writer_of(it->path().filename().native(), name);
    if (pid == 0 || is_running(pid)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace zu_iam::store
