#pragma once
// `zu-iam secret`: the vault of one namespace: init, recover, gen, put, get,
// rotate, list, rm, grant, use, enrol-issue, enrol-redeem. A secret value is
// printed only by `get`, and only when standard output is not a terminal or
// --force is given.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam/main/outcome.hpp"
#include "zu_iam_core/secrets.hpp"

namespace zu_iam::main {

// Success is status 0; `use` ends with the status of the program it ran.
boost::asio::awaitable<Outcome> secret_command(const Cli& cli, const SecretCommands& command);

// The enrolment check of the commands that read or write secrets: "this
// device is not enrolled — pair it and approve it from a trusted device"
// when the vault exists, "no vault yet — run `secret init`" when not.
boost::asio::awaitable<zu::Expected<void, zu::Error>> open_vault(const zu_iam_core::secrets::Vault& vault);

// The position of the first "--".
std::optional<std::size_t> split_at_dashdash(const std::vector<std::string>& words);

}  // namespace zu_iam::main
