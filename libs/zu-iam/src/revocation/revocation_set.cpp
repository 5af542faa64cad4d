/*
 * Builds the set of revoked issuer and nonce pairs from text records, passing each through add,
 * which stores the issuer as decoded key bytes.
 */
#include "zu_iam/revocation/revocation_set.hpp"

#include "zu/hex.hpp"
#include "zu/text.hpp"

namespace zu_iam::revocation {

// An issuer that fails to decode is skipped without an error, so callers get no sign of it.
void RevocationSet::add(std::string_view issuer, std::uint64_t nonce) {
  Key key{};
  if (!zu::hex_decode_into(zu::trim_unicode(issuer), key)) return;
  pairs_.emplace(key, nonce);
}

RevocationSet RevocationSet::from_pairs(std::span<const std::pair<std::string, std::uint64_t>> pairs) {
  RevocationSet set;
  for (const auto& [issuer, nonce] : pairs) set.add(issuer, nonce);
  return set;
}

RevocationSet RevocationSet::from_pairs(const std::vector<zu_node_client::R>& listed) {
  RevocationSet set;
  for (const auto& r : listed) set.add(r.issuer, r.nonce);
  return set;
}

}  // namespace zu_iam::revocation
