/*
 * Loads the account roots for a command from the iam folder that its data_dir selects; a failed
 * load is reported with the prefix "opening roots: ", a failed folder lookup without it.
 */
#include "zu_iam/main/open_roots.hpp"

#include "zu_iam/main/helpers.hpp"
#include "zu_iam/store/store.hpp"

namespace zu_iam::main {

zu::Error opening_roots_context(const grant::GrantError& error) {
  return zu::Error("opening roots: " + error.display());
}

zu::Expected<account::Roots, zu::Error> open_roots(const Cli& cli) {
  auto dir = store::iam_dir(cli.data_dir);
  if (!dir) return zu::unexpected(display_error(dir.error()));
  auto roots = account::Roots::load(*dir);
  if (!roots) return zu::unexpected(opening_roots_context(roots.error()));
  return std::move(*roots);
}

}  // namespace zu_iam::main
