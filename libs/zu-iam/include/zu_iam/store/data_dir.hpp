#pragma once
// The data directory and this node's identity.
//
// Data directory: --data-dir as typed, else the per-user data folder
// ($XDG_DATA_HOME when set and absolute, else $HOME/.local/share) joined
// with zu/data. The key file is identity/node.key inside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_identity/identity.hpp"

namespace zu_iam::store {

using OptionalDir = std::optional<std::filesystem::path>;

// The default data directory; touches no file.
zu::Expected<std::filesystem::path, zu::Error> default_data_dir();

// `data_dir` when given, else the default.
zu::Expected<std::filesystem::path, zu::Error> resolve_data_dir(const OptionalDir& data_dir);

// The identity folder under the data directory; touches no file.
zu::Expected<std::filesystem::path, zu::Error> identity_dir(const OptionalDir& data_dir);

// This node's identity, with the folder and the key file created on first use.
zu::Expected<zu_identity::Identity, zu::Error> load_identity(const OptionalDir& data_dir);

// A new device's label: "linux-" and the first 8 characters of its node id
// (all of it when shorter).
std::string default_device_label(std::string_view node_id);

}  // namespace zu_iam::store
