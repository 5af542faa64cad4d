#pragma once
// `zu-iam grant`: a root grant from --action/--resource/conditions or from a
// catalog role, or a narrower child of a held grant (--parent), for the
// audience --to; prints the token, or {"scope":...,"token":...} with --json.

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {

// "decoding --parent: {}" with the grant error's display.
zu::Error decoding_parent_context(const grant::GrantError& error);

zu::Expected<void, zu::Error> grant_command(const Cli& cli, const GrantArgs& args);

}  // namespace zu_iam::main
