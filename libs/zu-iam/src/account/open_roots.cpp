#include "zu_iam/account/open_roots.hpp"

#include "zu_iam/store/store.hpp"

namespace zu_iam::account {

zu::Error opening_roots_context(const grant::GrantError& error) {
  return zu::Error("opening roots: " + error.display());
}

zu::Expected<Roots, zu::Error> open_roots(const std::optional<std::filesystem::path>& data_dir) {
  auto dir = store::iam_dir(data_dir);
  if (!dir) return zu::unexpected(zu::Error(dir.error().display()));
  auto roots = Roots::load(*dir);
  if (!roots) return zu::unexpected(opening_roots_context(roots.error()));
  return std::move(*roots);
}

}  // namespace zu_iam::account
