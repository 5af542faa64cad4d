/*
 * Opens the catalog and the wallet through one shared template, for reading or for update. Each
 * public function supplies the store type, the static function that opens it and the function that
 * words its failure, and open_in_iam_dir runs them in order.
 */
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/main/open_catalog.hpp"
#include "zu_iam/main/open_wallet.hpp"

namespace zu_iam::main {
namespace {

// A plain function pointer is enough because the openers need nothing beyond the directory.
template <class T>
using Opener = zu::Expected<T, grant::GrantError> (*)(const std::filesystem::path& iam_dir);

// Finds (and creates) the iam directory, then opens the store in it; a
// failure to open is told in `context`.
template <class T>
zu::Expected<T, zu::Error> open_in_iam_dir(const Cli& cli, Opener<T> open,
                                           zu::Error (*context)(const grant::GrantError&)) {
  auto dir = iam_dir_of(cli.data_dir);
  // A directory error is passed on as it is, without the store's context, since no store has been
  // touched yet.
  if (!dir) return zu::unexpected(std::move(dir).error());
  // The parameter hides the usual meaning of open: this calls the store function that was passed
  // in.
  auto opened = open(*dir);
  if (!opened) return zu::unexpected(context(opened.error()));
  return std::move(*opened);
}

}  // namespace

zu::Error opening_catalog_context(const grant::GrantError& error) {
  return zu::Error("opening catalog: " + error.display());
}

zu::Expected<catalog::Catalog, zu::Error> open_catalog(const Cli& cli) {
  return open_in_iam_dir<catalog::Catalog>(cli, &catalog::Catalog::open, &opening_catalog_context);
}

zu::Expected<catalog::Catalog, zu::Error> open_catalog_for_update(const Cli& cli) {
  return open_in_iam_dir<catalog::Catalog>(cli, &catalog::Catalog::open_for_update, &opening_catalog_context);
}

zu::Error opening_wallet_context(const grant::GrantError& error) {
  return zu::Error("opening wallet: " + error.display());
}

zu::Expected<wallet::Wallet, zu::Error> open_wallet(const Cli& cli) {
  return open_in_iam_dir<wallet::Wallet>(cli, &wallet::Wallet::load, &opening_wallet_context);
}

zu::Expected<wallet::Wallet, zu::Error> open_wallet_for_update(const Cli& cli) {
  return open_in_iam_dir<wallet::Wallet>(cli, &wallet::Wallet::load_for_update, &opening_wallet_context);
}

}  // namespace zu_iam::main
