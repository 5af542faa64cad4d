/*
 * Collects the public keys whose attestations count at a given time: this node's own key first, if
 * it has one, then the account roots valid at that time.
 */
#include "zu_iam/attest/trust.hpp"

#include <system_error>

#include "zu_iam/account/open_roots.hpp"
#include "zu_iam/account/roots.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_iam/store/store.hpp"

namespace zu_iam::attest {

zu::Expected<std::vector<zu_iam_core::attestation::Key>, zu::Error> trusted_providers(
    const std::optional<std::filesystem::path>& data_dir, std::uint64_t now) {
  std::vector<zu_iam_core::attestation::Key> out;
  if (auto folder = store::identity_dir(data_dir)) {
    std::error_code ec;
    // With the error code overload a failed lookup counts as no key file instead of throwing. A
    // file that exists but does not load ends the call with an error.
    if (std::filesystem::exists(*folder / zu_identity::kKeyFileName, ec)) {
      auto node = store::load_identity(data_dir);
      if (!node) return zu::unexpected(std::move(node).error());
      out.push_back(node->public_key());
    }
  }
  auto iam = store::iam_dir(data_dir);
  if (!iam) return zu::unexpected(zu::Error(iam.error().display()));
  auto roots = account::Roots::load(*iam);
  if (!roots) return zu::unexpected(account::opening_roots_context(roots.error()));
  for (const auto& key : roots->keys_valid_at(now)) out.push_back(key);
  return out;
}

}  // namespace zu_iam::attest
