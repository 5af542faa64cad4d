#pragma once
// The vault's cryptography: the fingerprint, the owner master key, sealing
// values under a master (AES-256-GCM) and wrapping a master for one device
// (ephemeral ECDH on P-256, HKDF-SHA256, AES-256-GCM).
//
//   owner master = HKDF-SHA256(salt = owner-master salt label || namespace,
//                              ikm  = the owner's 32-byte ECDH scalar d,
//                              info = owner-master info label, 32 bytes)
//   wrap key     = HKDF-SHA256(salt = 32 zero bytes,
//                              ikm  = x-coordinate of the ECDH shared point,
//                              info = master-wrap info label, 32 bytes)
//
// SealedSecret  {"iv": b64u(12-byte nonce), "ct": b64u(ciphertext || 16-byte tag)}
// WrapBlob      {"eph": ephemeral public Jwk, "iv": ..., "ct": ...}
// No associated data; every encryption draws a fresh nonce.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_json/form.hpp"
#include "zu_json/value.hpp"
#include "zu_secrets/device.hpp"
#include "zu_secrets/secret_bytes.hpp"

namespace zu_secrets::crypto {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

using AesKey = std::span<const std::uint8_t, kKeyBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

struct SealedSecret {
  std::string iv;
  std::string ct;

  zu_json::Value to_value() const;
  friend bool operator==(const SealedSecret&, const SealedSecret&) = default;
};

constexpr auto json_form(zu_json::Tag<SealedSecret>) {
  return zu_json::record<SealedSecret>("SealedSecret", zu_json::field("iv", &SealedSecret::iv),
                                       zu_json::field("ct", &SealedSecret::ct));
}

struct WrapBlob {
  device::Jwk eph;
  std::string iv;
  std::string ct;

  zu_json::Value to_value() const;
  friend bool operator==(const WrapBlob&, const WrapBlob&) = default;
};

constexpr auto json_form(zu_json::Tag<WrapBlob>) {
  return zu_json::record<WrapBlob>("WrapBlob", zu_json::field("eph", &WrapBlob::eph),
                                   zu_json::field("iv", &WrapBlob::iv), zu_json::field("ct", &WrapBlob::ct));
}

struct AesGcmOutput {
  Nonce nonce{};
  zu::Bytes output;  // ciphertext || tag
};

// First 16 hex digits of SHA-256 (enrolment token ids; the older, unkeyed
// form of a secret's "fp").
std::string fingerprint(zu::ByteView bytes);

// Keys and names derived from a vault master by HKDF-SHA256 (no salt, the
// master as input key material, 32 bytes unless said):
//   fingerprint key  info "zu-vault/fp-key/v1"
//   keyed fp         first 16 hex digits of HMAC-SHA256(fingerprint key, value):
//                    only a holder of the master can compute or compare it
//   master id        info "zu-vault/master-id/v1", 8 bytes, as 16 hex digits:
//                    names a master without revealing it
//   member key       info "zu-vault/member-key/v1"  (proofs of membership)
//   re-key key       info "zu-vault/rekey-key/v1"   (links from one master to the next)
// A master that is not 32 bytes is refused.
zu::Expected<std::string, zu::Error> keyed_fingerprint(zu::ByteView master, zu::ByteView value);
zu::Expected<std::string, zu::Error> master_id(zu::ByteView master);
zu::Expected<SecretBytes, zu::Error> master_subkey(zu::ByteView master, std::string_view info);

// HKDF-SHA256 (RFC 5869). An empty salt stands for HashLen zero bytes.
zu::Expected<SecretBytes, zu::Error> hkdf_sha256(zu::ByteView salt, zu::ByteView ikm, zu::ByteView info,
                                                 std::size_t length);

zu::Expected<SecretBytes, zu::Error> derive_owner_master(const device::Jwk& owner_ecdh_priv, std::string_view ns);

zu::Expected<AesGcmOutput, zu::Error> aes_gcm_encrypt(AesKey key, zu::ByteView plaintext);
zu::Expected<SecretBytes, zu::Error> aes_gcm_decrypt(AesKey key, zu::ByteView nonce, zu::ByteView output);

zu::Expected<SealedSecret, zu::Error> seal_secret(zu::ByteView master, zu::ByteView plaintext);
zu::Expected<SecretBytes, zu::Error> open_secret(zu::ByteView master, const SealedSecret& sealed);

zu::Expected<WrapBlob, zu::Error> wrap_master(zu::ByteView master, const device::Jwk& recipient_ecdh_pub);
zu::Expected<SecretBytes, zu::Error> unwrap_master(const device::Jwk& own_ecdh_priv, const WrapBlob& blob);

}  // namespace zu_secrets::crypto

namespace zu_secrets {
using crypto::SealedSecret;
using crypto::WrapBlob;
}  // namespace zu_secrets
