#pragma once
// Whose attestations this node reports as provider-verified. A signature
// only proves that the key the attestation names signed it, and anyone can
// make a key; so an attestation counts only when its provider is a key this
// node already trusts: its own node id, or one of its accepted roots.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam_core/attestation.hpp"

namespace zu_iam::attest {

// This node's id (when its key file exists; none is created) and the keys
// of its accepted roots valid at `now`. A key file or roots that cannot be
// read is an error: counting their keys as untrusted would tell the user a
// provider is not trusted when the file is the trouble.
zu::Expected<std::vector<zu_iam_core::attestation::Key>, zu::Error> trusted_providers(
    const std::optional<std::filesystem::path>& data_dir, std::uint64_t now);

}  // namespace zu_iam::attest
