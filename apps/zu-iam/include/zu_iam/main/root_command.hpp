#pragma once
// `zu-iam root`: the accepted root keys (iam/roots.json, mirrored into the
// node's plain-text roots file): add, list, retire, rm, and reissue, which
// re-signs a single-link root grant with this node's key.

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {

zu::Expected<void, zu::Error> root_command(const Cli& cli, const RootCommands& command);

// "decoding token: {}" with the grant error's display.
zu::Error decoding_token_context(const grant::GrantError& error);

}  // namespace zu_iam::main
