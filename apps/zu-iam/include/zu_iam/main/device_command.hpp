#pragma once
// `zu-iam device`: the operator's device registry (iam/devices.json):
// claim, request, list, approve, revoke.

#include <optional>
#include <string>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam_core/device_store.hpp"

namespace zu_iam::main {

zu::Expected<void, zu::Error> device_command(const Cli& cli, const DeviceCommands& command);

// --node-id checked as a principal and kept exactly as typed ("parsing
// --node-id"); without it this node's id, the key created when missing.
zu::Expected<std::string, zu::Error> device_node_id(const Cli& cli, const std::optional<std::string>& node_id);

// The registry of the iam directory ("opening device store").
zu::Expected<zu_iam_core::device_store::DeviceStore, zu::Error> open_device_store(const Cli& cli);

}  // namespace zu_iam::main
