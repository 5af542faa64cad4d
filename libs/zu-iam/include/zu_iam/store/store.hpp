#pragma once
// The iam directory and the JSON files kept in it. A load is bounded and
// reads a missing file as the record's default; a save writes a temporary
// file beside the target, flushes it to disk and renames it over the target,
// so a reader sees the old or the new document, never a part.
//
// Every failure is a GrantError of kind Node ("node error: ...").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu/file_lock.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::store {

using grant::GrantError;

inline constexpr std::uint64_t kMaxStoreBytes = 64ull * 1024 * 1024;

// Why a folder of this program's own is not ready; each caller words it.
struct OwnFolderError {
  enum class Step { Make, Inspect, Link };
  Step step;
  zu::Error cause;  // why Make or Inspect failed
};

// Makes `dir` (0700) when missing, closes an existing one to others and
// refuses a symbolic link there: a link planted there would carry every file
// written below it to wherever it points.
zu::Expected<void, OwnFolderError> make_own_folder(const std::filesystem::path& dir);

// The exclusive lock at `lock_path` for changing a store file that another
// command may change at the same time. Waits up to 10 s (a command holding it
// longer is stuck, not busy), saying once on standard error that it waits.
zu::Expected<zu::FileLock, zu::Error> lock_for_update(const std::filesystem::path& lock_path);

// <data dir>/iam, created (0700) when missing.
zu::Expected<std::filesystem::path, GrantError> iam_dir(const std::optional<std::filesystem::path>& data_dir);

// The file's bytes, or nullopt when nothing is at the path. A link to a
// missing file is an error, not nothing.
zu::Expected<std::optional<zu::Bytes>, GrantError> load_bytes(const std::filesystem::path& path);

// Refuses, changing nothing, bytes over kMaxStoreBytes: a load would refuse them.
zu::Expected<void, GrantError> save_json_bytes(const std::filesystem::path& path, zu::ByteView bytes);

template <class T>
zu::Expected<T, GrantError> load_json(const std::filesystem::path& path) {
  auto bytes = load_bytes(path);
  if (!bytes) return zu::unexpected(std::move(bytes).error());
  if (!*bytes) return T{};
  auto record = zu_json::from_bytes<T>(**bytes);
  if (!record) {
    return zu::unexpected(GrantError::node("parsing " + path.string() + ": " + record.error().to_string()));
  }
  return std::move(*record);
}

// Pretty JSON, two spaces per level, no final newline. Written 0600.
template <class T>
zu::Expected<void, GrantError> save_json(const std::filesystem::path& path, const T& record) {
  std::string text = zu_json::to_pretty(record);
  return save_json_bytes(path, zu::as_bytes(text));
}

}  // namespace zu_iam::store
