#pragma once
// This device's default vault namespace: the id of its vault key.

#include <filesystem>
#include <optional>
#include <string>

namespace zu_iam::kvhost {

// The "id" of the device key file "secrets-device.json" in the iam
// directory, when the file is there and holds one. Reads only: creating the
// key belongs to the vault, which writes that file on its first use.
std::optional<std::string> device_namespace(const std::optional<std::filesystem::path>& data_dir);

}  // namespace zu_iam::kvhost
