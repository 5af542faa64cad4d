#pragma once
// The program entry: build the runtime, parse the command line, run one
// handler, and turn its result into the exit status and the failure report.

#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam/main/outcome.hpp"
#include "zu_iam/main/runtime.hpp"

namespace zu_iam::main {

// The whole program; returns the process exit status.
int main(int argc, char** argv);

// Parses `argv` (the first is the program path) and runs the chosen command.
boost::asio::awaitable<Outcome> async_main(std::vector<std::string> argv);

// One match over the eighteen subcommands.
boost::asio::awaitable<Outcome> dispatch(const Cli& cli);

// "Error: " and the message; then, when there are causes, a blank line,
// "Caused by:" and one line per cause, nearest first.
std::string error_report(const zu::Error& error);

}  // namespace zu_iam::main
