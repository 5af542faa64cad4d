#pragma once
// verify, revoke and revoked: the commands that ask the local node.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam/main/outcome.hpp"

namespace zu_iam::main {

// Prints ALLOW (status 0) or DENY (status 1), or fails.
boost::asio::awaitable<Outcome> verify_command(const Cli& cli, const VerifyArgs& args);

boost::asio::awaitable<Outcome> revoke_command(const Cli& cli, const RevokeArgs& args);
boost::asio::awaitable<Outcome> revoked_command(const Cli& cli, const RevokedArgs& args);

zu::Error revoke_context(std::string_view node, const grant::GrantError& error);
zu::Error revoked_context(std::string_view node, const grant::GrantError& error);

}  // namespace zu_iam::main
