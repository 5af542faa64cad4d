#pragma once
// Hello proofs and self-issued chains: how a wire client introduces itself
// to a cell. A proof names the caller's node key, carries the capability
// chain it presents, and binds both to one API (name and schema), one moment
// and one random nonce under the caller's Ed25519 signature.
//
// Both records use the wire's compact encoding, fields in this order:
//
//   Signed (the signing input)        Proof (what travels in Hello::proof)
//   tag      text, 16 bytes           key     32 bytes raw
//   service  text                     at_ms   u64 varint
//   schema   u64 varint               nonce   16 bytes raw
//   at_ms    u64 varint               chain   byte string
//   nonce    16 bytes raw             sig     byte string (64 bytes)
//   key      32 bytes raw
//   chain    byte string (the chain's fixed-width encoding: count, links)
//
// Note that `key` moves: last but one in Signed, first in Proof.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_cap/capability.hpp"
#include "zu_identity/identity.hpp"
#include "zu_wire/shape.hpp"

namespace zu_gate {

using NodeKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 16>;

struct Signed {
  std::string tag;  // zu::tags::kHelloProof
  std::string service;
  std::uint64_t schema = 0;
  std::uint64_t at_ms = 0;
  Nonce nonce{};
  NodeKey key{};
  zu::Bytes chain;

  static constexpr auto wire_fields() {
    return std::tuple{&Signed::tag, &Signed::service, &Signed::schema, &Signed::at_ms,
                      &Signed::nonce, &Signed::key,     &Signed::chain};
  }
  bool operator==(const Signed&) const = default;
};

struct Proof {
  NodeKey key{};
  std::uint64_t at_ms = 0;  // signing time, Unix milliseconds
  Nonce nonce{};
  zu::Bytes chain;
  zu::Bytes sig;  // Ed25519 over the encoded Signed record

  static constexpr auto wire_fields() {
    return std::tuple{&Proof::key, &Proof::at_ms, &Proof::nonce, &Proof::chain, &Proof::sig};
  }
  bool operator==(const Proof&) const = default;
};

// A fresh proof for `service` and `schema`: new nonce and time on every call.
// Fails only when the system's random source does ("os random").
zu::Expected<zu::Bytes, zu::Error> proof_for(const zu_identity::Identity& identity,
                                             std::span<const zu_cap::SignedCapability> chain,
                                             std::string_view service, std::uint64_t schema);

// proof_for with an API contract's name and schema.
template <zu_wire::Api A>
zu::Expected<zu::Bytes, zu::Error> proof(const zu_identity::Identity& identity,
                                         std::span<const zu_cap::SignedCapability> chain) {
  return proof_for(identity, chain, A::NAME, A::SCHEMA);
}

// The encoded Signed record for the service and schema a checking side
// expects, with the proof's time, nonce, key and chain: verify the proof's
// `sig` against these bytes with zu_identity::verify.
zu::Bytes signed_bytes(std::string_view service, std::uint64_t schema, const Proof& proof);

// One link issued by this node to itself: resource Any, valid from 0 to now
// plus `lifetime_s` (Unix seconds; the largest time when that sum does not
// fit), a random nonce, no other limits, no
// parent. Fails only when the random source does ("os random").
zu::Expected<zu_cap::Chain, zu::Error> self_chain(const zu_identity::Identity& identity,
                                                  std::vector<std::string> abilities, std::uint64_t lifetime_s);
zu::Expected<zu_cap::Chain, zu::Error> self_chain_in(const zu_identity::Identity& identity,
                                                     std::vector<std::string> abilities, std::uint64_t lifetime_s,
                                                     std::optional<std::string> path_prefix);

// The data directory (zu_wire::name::zu_data_dir).
std::filesystem::path zu_dir();

// This node's identity from identity/node.key in the data directory, made on
// first use. Loaded afresh on every call. The error carries the loader's
// outermost message only.
zu::Expected<zu_identity::Identity, zu::Error> node_identity();

// A grant token to its chain; the error is the decoder's message
// ("capability token is not valid hex", "malformed capability chain: ...").
zu::Expected<zu_cap::Chain, std::string> chain_from_hex(std::string_view token);

// Lower-case hex of the SHA-256 of `bytes`, 64 characters.
std::string grant_id(zu::ByteView bytes);

// Lower-case hex, two characters per byte.
std::string hex(zu::ByteView bytes);

// A caller proof for `service` backed by a self-issued chain with the one
// ability "{service}:*", valid for `lifetime_s` seconds: node identity,
// chain and proof made afresh on every call.
zu::Expected<zu::Bytes, zu::Error> caller_proof(std::string_view service, std::uint64_t schema,
                                                std::uint64_t lifetime_s);

// The net.find proof source: caller_proof for net.find with a 60 s chain;
// empty bytes when the node identity cannot be loaded (the lookup then says
// hello without a proof).
zu::Bytes find_proof();

// Registers find_proof with zu_wire::find::set_mesh_token. Called once,
// first thing at start-up.
void enable_find();

}  // namespace zu_gate
