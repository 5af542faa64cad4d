#pragma once
// Verifiable random functions over the node key. No command uses them yet;
// they turn a message into an output every holder of the public key can check.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>

#include "zu/bytes.hpp"
#include "zu_identity/identity.hpp"

namespace zu_identity::vrf {

using Output = std::array<std::uint8_t, 32>;

template <class V>
concept Vrf = requires(const V& v, zu::ByteView message, std::span<const std::uint8_t, 32> key) {
  { v.prove(message) } -> std::same_as<std::pair<Output, zu::Bytes>>;
  { V::verify(key, message, message) } -> std::same_as<std::optional<Output>>;
};

// Output = SHA-256 of the deterministic signature; the proof is the signature.
class Ed25519AsVrf {
 public:
  explicit Ed25519AsVrf(const Identity& identity) : identity_(identity) {}
  std::pair<Output, zu::Bytes> prove(zu::ByteView message) const;
  static std::optional<Output> verify(std::span<const std::uint8_t, 32> public_key, zu::ByteView message,
                                      zu::ByteView proof);

 private:
  const Identity& identity_;
};

// Stand-in whose proof reveals its secret; the public key is SHA-256(secret).
class PlaceholderEcvrf {
 public:
  explicit PlaceholderEcvrf(std::span<const std::uint8_t, 32> secret);
  ~PlaceholderEcvrf();
  PlaceholderEcvrf(const PlaceholderEcvrf&) = delete;
  PlaceholderEcvrf& operator=(const PlaceholderEcvrf&) = delete;

  std::array<std::uint8_t, 32> public_key() const;
  std::pair<Output, zu::Bytes> prove(zu::ByteView message) const;
  static std::optional<Output> verify(std::span<const std::uint8_t, 32> public_key, zu::ByteView message,
                                      zu::ByteView proof);

 private:
  std::array<std::uint8_t, 32> secret_;
};

static_assert(Vrf<Ed25519AsVrf>);
static_assert(Vrf<PlaceholderEcvrf>);

// The first 16 output bytes as a big-endian number.
unsigned __int128 output_to_ticket(const Output& output);

}  // namespace zu_identity::vrf
