#pragma once
// `whoami`; the data directory, the node's key and the default device label
// are the store's (zu_iam/store/data_dir.hpp).

#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam/store/data_dir.hpp"

namespace zu_iam::main {

// Prints the node id, or {"node_id":"..."} with --json.
zu::Expected<void, zu::Error> whoami_command(const Cli& cli, const WhoamiArgs& args);

using store::default_device_label;

}  // namespace zu_iam::main
