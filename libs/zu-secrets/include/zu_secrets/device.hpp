#pragma once
// This device's vault key: an ECDH and an ECDSA key pair on P-256, held as
// JSON Web Keys (RFC 7517/7518, elliptic-curve form), and the device id that
// names the pair.
//
// Jwk, written members in this order (read in any order, others ignored):
//   kty, crv, x, y       texts; x and y base64url of 32 big-endian bytes
//   d                    private keys only: base64url of the 32-byte scalar
//   ext                  when present
//   key_ops              when not empty
//
// The key file secrets-device.json is the compact DeviceKey object
//   {"ecdhPriv":{...},"ecdhPub":{...},"ecdsaPriv":{...},"ecdsaPub":{...},"id":"<16 hex>"}
// with no white space and no final line break.
//
// Device id: the first 16 hex digits of SHA-256 over the compact JSON array
// [ecdhPub.x, ecdhPub.y, ecdsaPub.x, ecdsaPub.y] of the coordinate texts as
// they stand.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_json/form.hpp"
#include "zu_json/value.hpp"
#include "zu_secrets/p256.hpp"
#include "zu_secrets/secret_bytes.hpp"

namespace zu_secrets::device {

struct Jwk {
  std::string kty;
  std::string crv;
  std::string x;
  std::string y;
  std::optional<std::string> d;  // the private scalar; wiped with the record
  std::optional<bool> ext;
  std::vector<std::string> key_ops;

  Jwk() = default;
  Jwk(const Jwk&) = default;
  Jwk(Jwk&&) noexcept = default;
  Jwk& operator=(const Jwk& other);
  Jwk& operator=(Jwk&& other) noexcept;
  ~Jwk();

  // The same key without `d`.
  Jwk public_part() const;
  zu_json::Value to_value() const;

  friend bool operator==(const Jwk&, const Jwk&) = default;
};

// d and ext default to none, so that the array form may leave them off too.
constexpr auto json_form(zu_json::Tag<Jwk>) {
  return zu_json::record<Jwk>("Jwk", zu_json::field("kty", &Jwk::kty), zu_json::field("crv", &Jwk::crv),
                              zu_json::field("x", &Jwk::x), zu_json::field("y", &Jwk::y),
                              zu_json::field("d", &Jwk::d).with_default().omit_if_absent(),
                              zu_json::field("ext", &Jwk::ext).with_default().omit_if_absent(),
                              zu_json::field("key_ops", &Jwk::key_ops).with_default().omit_if_empty());
}

struct DevicePublic {
  std::string id;
  Jwk ecdh_pub;
  Jwk ecdsa_pub;

  friend bool operator==(const DevicePublic&, const DevicePublic&) = default;
};

constexpr auto json_form(zu_json::Tag<DevicePublic>) {
  using P = DevicePublic;
  return zu_json::record<P>("DevicePublic", zu_json::field("id", &P::id), zu_json::field("ecdhPub", &P::ecdh_pub),
                            zu_json::field("ecdsaPub", &P::ecdsa_pub));
}

struct DeviceKey {
  Jwk ecdh_priv;
  Jwk ecdh_pub;
  Jwk ecdsa_priv;
  Jwk ecdsa_pub;
  std::string id;

  // Two fresh key pairs and their id. Fails only when the random source does.
  static zu::Expected<DeviceKey, zu::Error> generate();

  // The key file text; cannot fail. The caller wipes it after writing.
  std::string to_json() const;
  // "parse DeviceKey JSON" over the reader's message.
  static zu::Expected<DeviceKey, zu::Error> from_json(std::string_view text);

  DevicePublic public_key() const;
  // Whether `id` is the id of ecdhPub and ecdsaPub.
  bool id_matches() const;

  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

constexpr auto json_form(zu_json::Tag<DeviceKey>) {
  using K = DeviceKey;
  return zu_json::record<K>("DeviceKey", zu_json::field("ecdhPriv", &K::ecdh_priv),
                            zu_json::field("ecdhPub", &K::ecdh_pub), zu_json::field("ecdsaPriv", &K::ecdsa_priv),
                            zu_json::field("ecdsaPub", &K::ecdsa_pub), zu_json::field("id", &K::id));
}

std::string device_id(const Jwk& ecdh_pub, const Jwk& ecdsa_pub);

// One coordinate or scalar: "decode JWK {name}" over the base64url error,
// "JWK {name} must be 32 bytes, got {n}".
zu::Expected<std::array<std::uint8_t, 32>, zu::Error> jwk_coord(std::string_view name, std::string_view text);

// "JWK x,y is not a valid P-256 point"; kty, crv, ext and key_ops are not examined.
zu::Expected<p256::PublicPoint, zu::Error> public_from_jwk(const Jwk& jwk);
// "JWK has no private scalar `d`", "invalid P-256 scalar d: crypto error".
zu::Expected<p256::SecretScalar, zu::Error> secret_from_jwk(const Jwk& jwk);
// The 32 bytes of `d`, not tested as a scalar.
zu::Expected<SecretBytes, zu::Error> secret_bytes_from_jwk(const Jwk& jwk);
// 04 || x || y, no curve test.
zu::Expected<p256::Sec1Point, zu::Error> sec1_from_jwk(const Jwk& jwk);

Jwk jwk_from_point(const p256::PublicPoint& point);
Jwk jwk_from_secret(const p256::SecretScalar& scalar);

zu::Expected<p256::VerifyingKey, zu::Error> verifying_key_from_jwk(const Jwk& jwk);
zu::Expected<p256::SigningKey, zu::Error> signing_key_from_jwk(const Jwk& jwk);

}  // namespace zu_secrets::device

namespace zu_secrets {
using device::DeviceKey;
using device::DevicePublic;
using device::Jwk;
}  // namespace zu_secrets
