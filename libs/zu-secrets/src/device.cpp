/*
 * Handles device keys as JWKs: generates them, writes and reads them as JSON, computes the device
 * id and converts between JWK text and P-256 types. Coordinates and scalars pass through
 * jwk_coord, which insists on 32 bytes, before the p256 types check the curve or the range. The
 * private scalar lives in the JWK as an ordinary string, so Jwk's assignments, destructor and
 * public_part wipe it by hand. Code that adds another path for `d` has to do the same.
 */
#include "zu_secrets/device.hpp"

#include <cstring>

#include "zu/sha.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_secrets::device {
namespace {

constexpr std::string_view kKeyType = "EC";
constexpr std::string_view kCurve = "P-256";

// Overwrites the characters but leaves the optional engaged. It has to run before `d` is assigned
// or reset, since a string frees its old buffer without clearing it.
void wipe_scalar(std::optional<std::string>& d) {
  if (d) wipe(*d);
}

std::string b64u(std::span<const std::uint8_t, 32> bytes) { return enc::b64u_encode(zu::ByteView(bytes)); }

// At least the compact text's length: a string's byte takes at most six bytes
// escaped; names and punctuation fewer than 96, and three per key_ops entry.
std::size_t text_size_bound(const Jwk& jwk) {
  // For a private JWK with 43-character x, y and d and no key_ops this counts 2 + 5 + 129 = 136
  // bytes, so the bound is 6 * 136 + 96 = 912. A new text member in Jwk has to be added here, or
  // to_json may outgrow its reservation.
  std::size_t bytes = jwk.kty.size() + jwk.crv.size() + jwk.x.size() + jwk.y.size() + (jwk.d ? jwk.d->size() : 0);
  for (const auto& op : jwk.key_ops) bytes += op.size();
  return 6 * bytes + 3 * jwk.key_ops.size() + 96;
}

}  // namespace

Jwk& Jwk::operator=(const Jwk& other) {
  // Without this test a self-assignment would wipe the scalar it is about to copy.
  if (this != &other) {
    wipe_scalar(d);
    kty = other.kty;
    crv = other.crv;
    x = other.x;
    y = other.y;
    d.reset();
    if (other.d) d.emplace(*other.d);
    ext = other.ext;
    key_ops = other.key_ops;
  }
  return *this;
}

// The old scalar is wiped first because moving into `d` may release its buffer. `other.d` stays
// engaged after the move, and its own destructor wipes whatever is left there.
Jwk& Jwk::operator=(Jwk&& other) noexcept {
  if (this != &other) {
    wipe_scalar(d);
    kty = std::move(other.kty);
    crv = std::move(other.crv);
    x = std::move(other.x);
    y = std::move(other.y);
    d = std::move(other.d);
    ext = other.ext;
    key_ops = std::move(other.key_ops);
  }
  return *this;
}

Jwk::~Jwk() { wipe_scalar(d); }

Jwk Jwk::public_part() const {
  Jwk out = *this;
  // The copy brought the scalar along, so it is wiped before being dropped; a reset alone would
  // leave the characters in freed memory.
  wipe_scalar(out.d);
  out.d.reset();
  return out;
}

zu_json::Value Jwk::to_value() const { return zu_json::to_value(*this); }

// The two scalars are drawn independently, one for key agreement and one for signing. The id comes
// last because it is a hash over both public keys.
zu::Expected<DeviceKey, zu::Error> DeviceKey::generate() {
  auto ecdh = p256::SecretScalar::generate();
  if (!ecdh) return zu::unexpected(std::move(ecdh).error());
  auto ecdsa = p256::SecretScalar::generate();
  if (!ecdsa) return zu::unexpected(std::move(ecdsa).error());
  DeviceKey key;
  key.ecdh_priv = jwk_from_secret(*ecdh);
  key.ecdh_pub = key.ecdh_priv.public_part();
  key.ecdsa_priv = jwk_from_secret(*ecdsa);
  key.ecdsa_pub = key.ecdsa_priv.public_part();
  key.id = device_id(key.ecdh_pub, key.ecdsa_pub);
  return key;
}

std::string DeviceKey::to_json() const {
  // Room for the whole text first: a buffer outgrown after a private scalar
  // was written into it would be freed with the scalar in it.
  std::string out;
  out.reserve(text_size_bound(ecdh_priv) + text_size_bound(ecdh_pub) + text_size_bound(ecdsa_priv) +
              text_size_bound(ecdsa_pub) + 6 * id.size() + 64);
  zu_json::Writer writer(out, zu_json::Layout::Compact);
  zu_json::write(writer, *this);
  return out;
}

// Parsing does not compare the stored id with the keys; id_matches does that.
zu::Expected<DeviceKey, zu::Error> DeviceKey::from_json(std::string_view text) {
  auto key = zu_json::from_text<DeviceKey>(text, zu_json::Quoting::None);
  if (!key) return zu::unexpected(zu::Error(key.error().to_string()).context("parse DeviceKey JSON"));
  return std::move(*key);
}

DevicePublic DeviceKey::public_key() const { return DevicePublic{id, ecdh_pub, ecdsa_pub}; }

bool DeviceKey::id_matches() const { return id == device_id(ecdh_pub, ecdsa_pub); }

// Hashes the four coordinates as a compact JSON array of strings, in the order ECDH x, y, then
// ECDSA x, y, and keeps 8 bytes as 16 hex characters. The coordinates' text is hashed, not their
// decoded bytes, so any change in spelling, order or punctuation gives a different id.
std::string device_id(const Jwk& ecdh_pub, const Jwk& ecdsa_pub) {
  std::string array = "[";
  zu_json::append_quoted(array, ecdh_pub.x);
  array += ',';
  zu_json::append_quoted(array, ecdh_pub.y);
  array += ',';
  zu_json::append_quoted(array, ecdsa_pub.x);
  array += ',';
  zu_json::append_quoted(array, ecdsa_pub.y);
  array += ']';
  const auto digest = zu::sha256(zu::as_bytes(array));
  return enc::hex_encode(zu::ByteView(digest.data(), 8));
}

// Serves the private `d` as well as x and y, hence the decoder for secrets. The returned array
// does not wipe itself, so a caller that asks for `d` has to. Leading zero bytes must be present:
// a 31-byte value is refused, not padded.
zu::Expected<std::array<std::uint8_t, 32>, zu::Error> jwk_coord(std::string_view name, std::string_view text) {
  auto bytes = enc::b64u_decode_secret(text);
  if (!bytes) return zu::unexpected(std::move(bytes).error().context("decode JWK " + std::string(name)));
  if (bytes->size() != 32) {
    return zu::unexpected(
        zu::Error("JWK " + std::string(name) + " must be 32 bytes, got " + std::to_string(bytes->size())));
  }
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), bytes->data(), 32);
  return out;
}

zu::Expected<p256::PublicPoint, zu::Error> public_from_jwk(const Jwk& jwk) {
  auto x = jwk_coord("x", jwk.x);
  if (!x) return zu::unexpected(std::move(x).error());
  auto y = jwk_coord("y", jwk.y);
  if (!y) return zu::unexpected(std::move(y).error());
  auto point = p256::PublicPoint::from_coordinates(*x, *y);
  if (!point) return zu::unexpected(zu::Error("JWK x,y is not a valid P-256 point"));
  return *point;
}

zu::Expected<SecretBytes, zu::Error> secret_bytes_from_jwk(const Jwk& jwk) {
  if (!jwk.d) return zu::unexpected(zu::Error("JWK has no private scalar `d`"));
  auto d = jwk_coord("d", *jwk.d);
  if (!d) return zu::unexpected(std::move(d).error());
  SecretBytes out{zu::ByteView(*d)};
  // SecretBytes now holds its own copy, so the plain array is cleared before it goes out of scope.
  wipe(*d);
  return out;
}

// Adds the range check that secret_bytes_from_jwk leaves out: zero and values at or above the
// group order are refused.
zu::Expected<p256::SecretScalar, zu::Error> secret_from_jwk(const Jwk& jwk) {
  auto d = secret_bytes_from_jwk(jwk);
  if (!d) return zu::unexpected(std::move(d).error());
  auto scalar = p256::SecretScalar::from_bytes(std::span<const std::uint8_t, 32>(d->data(), 32));
  if (!scalar) return zu::unexpected(zu::Error("invalid P-256 scalar d: crypto error"));
  return std::move(*scalar);
}

// Only joins the coordinates behind the 0x04 prefix, without testing that they lie on the curve;
// public_from_jwk makes that test.
zu::Expected<p256::Sec1Point, zu::Error> sec1_from_jwk(const Jwk& jwk) {
  auto x = jwk_coord("x", jwk.x);
  if (!x) return zu::unexpected(std::move(x).error());
  auto y = jwk_coord("y", jwk.y);
  if (!y) return zu::unexpected(std::move(y).error());
  p256::Sec1Point out{};
  out[0] = 0x04;
  std::memcpy(out.data() + 1, x->data(), 32);
  std::memcpy(out.data() + 33, y->data(), 32);
  return out;
}

Jwk jwk_from_point(const p256::PublicPoint& point) {
  Jwk jwk;
  jwk.kty = kKeyType;
  jwk.crv = kCurve;
  jwk.x = b64u(point.x());
  jwk.y = b64u(point.y());
  jwk.ext = true;
  return jwk;
}

// The public coordinates are computed from the scalar, so x and y agree with `d`.
Jwk jwk_from_secret(const p256::SecretScalar& scalar) {
  Jwk jwk = jwk_from_point(scalar.public_point());
  jwk.d = b64u(scalar.bytes());
  return jwk;
}

zu::Expected<p256::VerifyingKey, zu::Error> verifying_key_from_jwk(const Jwk& jwk) {
  auto point = public_from_jwk(jwk);
  if (!point) return zu::unexpected(std::move(point).error());
  return p256::VerifyingKey::from_point(*point);
}

// Only `d` is read; the JWK's x and y play no part in signing.
zu::Expected<p256::SigningKey, zu::Error> signing_key_from_jwk(const Jwk& jwk) {
  auto scalar = secret_from_jwk(jwk);
  if (!scalar) return zu::unexpected(std::move(scalar).error());
  return p256::SigningKey(std::move(*scalar));
}

}  // namespace zu_secrets::device
