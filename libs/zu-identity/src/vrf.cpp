/*
 * Turns a message into a 32-byte output and a proof, under two schemes that share the same prove
 * and verify shape. Each verify rebuilds the output from the proof and returns it, or nullopt on
 * refusal, so the caller never passes in a claimed output.
 */
#include "zu_identity/vrf.hpp"

#include <sodium.h>

#include "zu/domain_tags.hpp"
#include "zu/sha.hpp"

namespace zu_identity::vrf {

std::pair<Output, zu::Bytes> Ed25519AsVrf::prove(zu::ByteView message) const {
  Signature sig = identity_.sign(message);
  return {zu::sha256(sig), zu::Bytes(sig.begin(), sig.end())};
}

std::optional<Output> Ed25519AsVrf::verify(std::span<const std::uint8_t, 32> public_key, zu::ByteView message,
                                           zu::ByteView proof) {
  if (proof.size() != 64) return std::nullopt;
  // first<64>() requires at least 64 bytes, so the length check has to come first.
  if (!zu_identity::verify(public_key, message, proof.first<64>())) return std::nullopt;
  return zu::sha256(proof);
}

PlaceholderEcvrf::PlaceholderEcvrf(std::span<const std::uint8_t, 32> secret) {
  std::copy(secret.begin(), secret.end(), secret_.begin());
}

PlaceholderEcvrf::~PlaceholderEcvrf() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, 32> PlaceholderEcvrf::public_key() const { return zu::sha256(secret_); }

std::pair<Output, zu::Bytes> PlaceholderEcvrf::prove(zu::ByteView message) const {
  // verify hashes the same three parts in this order, with the proof in the secret's place; a
  // change here must be made there too.
  Output out = zu::sha256({zu::as_bytes(zu::tags::kVrf), secret_, message});
  return {out, zu::Bytes(secret_.begin(), secret_.end())};
}

std::optional<Output> PlaceholderEcvrf::verify(std::span<const std::uint8_t, 32> public_key,
                                               zu::ByteView message, zu::ByteView proof) {
  if (proof.size() != 32) return std::nullopt;
  auto digest = zu::sha256(proof);
  if (!std::equal(digest.begin(), digest.end(), public_key.begin())) return std::nullopt;
  return zu::sha256({zu::as_bytes(zu::tags::kVrf), proof, message});
}

unsigned __int128 output_to_ticket(const Output& output) {
  unsigned __int128 ticket = 0;
  // Byte 0 ends up highest: bytes 14 and 15 holding 1 and 2, the rest zero, give 258. Bytes 16 to
  // 31 are ignored.
  for (int i = 0; i < 16; ++i) ticket = (ticket << 8) | output[i];
  return ticket;
}

}  // namespace zu_identity::vrf
