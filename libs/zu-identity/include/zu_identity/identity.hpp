#pragma once
// The node identity: one Ed25519 key pair (RFC 8032, pure, no context). The
// public key is the node id; the 32-byte seed is the whole key file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_identity {

using PublicKey = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class Identity {
 public:
  // Loads `folder`/node.key, creating the folder (0700) and, only when the
  // file does not exist, a new key (0600). Concurrent first starts agree on
  // one key. A folder or key file found open to others is closed to them
  // (0700 and 0600 at most) before the key is used.
  static zu::Expected<Identity, zu::Error> load_or_generate(const std::filesystem::path& folder);

  static Identity from_secret_bytes(std::span<const std::uint8_t, 32> seed);

  Identity(const Identity& other);
  Identity& operator=(const Identity& other);
  ~Identity();

  const PublicKey& public_key() const { return public_key_; }
  std::string node_id_hex() const;

  // Deterministic; cannot fail.
  Signature sign(zu::ByteView message) const;

 private:
  Identity() = default;

  // libsodium's secret key: the seed followed by the public key. Wiped on
  // destruction.
  std::array<std::uint8_t, 64> secret_{};
  PublicKey public_key_{};
};

// Checks an Ed25519 signature. The error's wording is ours; callers that show
// a message replace it with their own.
zu::Expected<void, zu::Error> verify(std::span<const std::uint8_t, 32> public_key, zu::ByteView message,
                                     std::span<const std::uint8_t, 64> signature);

// The file name inside the identity folder.
inline constexpr const char* kKeyFileName = "node.key";

}  // namespace zu_identity
