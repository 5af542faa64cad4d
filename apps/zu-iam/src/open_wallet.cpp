/*
 * Loads the wallet from the iam directory, for reading or for update. Both public functions go
 * through open, which differs only in the Wallet call it picks.
 */
#include "zu_iam/main/open_wallet.hpp"

#include "zu_iam/main/helpers.hpp"
#include "zu_iam/store/store.hpp"

namespace zu_iam::main {
namespace {

zu::Expected<wallet::Wallet, zu::Error> open(const Cli& cli, bool for_update) {
  auto dir = store::iam_dir(cli.data_dir);
  // A directory failure keeps its own text; the "opening wallet" prefix marks failures of the
  // wallet itself.
  if (!dir) return zu::unexpected(display_error(dir.error()));
  auto loaded = for_update ? wallet::Wallet::load_for_update(*dir) : wallet::Wallet::load(*dir);
  if (!loaded) return zu::unexpected(opening_wallet_context(loaded.error()));
  return std::move(*loaded);
}

}  // namespace

zu::Error opening_wallet_context(const grant::GrantError& error) {
  return zu::Error("opening wallet: " + error.display());
}

zu::Expected<wallet::Wallet, zu::Error> open_wallet(const Cli& cli) { return open(cli, false); }

zu::Expected<wallet::Wallet, zu::Error> open_wallet_for_update(const Cli& cli) { return open(cli, true); }

}  // namespace zu_iam::main
