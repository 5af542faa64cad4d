#pragma once
// `zu-iam account`: one Ed25519 account key owning many devices. Its secret
// lives in the account vault (namespace "iam:account" unless --ns), so only
// a device enrolled in that vault can act for the account; its records
// live in the same namespace. create, enroll-local, voucher, join, devices,
// link-google and revoke. Results on standard output, notes and warnings on
// standard error.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam_core/secrets.hpp"

namespace zu_iam::main {

boost::asio::awaitable<zu::Expected<void, zu::Error>> account_command(const Cli& cli, const AccountCommands& command);

// How a sub-subcommand opens the account vault; the command above uses
// account_vault_context.
using AccountVaultOpener =
    std::function<zu::Expected<zu_iam_core::secrets::Vault, zu::Error>(const Cli&, const VaultArgs&)>;
boost::asio::awaitable<zu::Expected<void, zu::Error>> account_command(const Cli& cli, const AccountCommands& command,
                                                                      const AccountVaultOpener& open);

}  // namespace zu_iam::main
