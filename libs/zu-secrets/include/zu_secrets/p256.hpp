#pragma once
// The P-256 group as the vault uses it: points, private scalars, ECDH (SEC 1:
// the x-coordinate of the shared point) and ECDSA with SHA-256 digests and
// deterministic nonces (RFC 6979, HMAC-SHA256). OpenSSL does the group
// arithmetic; no OpenSSL header leaks from here.
//
// Failures inside OpenSSL that only memory exhaustion can cause are thrown as
// std::bad_alloc where an operation has no error to return.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_secrets/secret_bytes.hpp"

struct evp_pkey_st;

namespace zu_secrets::p256 {

using Bytes32 = std::array<std::uint8_t, 32>;
using Sec1Point = std::array<std::uint8_t, 65>;  // 04 || x || y
using Digest = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;  // r || s, big-endian

// The group order n, big-endian.
const Bytes32& order();

// A point of the curve (never the identity).
class PublicPoint {
 public:
  // nullopt when (x, y) is not on P-256 (coordinates at or above p included).
  static std::optional<PublicPoint> from_coordinates(std::span<const std::uint8_t, 32> x,
                                                     std::span<const std::uint8_t, 32> y);

  const Sec1Point& sec1() const { return sec1_; }
  std::span<const std::uint8_t, 32> x() const { return std::span<const std::uint8_t, 32>(sec1_.data() + 1, 32); }
  std::span<const std::uint8_t, 32> y() const { return std::span<const std::uint8_t, 32>(sec1_.data() + 33, 32); }

  friend bool operator==(const PublicPoint&, const PublicPoint&) = default;

 private:
  friend class SecretScalar;
  PublicPoint() = default;
  Sec1Point sec1_{};
};

// A private scalar in [1, n-1], big-endian; wiped on destruction.
class SecretScalar {
 public:
  // nullopt for 0 and for values at or above n.
  static std::optional<SecretScalar> from_bytes(std::span<const std::uint8_t, 32> big_endian);
  // 32 random bytes, drawn again until they are in range.
  static zu::Expected<SecretScalar, zu::Error> generate();

  SecretScalar(const SecretScalar& other) = default;
  SecretScalar& operator=(const SecretScalar& other) = default;
  ~SecretScalar();

  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }
  // scalar × G.
  PublicPoint public_point() const;

 private:
  SecretScalar() = default;
  Bytes32 bytes_{};
};

// The 32-byte x-coordinate of own × peer.
SecretBytes ecdh(const SecretScalar& own, const PublicPoint& peer);

class VerifyingKey {
 public:
  // Fails only when OpenSSL cannot take the point as a key.
  static zu::Expected<VerifyingKey, zu::Error> from_point(const PublicPoint& point);

  // false for r or s outside [1, n-1] and for every signature that does not
  // verify; s above n/2 is accepted.
  bool verify_digest(const Digest& digest, const Signature& signature) const;

  const PublicPoint& point() const { return point_; }

 private:
  VerifyingKey(PublicPoint point, std::shared_ptr<evp_pkey_st> key) : point_(point), key_(std::move(key)) {}
  PublicPoint point_;
  std::shared_ptr<evp_pkey_st> key_;
};

class SigningKey {
 public:
  explicit SigningKey(SecretScalar scalar) : scalar_(std::move(scalar)) {}

  // Deterministic: one key and one digest always give the same (r, s); s is
  // left as it comes (no low-s normalisation).
  zu::Expected<Signature, zu::Error> sign_digest(const Digest& digest) const;

  const SecretScalar& scalar() const { return scalar_; }

 private:
  SecretScalar scalar_;
};

// The RFC 6979 nonce for (key, digest) with HMAC-SHA256: the first candidate
// in [1, n-1]. Exposed for known-answer tests.
SecretBytes rfc6979_nonce(const SecretScalar& key, const Digest& digest);

}  // namespace zu_secrets::p256
