#pragma once
// The parts of the command tree that cli_definition.cpp takes from
// cli_definition_trees.cpp.

#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {

cli::Command role_command_def();
cli::Command root_command_def();
cli::Command secret_command_def();

}  // namespace zu_iam::main
