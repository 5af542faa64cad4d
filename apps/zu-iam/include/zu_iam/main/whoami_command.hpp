#pragma once
// `whoami` and the default device label; the data directory and the node's
// key are the store's (zu_iam/store/data_dir.hpp).

#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {

// Prints the node id, or {"node_id":"..."} with --json.
zu::Expected<void, zu::Error> whoami_command(const Cli& cli, const WhoamiArgs& args);

// "linux-" and the first 8 characters of the id (all of it when shorter).
std::string default_device_label(std::string_view node_id);

}  // namespace zu_iam::main
