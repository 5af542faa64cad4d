#pragma once
// The wallet of the data directory that --data-dir names (or the default),
// opened for one command.

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam/wallet/wallet.hpp"

namespace zu_iam::main {

// "opening wallet: {}" around the error's display.
zu::Error opening_wallet_context(const grant::GrantError& error);

// Finds (and creates) the iam directory, then loads the wallet beside it.
// Errors are single messages: the iam directory's display, or
// "opening wallet: node error: wallet io|parse: ...".
zu::Expected<wallet::Wallet, zu::Error> open_wallet(const Cli& cli);

// open_wallet() holding the wallet's lock until the wallet is destroyed;
// for commands that change it.
zu::Expected<wallet::Wallet, zu::Error> open_wallet_for_update(const Cli& cli);

}  // namespace zu_iam::main
