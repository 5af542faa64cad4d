/*
 * Seals and opens vault secrets with AES-256-GCM, derives keys with HKDF-SHA256, and wraps the
 * master key for a recipient's P-256 key. Sealing draws a fresh nonce and yields ciphertext
 * followed by the tag, both carried as base64url text; open_encoded reverses this for secrets and
 * wraps alike. Wrapping runs ECDH with a one-time key, turns the result into a key-encryption key
 * in wrap_key and seals the master under that; unwrapping reaches the same key from the other
 * side. Each derivation passes an info string, so keys made from one master for different uses
 * stay apart.
 */
#include "zu_secrets/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <climits>
#include <memory>
#include <optional>

#include "aead.hpp"
#include "zu/domain_tags.hpp"
#include "zu/random.hpp"
#include "zu/sha.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/auth.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_secrets::crypto {
namespace {

// Makes an OpenSSL free function part of the deleter's type, so the smart pointer stores no
// function pointer and each early return releases its context.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Freer<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// OpenSSL keeps a queue of errors per thread. Clearing it keeps this failure from being taken for
// one of a later, unrelated OpenSSL call on the same thread.
zu::Error encrypt_failed() {
  ERR_clear_error();
  return zu::Error("AES-GCM encrypt failed");
}

// Input too short for a tag, oversized input and a tag mismatch all give this one message, so a
// caller cannot tell them apart.
zu::Error authentication_failed() {
  ERR_clear_error();
  return zu::Error("AES-GCM authentication failed");
}

zu::Error nonce_length(std::size_t size) {
  return zu::Error("AES-GCM nonce must be 12 bytes, got " + std::to_string(size));
}

zu::Error master_length(std::size_t size) {
  return zu::Error("master key must be 32 bytes, got " + std::to_string(size));
}

// The key-encryption key of one wrap: HKDF over the ECDH x-coordinate.
zu::Expected<SecretBytes, zu::Error> wrap_key(const p256::SecretScalar& own, const p256::PublicPoint& peer) {
  // The raw shared coordinate is used only as HKDF input and is wiped when this function returns.
  SecretBytes shared = p256::ecdh(own, peer);
  const std::array<std::uint8_t, 32> no_salt{};
  auto kek = hkdf_sha256(no_salt, shared, zu::as_bytes(zu::tags::kMasterWrapInfo), kKeyBytes);
  if (!kek) return zu::unexpected(zu::Error("HKDF expand failed (invalid length)"));
  return std::move(*kek);
}

// Takes kKeyBytes bytes from the buffer without looking at its size. The keys passed here come
// from wrap_key, which asks HKDF for exactly that many.
AesKey key_of(const SecretBytes& bytes) { return AesKey(bytes.data(), kKeyBytes); }

// AES-256-GCM decryption of `text_len` bytes at `in` into `out`, which may be
// `in` itself (OpenSSL allows exact overlap), checked against `tag`. On false
// `out` holds unauthenticated bytes the caller must drop.
bool gcm_decrypt(AesKey key, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t text_len,
                 std::uint8_t* out, std::uint8_t* tag) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  int tail = 0;
  // The expected tag has to be set before the final call, since that is where OpenSSL compares it.
  // An empty text skips the update, and the final call then checks the tag alone. The casts to int
  // rely on the callers having bounded the size by INT_MAX.
  return EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
         (text_len == 0 || (EVP_DecryptUpdate(ctx.get(), out, &len, in, static_cast<int>(text_len)) == 1 &&
                            static_cast<std::size_t>(len) == text_len)) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + text_len, &tail) == 1;
}

// The error contexts of one kind of sealed text.
struct OpenSteps {
  const char* decode_iv;
  const char* decode_ct;
  const char* decrypt;
};

// Opens base64url nonce and ciphertext || tag texts under `key`. The
// ciphertext is decoded straight into the buffer that is returned, decrypted
// in place and cut before its tag: one allocation, no copy of the value.
zu::Expected<SecretBytes, zu::Error> open_encoded(AesKey key, std::string_view iv_text, std::string_view ct_text,
                                                  const OpenSteps& steps) {
  Nonce nonce{};
  std::optional<std::size_t> odd_nonce;  // a nonce of another length, refused once both texts decode
  // Measuring the text first lets a nonce of the right length be decoded straight into the fixed
  // array. Any other length is still decoded, so a malformed text is reported as a decoding error
  // rather than as a wrong length.
  if (enc::b64u_decoded_size(iv_text) == kNonceBytes) {
    if (auto iv = enc::b64u_decode_into(iv_text, nonce); !iv) {
      return zu::unexpected(std::move(iv).error().context(steps.decode_iv));
    }
  } else {
    auto iv = enc::b64u_decode(iv_text);
    if (!iv) return zu::unexpected(std::move(iv).error().context(steps.decode_iv));
    odd_nonce = iv->size();
  }
  // Sized for ciphertext and tag together, because a SecretBytes can shrink later but not grow.
  SecretBytes buffer(enc::b64u_decoded_size(ct_text));
  if (auto ct = enc::b64u_decode_into(ct_text, buffer.span()); !ct) {
    return zu::unexpected(std::move(ct).error().context(steps.decode_ct));
  }
  if (odd_nonce) return zu::unexpected(nonce_length(*odd_nonce).context(steps.decrypt));
  // Below 16 bytes the subtraction that follows would wrap around to a huge length; above INT_MAX
  // the length would not fit OpenSSL's int. Exactly 16 bytes is valid and opens to an empty value.
  if (buffer.size() < kTagBytes || buffer.size() > static_cast<std::size_t>(INT_MAX)) {
    return zu::unexpected(authentication_failed().context(steps.decrypt));
  }
  const std::size_t text_len = buffer.size() - kTagBytes;
  // On failure the buffer holds unauthenticated plaintext; it is wiped as it goes out of scope and
  // only the error leaves.
  if (!gcm_decrypt(key, nonce.data(), buffer.data(), text_len, buffer.data(), buffer.data() + text_len)) {
    return zu::unexpected(authentication_failed().context(steps.decrypt));
  }
  buffer.truncate(text_len);
  return buffer;
}

}  // namespace

namespace detail {

// Returns the ciphertext with the 16-byte tag appended, so 5 bytes of plaintext give 21. The size
// limit leaves room for the tag, which keeps the whole output within the INT_MAX that decryption
// accepts. A nonce must not serve twice under one key: GCM would then reveal the XOR of the two
// plaintexts and allow tags to be forged.
zu::Expected<zu::Bytes, zu::Error> aes_gcm_encrypt_with_nonce(AesKey key, const Nonce& nonce, zu::ByteView plaintext) {
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagBytes) return zu::unexpected(encrypt_failed());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return zu::unexpected(encrypt_failed());
  zu::Bytes out(plaintext.size() + kTagBytes);
  int len = 0;
  // 12 bytes is GCM's default nonce length: one initialisation does.
  static_assert(kNonceBytes == 12);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return zu::unexpected(encrypt_failed());
  }
  // With empty plaintext there is nothing to update, and the output consists of the tag alone.
  if (!plaintext.empty() &&
      (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
       static_cast<std::size_t>(len) != plaintext.size())) {
    return zu::unexpected(encrypt_failed());
  }
  int tail = 0;
  // GCM is a stream mode, so finishing must add no bytes. The test of `tail` guards that, because
  // the tag is written to the same position next.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + plaintext.size()) != 1) {
    return zu::unexpected(encrypt_failed());
  }
  return out;
}

}  // namespace detail

zu_json::Value SealedSecret::to_value() const { return zu_json::to_value(*this); }
zu_json::Value WrapBlob::to_value() const { return zu_json::to_value(*this); }

// The first 8 bytes of the SHA-256 digest, as 16 hex characters. No key is involved, so equal
// bytes have the same fingerprint under whatever master; keyed_fingerprint is the variant that
// depends on one.
std::string fingerprint(zu::ByteView bytes) {
  const auto digest = zu::sha256(bytes);
  return enc::hex_encode(zu::ByteView(digest.data(), 8));
}

// One master yields a separate key for each `info`, so uses that must not share a key need
// different strings. The length is checked here because hkdf_sha256 takes input of any size but
// zero.
zu::Expected<SecretBytes, zu::Error> master_subkey(zu::ByteView master, std::string_view info) {
  if (master.size() != kKeyBytes) return zu::unexpected(master_length(master.size()));
  auto key = hkdf_sha256({}, master, zu::as_bytes(info), kKeyBytes);
  if (!key) return zu::unexpected(zu::Error("HKDF expand failed (master subkey)"));
  return std::move(*key);
}

// Keeps 16 of the MAC's 64 hex characters, that is its first 8 bytes. The MAC key is a subkey made
// for this purpose, so the master itself is not used as an HMAC key.
zu::Expected<std::string, zu::Error> keyed_fingerprint(zu::ByteView master, zu::ByteView value) {
  auto key = master_subkey(master, zu::tags::kVaultFingerprintKey);
  if (!key) return zu::unexpected(std::move(key).error());
  return auth::hmac_hex(*key, value).substr(0, 16);
}

// Eight derived bytes as 16 hex characters, stable for a given master. HKDF output of a shorter
// length is a prefix of the longer one for the same inputs, so this tag must not also be used to
// derive a key: the id would show that key's first bytes.
zu::Expected<std::string, zu::Error> master_id(zu::ByteView master) {
  if (master.size() != kKeyBytes) return zu::unexpected(master_length(master.size()));
  auto id = hkdf_sha256({}, master, zu::as_bytes(zu::tags::kVaultMasterId), 8);
  if (!id) return zu::unexpected(zu::Error("HKDF expand failed (master id)"));
  return enc::hex_encode(id->view());
}

// Extract and expand in one call. Empty key material and a length of 0 are refused up front;
// HKDF-SHA256 can give at most 255 * 32 = 8160 bytes, and the derivation fails beyond that.
zu::Expected<SecretBytes, zu::Error> hkdf_sha256(zu::ByteView salt, zu::ByteView ikm, zu::ByteView info,
                                                 std::size_t length) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx || ikm.empty() || length == 0) {
    ERR_clear_error();
    return zu::unexpected(zu::Error("HKDF failed"));
  }
  // A mutable array, because the parameter constructor takes a plain char pointer; the length 0
  // passed with it tells OpenSSL to measure the string.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. Another parameter needs a larger array.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  // Without a salt OpenSSL keys the extract step with the empty string, which
  // HMAC pads to the same block as HashLen zero bytes.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  *p = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    ERR_clear_error();
    return zu::unexpected(zu::Error("HKDF failed"));
  }
  return out;
}

// Nothing random goes in, so the same owner key and `ns` lead to the same master again. The scalar
// serves purely as key material: its 32 bytes go into HKDF without a curve operation.
zu::Expected<SecretBytes, zu::Error> derive_owner_master(const device::Jwk& owner_ecdh_priv, std::string_view ns) {
  auto d = device::secret_bytes_from_jwk(owner_ecdh_priv);
  if (!d) return zu::unexpected(std::move(d).error().context("owner ECDH private scalar"));
  zu::Bytes salt(zu::tags::kOwnerMasterSalt.begin(), zu::tags::kOwnerMasterSalt.end());
  // The fixed tag comes first and `ns` fills the rest, so different `ns` values give different
  // salts without a separator. Changing either part changes the derived master.
  salt.insert(salt.end(), ns.begin(), ns.end());
  auto master = hkdf_sha256(salt, *d, zu::as_bytes(zu::tags::kOwnerMasterInfo), kKeyBytes);
  if (!master) return zu::unexpected(zu::Error("HKDF expand failed (owner master)"));
  return std::move(*master);
}

// The nonce is drawn anew on each call and handed back with the output, since decryption needs it.
// If the random source fails, nothing is encrypted.
zu::Expected<AesGcmOutput, zu::Error> aes_gcm_encrypt(AesKey key, zu::ByteView plaintext) {
  AesGcmOutput out;
  if (auto drawn = zu::random_bytes(out.nonce); !drawn) {
    return zu::unexpected(std::move(drawn).error().context("AES-GCM encrypt failed"));
  }
  auto sealed = detail::aes_gcm_encrypt_with_nonce(key, out.nonce, plaintext);
  if (!sealed) return zu::unexpected(std::move(sealed).error());
  out.output = std::move(*sealed);
  return out;
}

// The counterpart of aes_gcm_encrypt for raw bytes. Its input is read-only, so unlike open_encoded
// it decrypts into a buffer of its own, which is wiped if the tag does not match.
zu::Expected<SecretBytes, zu::Error> aes_gcm_decrypt(AesKey key, zu::ByteView nonce, zu::ByteView output) {
  if (nonce.size() != kNonceBytes) return zu::unexpected(nonce_length(nonce.size()));
  if (output.size() < kTagBytes || output.size() > static_cast<std::size_t>(INT_MAX)) {
    return zu::unexpected(authentication_failed());
  }
  const std::size_t text_len = output.size() - kTagBytes;
  SecretBytes plain(text_len);
  // OpenSSL only reads the expected tag, but its interface takes a mutable buffer.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(output.end() - kTagBytes, output.end(), tag.begin());
  if (!gcm_decrypt(key, nonce.data(), output.data(), text_len, plain.data(), tag.data())) {
    return zu::unexpected(authentication_failed());
  }
  return plain;
}

// For a 5-byte value `iv` holds 16 characters (12 bytes) and `ct` holds 28 (5 bytes of ciphertext
// and 16 of tag).
zu::Expected<SealedSecret, zu::Error> seal_secret(zu::ByteView master, zu::ByteView plaintext) {
  if (master.size() != kKeyBytes) return zu::unexpected(master_length(master.size()));
  auto sealed = aes_gcm_encrypt(AesKey(master.data(), kKeyBytes), plaintext);
  if (!sealed) return zu::unexpected(std::move(sealed).error());
  return SealedSecret{enc::b64u_encode(sealed->nonce), enc::b64u_encode(sealed->output)};
}

zu::Expected<SecretBytes, zu::Error> open_secret(zu::ByteView master, const SealedSecret& sealed) {
  // Must come before the AesKey is built, which takes 32 bytes from the pointer whatever the
  // view's real length.
  if (master.size() != kKeyBytes) return zu::unexpected(master_length(master.size()));
  return open_encoded(AesKey(master.data(), kKeyBytes), sealed.iv, sealed.ct,
                      {"decode secret iv", "decode secret ct", "decrypt secret (AES-GCM)"});
}

// A new one-time key pair per call gives each wrap its own key-encryption key, even for the same
// master and recipient. Only the public half goes into the blob; the private half is wiped on
// return, so opening the blob takes the recipient's private key.
zu::Expected<WrapBlob, zu::Error> wrap_master(zu::ByteView master, const device::Jwk& recipient_ecdh_pub) {
  auto eph = p256::SecretScalar::generate();
  if (!eph) return zu::unexpected(std::move(eph).error().context("generate ephemeral ECDH key"));
  auto recipient = device::public_from_jwk(recipient_ecdh_pub);
  if (!recipient) return zu::unexpected(std::move(recipient).error().context("recipient ECDH public"));
  auto kek = wrap_key(*eph, *recipient);
  if (!kek) return zu::unexpected(std::move(kek).error());
  auto sealed = aes_gcm_encrypt(key_of(*kek), master);
  if (!sealed) return zu::unexpected(std::move(sealed).error());
  return WrapBlob{device::jwk_from_point(eph->public_point()), enc::b64u_encode(sealed->nonce),
                  enc::b64u_encode(sealed->output)};
}

zu::Expected<SecretBytes, zu::Error> unwrap_master(const device::Jwk& own_ecdh_priv, const WrapBlob& blob) {
  auto own = device::secret_from_jwk(own_ecdh_priv);
  if (!own) return zu::unexpected(std::move(own).error().context("load our ECDH private"));
  auto theirs = device::public_from_jwk(blob.eph);
  if (!theirs) return zu::unexpected(std::move(theirs).error().context("load their ECDH public"));
  // Own scalar times the one-time public point is the same curve point the wrapping side computed,
  // so both arrive at the same key. With a different private key or an exchanged `eph` the derived
  // key differs, and the tag check in open_encoded fails.
  auto kek = wrap_key(*own, *theirs);
  if (!kek) return zu::unexpected(std::move(kek).error());
  return open_encoded(key_of(*kek), blob.iv, blob.ct, {"decode wrap iv", "decode wrap ct", "unwrap master (AES-GCM)"});
}

}  // namespace zu_secrets::crypto
