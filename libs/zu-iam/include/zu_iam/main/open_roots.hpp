#pragma once

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/account/roots.hpp"
#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {

zu::Error opening_roots_context(const grant::GrantError& error);

// The accepted roots of the iam directory.
zu::Expected<account::Roots, zu::Error> open_roots(const Cli& cli);

}  // namespace zu_iam::main
