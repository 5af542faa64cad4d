#pragma once
// `zu-iam name`: signed name bindings kept in names.json directly in the
// data directory: bind (signed by this node), resolve (through the accepted
// roots valid now and this node), ls.

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {

inline constexpr const char* kNamesFileName = "names.json";

zu::Expected<void, zu::Error> name_command(const Cli& cli, const NameCommands& command);

}  // namespace zu_iam::main
