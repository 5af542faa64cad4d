#include "zu_iam/store/store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_iam/store/temp_files.hpp"

namespace zu_iam::store {
namespace fs = std::filesystem;

zu::Expected<fs::path, GrantError> iam_dir(const std::optional<fs::path>& data_dir) {
  auto base = resolve_data_dir(data_dir);
  if (!base) return zu::unexpected(GrantError::node(base.error().message()));
  fs::path dir = *base / "iam";
  if (auto made = zu::create_dirs(dir, zu::kSecretDirMode); !made) {
    return zu::unexpected(GrantError::node("creating iam dir " + dir.string() + ": " + made.error().message()));
  }
  // A link planted here would carry every store, lock and key written below
  // it to wherever it points.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return zu::unexpected(GrantError::node("iam dir " + dir.string() + ": " + zu::os_error_text(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return zu::unexpected(GrantError::node("iam dir " + dir.string() +
                                           " is a symbolic link; replace it with a folder of its own"));
  }
  return dir;
}

zu::Expected<std::optional<zu::Bytes>, GrantError> load_bytes(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<zu::Bytes>{};
    return zu::unexpected(GrantError::node("stat " + path.string() + ": " + zu::os_error_text(errno)));
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxStoreBytes) {
    return zu::unexpected(GrantError::node("store " + path.string() + " is " + std::to_string(size) +
                                           " bytes, exceeding the " + std::to_string(kMaxStoreBytes) +
                                           "-byte limit"));
  }
  // The bound also holds when the file grows between stat and read.
  auto bytes = zu::read_file(path, kMaxStoreBytes);
  if (!bytes) {
    return zu::unexpected(GrantError::node("reading " + path.string() + ": " + bytes.error().message()));
  }
  return std::optional<zu::Bytes>(std::move(*bytes));
}

zu::Expected<void, GrantError> save_json_bytes(const fs::path& path, zu::ByteView bytes) {
  const fs::path folder = path.parent_path();
  if (!path.has_relative_path()) {
    return zu::unexpected(GrantError::node("path " + path.string() + " has no parent dir"));
  }
  if (!folder.empty()) {
    if (auto made = zu::create_dirs(folder, zu::kSecretDirMode); !made) {
      return zu::unexpected(GrantError::node("creating " + folder.string() + ": " + made.error().message()));
    }
  }
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == ".." || !zu::is_valid_utf8(name.string())) {
    return zu::unexpected(GrantError::node("path " + path.string() + " has no file name"));
  }
  const fs::path temp = temp_path(path);
  auto written = zu::replace_file_via(path, temp, bytes, zu::kSecretFileMode);
  if (written) {
    remove_stale_temps(path);
    return {};
  }
  const auto& e = written.error();
  const std::string& cause = e.cause.message();
  switch (e.step) {
    case zu::WriteStepError::Step::Create:
      return zu::unexpected(GrantError::node("creating temp " + temp.string() + ": " + cause));
    case zu::WriteStepError::Step::Write:
      return zu::unexpected(GrantError::node("writing temp " + temp.string() + ": " + cause));
    case zu::WriteStepError::Step::Sync:
      return zu::unexpected(GrantError::node("fsync temp " + temp.string() + ": " + cause));
    case zu::WriteStepError::Step::Rename:
      break;
  }
  return zu::unexpected(GrantError::node("rename " + temp.string() + " -> " + path.string() + ": " + cause));
}

}  // namespace zu_iam::store
