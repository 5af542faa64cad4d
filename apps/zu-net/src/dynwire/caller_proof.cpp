/*
 * Makes a provider that requests a caller proof at each invocation and keeps its own copies of the
 * api's name and schema.
 */
#include "bramble_native/dynwire/caller_proof.hpp"

#include <utility>

#include "zu_gate/proof.hpp"

namespace bramble_native::dynwire {

ProofProvider caller_proofs(const Api& api) {
  return [name = api.name, schema = api.schema]() -> zu::Expected<zu::Bytes, std::string> {
    auto proof = zu_gate::caller_proof(name, schema, kProofLifetimeS);
    if (!proof) return zu::unexpected(proof.error().message());
    return std::move(*proof);
  };
}

}  // namespace bramble_native::dynwire
