#pragma once
// Shared wording of the command-line parser's help and error texts.

#include <string>
#include <string_view>
#include <vector>

#include "zu_cli/parser.hpp"

namespace zu_cli {

std::string_view kind_name(Kind kind);

// How an argument is named in messages: "--to <TO>", "--json", "<NAME>",
// "<REST>...".
std::string arg_display(const Arg& arg);

// "zu-iam secret gen" for the path {"secret", "gen"}.
std::string command_path(const Command& root, const std::vector<std::string>& path);

}  // namespace zu_cli
