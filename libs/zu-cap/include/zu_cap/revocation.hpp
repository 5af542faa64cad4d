#pragma once
// A signed statement that the issuer withdraws one of its links, named by
// (issuer, nonce).
//
// Byte form (120 bytes): issuer (32), nonce (u64 LE), not_after (u64 LE),
// signature as a byte string (u64 LE 64, then 64 bytes).
// Signing input (72 bytes): the revocation tag as a byte string (u64 16, 16
// bytes), issuer, nonce, not_after.

#include <cstdint>
#include <string>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_cap/capability.hpp"

namespace zu_cap {

struct Revocation {
  NodeId issuer{};
  std::uint64_t nonce = 0;
  std::uint64_t not_after = 0;  // carried and signed; nothing here reads it

  bool operator==(const Revocation&) const = default;
};

struct SignedRevocation {
  Revocation revocation;
  Signature sig{};

  static SignedRevocation issue(const zu_identity::Identity& signer, std::uint64_t nonce,
                                std::uint64_t not_after);
  zu::Expected<void, zu::Error> verify_sig() const;
  zu::Bytes encode() const;
  // Error: "malformed revocation: {}". Bytes after the record are ignored.
  static zu::Expected<SignedRevocation, std::string> decode(zu::ByteView bytes);

  bool operator==(const SignedRevocation&) const = default;
};

zu::Bytes revoke_bytes(const Revocation& revocation);

}  // namespace zu_cap
