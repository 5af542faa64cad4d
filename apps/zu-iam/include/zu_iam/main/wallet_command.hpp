#pragma once
// `zu-iam wallet`: add (token as argument or on standard input), list, show
// and rm of the grants held in wallet.toml.

#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {

// "no capability aliased '{}'".
zu::Error no_alias_error(std::string_view alias);
// "entry '{}' holds no cap token".
zu::Error no_cap_token_error(std::string_view alias);

// The first 16 bytes of a node id, or all of it when it is shorter or the
// cut would split a character.
std::string short_node_id(std::string_view node_id);

zu::Expected<void, zu::Error> wallet_command(const Cli& cli, const WalletCommands& command);

}  // namespace zu_iam::main
