#pragma once
// `zu-iam policy`: `new` prints a one-statement Allow policy, `validate`
// reports how many grants a policy document compiles to, `inspect` prints a
// grant token's summary. None writes a file or needs this node's key.

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {

// "policy does not compile to a grant: {}" with the grant error's display.
zu::Error policy_compile_context(const grant::GrantError& error);

zu::Expected<void, zu::Error> policy_command(const Cli& cli, const PolicyCommands& command);

}  // namespace zu_iam::main
