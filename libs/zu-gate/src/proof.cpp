/*
 * Makes the signed proofs a caller presents and the self-issued capability chains they carry.
 * caller_proof runs the whole path: it loads or generates the node identity, has self_chain issue
 * a time-limited chain for the service, and passes both to proof_for, which adds a nonce and the
 * time, signs and encodes. enable_find hooks the same path into the find protocol. Failures come
 * back as errors, except in find_proof, which turns them into empty bytes.
 */
#include "zu_gate/proof.hpp"

#include "zu/clock.hpp"
#include "zu/domain_tags.hpp"
#include "zu/hex.hpp"
#include "zu/random.hpp"
#include "zu/sha.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire/find.hpp"
#include "zu_wire/name.hpp"

namespace zu_gate {
namespace {

constexpr std::uint64_t kFindLifetimeS = 60;

zu::Error os_random() { return zu::Error("os random"); }

}  // namespace

zu::Expected<zu::Bytes, zu::Error> proof_for(const zu_identity::Identity& identity,
                                             std::span<const zu_cap::SignedCapability> chain,
                                             std::string_view service, std::uint64_t schema) {
  Proof proof;
  if (!zu::random_bytes(proof.nonce)) return zu::unexpected(os_random());
  proof.at_ms = zu::unix_ms();
  proof.key = identity.public_key();
  proof.chain = zu_cap::encode_chain_bytes(chain);
  // The signature covers the nonce, time, key and chain, so all four must be set before this call;
  // sig itself is not part of the signed bytes.
  const auto signature = identity.sign(signed_bytes(service, schema, proof));
  proof.sig.assign(signature.begin(), signature.end());
  return zu_wire::codec::enc(proof);
}

zu::Bytes signed_bytes(std::string_view service, std::uint64_t schema, const Proof& proof) {
  // Written field by field rather than through a Signed value, so the chain
  // bytes are not copied once more. Room for the longest varints up front.
  zu::Bytes buffer;
  // A 64-bit varint takes up to 10 bytes at 7 bits each; 16 and 32 are for the nonce and the key.
  // The sum only reserves room and does not shape the output.
  buffer.reserve(1 + zu::tags::kHelloProof.size() + 10 + service.size() + 10 + 10 + 16 + 32 + 10 + proof.chain.size());
  zu_wire::codec::Writer w(std::move(buffer));
  // The order and encoding of these writes define what is signed: changing either makes signatures
  // over the former layout fail. Service and schema are included, so a proof for one service does
  // not verify for another.
  w.text(zu::tags::kHelloProof);
  w.text(service);
  w.varint(schema);
  w.varint(proof.at_ms);
  w.raw(proof.nonce);
  w.raw(proof.key);
  w.bytes(proof.chain);
  return std::move(w).take();
}

zu::Expected<zu_cap::Chain, zu::Error> self_chain(const zu_identity::Identity& identity,
                                                  std::vector<std::string> abilities, std::uint64_t lifetime_s) {
  return self_chain_in(identity, std::move(abilities), lifetime_s, std::nullopt);
}

zu::Expected<zu_cap::Chain, zu::Error> self_chain_in(const zu_identity::Identity& identity,
                                                     std::vector<std::string> abilities, std::uint64_t lifetime_s,
                                                     std::optional<std::string> path_prefix) {
  // Whole seconds, to match lifetime_s: 1700000000999 ms becomes 1700000000, and a lifetime of 60
  // then ends at 1700000060.
  const std::uint64_t now = zu::unix_ms() / 1000;
  auto nonce = zu::random_u64();
  if (!nonce) return zu::unexpected(os_random());
  zu_cap::Caveats caveats;
  // No start bound, since no Unix time lies before 0.
  caveats.not_before = 0;
  // Saturates: a huge lifetime must not wrap into the past (and so expire).
  caveats.not_after = lifetime_s > UINT64_MAX - now ? UINT64_MAX : now + lifetime_s;
  caveats.path_prefix = std::move(path_prefix);
  const zu_cap::NodeId self = identity.public_key();
  // The identity signs a capability that names its own key, which gives a chain of one link.
  return zu_cap::Chain{zu_cap::SignedCapability::issue(identity, self, std::move(abilities), zu_cap::Resource::any(),
                                                       std::move(caveats), *nonce, std::nullopt)};
}

std::filesystem::path zu_dir() { return zu_wire::name::zu_data_dir(); }

// May create the identity under zu_dir() when there is none to load. Only the message of a failure
// is carried over into the zu::Error.
zu::Expected<zu_identity::Identity, zu::Error> node_identity() {
  auto identity = zu_identity::Identity::load_or_generate(zu_dir() / "identity");
  if (!identity) return zu::unexpected(zu::Error(identity.error().message()));
  return std::move(*identity);
}

zu::Expected<zu_cap::Chain, std::string> chain_from_hex(std::string_view token) { return zu_cap::decode_chain(token); }

std::string grant_id(zu::ByteView bytes) { return zu::hex_encode(zu::sha256(bytes)); }

std::string hex(zu::ByteView bytes) { return zu::hex_encode(bytes); }

zu::Expected<zu::Bytes, zu::Error> caller_proof(std::string_view service, std::uint64_t schema,
                                                std::uint64_t lifetime_s) {
  auto identity = node_identity();
  if (!identity) return zu::unexpected(std::move(identity.error()));
  // The chain covers every operation of one service: "api.x" asks for the ability "api.x:*".
  auto chain = self_chain(*identity, {std::string(service) + ":*"}, lifetime_s);
  if (!chain) return zu::unexpected(std::move(chain.error()));
  return proof_for(*identity, *chain, service, schema);
}

zu::Bytes find_proof() {
  using zu_wire::find::NetFind;
  return caller_proof(NetFind::NAME, NetFind::SCHEMA, kFindLifetimeS).value_or(zu::Bytes{});
}

// Registers the function rather than a proof, so nothing is read or signed here, and each call to
// find_proof makes a proof with a new nonce and time.
void enable_find() { zu_wire::find::set_mesh_token(&find_proof); }

}  // namespace zu_gate
