/*
 * Opens the accepted roots of a data directory, for reading or under the update lock; both public
 * functions run the same steps in open_with and differ only in the load function they pass.
 */
#include "zu_iam/account/open_roots.hpp"

#include "zu_iam/store/store.hpp"

namespace zu_iam::account {

zu::Error opening_roots_context(const grant::GrantError& error) {
  return zu::Error("opening roots: " + error.display());
}

namespace {

// A folder that cannot be resolved keeps its own error text; only a failed load gets the "opening
// roots: " prefix.
zu::Expected<Roots, zu::Error> open_with(const std::optional<std::filesystem::path>& data_dir,
                                         zu::Expected<Roots, grant::GrantError> (*load)(const std::filesystem::path&)) {
  auto dir = store::iam_dir(data_dir);
  if (!dir) return zu::unexpected(zu::Error(dir.error().display()));
  auto roots = load(*dir);
  if (!roots) return zu::unexpected(opening_roots_context(roots.error()));
  return std::move(*roots);
}

}  // namespace

zu::Expected<Roots, zu::Error> open_roots(const std::optional<std::filesystem::path>& data_dir) {
  return open_with(data_dir, &Roots::load);
}

zu::Expected<Roots, zu::Error> open_roots_for_update(const std::optional<std::filesystem::path>& data_dir) {
  return open_with(data_dir, &Roots::load_for_update);
}

}  // namespace zu_iam::account
