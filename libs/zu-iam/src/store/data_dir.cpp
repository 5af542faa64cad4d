/*
 * Works out the data folder, from an explicit choice or else the environment, and loads the node
 * identity kept below it. Only load_identity touches the disk; the path functions just compute.
 */
#include "zu_iam/store/data_dir.hpp"

#include "zu/env.hpp"
#include "zu/file_io.hpp"

namespace zu_iam::store {
namespace fs = std::filesystem;

namespace {

// An empty or relative value counts as unset, so XDG_DATA_HOME=data makes the lookup go on to
// HOME.
std::optional<fs::path> absolute_env_dir(const char* name) {
  auto value = zu::env_var(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path dir(*value);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

}  // namespace

zu::Expected<fs::path, zu::Error> default_data_dir() {
  if (auto xdg = absolute_env_dir("XDG_DATA_HOME")) return *xdg / "zu" / "data";
  if (auto home = absolute_env_dir("HOME")) return *home / ".local" / "share" / "zu" / "data";
  return zu::unexpected(zu::Error("cannot determine the default ZU data dir; pass --data-dir"));
}

// An explicit folder is used as given, even a relative one; the absolute-path rule applies to the
// environment only.
zu::Expected<fs::path, zu::Error> resolve_data_dir(const OptionalDir& data_dir) {
  if (data_dir) return *data_dir;
  return default_data_dir();
}

zu::Expected<fs::path, zu::Error> identity_dir(const OptionalDir& data_dir) {
  auto base = resolve_data_dir(data_dir);
  if (!base) return zu::unexpected(std::move(base).error());
  return *base / "identity";
}

zu::Expected<zu_identity::Identity, zu::Error> load_identity(const OptionalDir& data_dir) {
  auto dir = identity_dir(data_dir);
  if (!dir) return zu::unexpected(std::move(dir).error());
  // The folder holds the node's secret key: owner only.
  if (auto made = zu::create_dirs(*dir, zu::kSecretDirMode); !made) {
    return zu::unexpected(std::move(made).error().context("creating identity dir " + dir->string()));
  }
  auto identity = zu_identity::Identity::load_or_generate(*dir);
  if (!identity) return zu::unexpected(std::move(identity).error().context("loading ZU identity"));
  return std::move(*identity);
}

// substr stops at the end of a short id, so "abc" gives "linux-abc" and "abcdef0123" gives
// "linux-abcdef01".
std::string default_device_label(std::string_view node_id) {
  return "linux-" + std::string(node_id.substr(0, 8));
}

}  // namespace zu_iam::store
