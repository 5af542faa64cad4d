/*
 * Finds the device's namespace name, the "id" string in the iam folder's secrets-device.json; a
 * missing folder or file, bad JSON and an empty id all give none, so a caller cannot tell them
 * apart.
 */
#include "zu_iam/kvhost/device_namespace.hpp"

#include "zu/file_io.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::kvhost {

namespace {
constexpr std::size_t kMaxDeviceKeyBytes = 64 * 1024;
}  // namespace

std::optional<std::string> device_namespace(const std::optional<std::filesystem::path>& data_dir) {
  auto iam = store::iam_dir(data_dir);
  if (!iam) return std::nullopt;
  auto bytes = zu::read_file(*iam / "secrets-device.json", kMaxDeviceKeyBytes);
  if (!bytes) return std::nullopt;
  auto key = zu_json::parse(zu::as_text(*bytes));
  if (!key) return std::nullopt;
  const auto* id = key->find("id");
  if (id == nullptr || !id->is_string() || id->if_string()->empty()) return std::nullopt;
  return *id->if_string();
}

}  // namespace zu_iam::kvhost
