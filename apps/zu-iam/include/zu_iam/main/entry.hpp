#pragma once
// The program entry: build the runtime, parse the command line, run one
// handler, and turn its result into the exit status and the failure report.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam/main/runtime.hpp"

namespace zu_iam::main {

// A status the run decided itself: help, version and usage errors, or a
// command that ends with a status of its own.
struct ExitStatus {
  int code = 0;
};

// How the asynchronous main ended: a status, or the failure to report.
using Outcome = std::variant<ExitStatus, zu::Error>;

// The whole program; returns the process exit status.
int main(int argc, char** argv);

// Parses `argv` (the first is the program path) and runs the chosen command.
boost::asio::awaitable<Outcome> async_main(std::vector<std::string> argv);

// One match over the eighteen subcommands.
boost::asio::awaitable<Outcome> dispatch(const Cli& cli);

// "Error: " and the message; then, when there are causes, a blank line,
// "Caused by:" and one line per cause, nearest first.
std::string error_report(const zu::Error& error);

// A handler's result as an outcome: success is status 0.
Outcome outcome_of(zu::Expected<void, zu::Error> result);

// Every arm of a dispatch returns the same awaitable: a synchronous
// handler's outcome as it is, an asynchronous one's result made an outcome.
boost::asio::awaitable<Outcome> ready(Outcome outcome);
boost::asio::awaitable<Outcome> outcome_after(boost::asio::awaitable<zu::Expected<void, zu::Error>> handler);

}  // namespace zu_iam::main
