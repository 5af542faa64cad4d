/*
 * Opens the role catalog in the iam directory, for reading or for update. Both public functions go
 * through open, which differs only in the Catalog call it picks.
 */
#include "zu_iam/main/open_catalog.hpp"

#include "zu_iam/main/helpers.hpp"
#include "zu_iam/store/store.hpp"

namespace zu_iam::main {
namespace {

zu::Expected<catalog::Catalog, zu::Error> open(const Cli& cli, bool for_update) {
  auto dir = store::iam_dir(cli.data_dir);
  // A directory failure keeps its own text; the "opening catalog" prefix marks failures of the
  // catalog itself.
  if (!dir) return zu::unexpected(display_error(dir.error()));
  auto opened = for_update ? catalog::Catalog::open_for_update(*dir) : catalog::Catalog::open(*dir);
  if (!opened) return zu::unexpected(opening_catalog_context(opened.error()));
  return std::move(*opened);
}

}  // namespace

zu::Error opening_catalog_context(const grant::GrantError& error) {
  return zu::Error("opening catalog: " + error.display());
}

zu::Expected<catalog::Catalog, zu::Error> open_catalog(const Cli& cli) { return open(cli, false); }

zu::Expected<catalog::Catalog, zu::Error> open_catalog_for_update(const Cli& cli) { return open(cli, true); }

}  // namespace zu_iam::main
