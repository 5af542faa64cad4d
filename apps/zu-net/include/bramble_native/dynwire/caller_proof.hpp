#pragma once
// The caller proof in the hello of every attempt of a dynamic cell call:
// this node's identity and a chain of one self-issued link for "{api}:*",
// made afresh for every attempt.

#include <cstdint>
#include <functional>
#include <string>

#include "bramble_native/dynwire/codec.hpp"
#include "zu/bytes.hpp"
#include "zu/expected.hpp"

namespace bramble_native::dynwire {

// Gives the proof bytes for one hello, made afresh, or the reason it cannot.
using ProofProvider = std::function<zu::Expected<zu::Bytes, std::string>()>;

// How long a self-issued chain behind a caller proof stays valid.
inline constexpr std::uint64_t kProofLifetimeS = 300;

// Proofs for calls of `api`, valid for kProofLifetimeS each.
ProofProvider caller_proofs(const Api& api);

}  // namespace bramble_native::dynwire
