// ECDSA signing with a caller-chosen nonce needs ECDSA_do_sign_ex, which
// OpenSSL 3.0 only offers through the EC_KEY interface (deprecated there);
// the deterministic nonces of RFC 6979 arrive with OpenSSL 3.2.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "zu_secrets/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <new>

#include "zu/random.hpp"

namespace zu_secrets::p256 {
namespace {

// The free function is a template argument, so the deleter holds no state. BIGNUM and EC_POINT get
// the clearing variants in the aliases below, which wipe the value before its memory is released.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Freer<BN_CTX, BN_CTX_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_clear_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, Freer<EC_KEY, EC_KEY_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;

// The group order n, big-endian, so that it can be compared and subtracted byte by byte.
constexpr Bytes32 kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                            0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Only memory exhaustion makes these OpenSSL calls fail.
[[noreturn]] void fault() {
  // Empties this thread's OpenSSL error queue first, so that a later call does not find stale
  // entries once the exception has been caught.
  ERR_clear_error();
  throw std::bad_alloc();
}
// Passes the pointer through so that an allocation can be checked inside the constructor call of
// its owner.
template <class P>
P* need(P* p) {
  if (p == nullptr) fault();
  return p;
}
// Success is exactly 1 here: some OpenSSL calls report failure with a negative number, which a
// plain truth test would accept.
void ok(int rc) {
  if (rc != 1) fault();
}

// Big-endian numbers of equal length compare like their bytes.
bool below_order(std::span<const std::uint8_t, 32> v) { return std::memcmp(v.data(), kOrder.data(), 32) < 0; }
// ORs all 32 bytes together before the one comparison, so the loop does not stop at a position
// that depends on a secret value.
bool is_zero(std::span<const std::uint8_t, 32> v) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : v) acc |= b;
  return acc == 0;
}
// Accepts 1 to n-1. The comparison is strict, so n itself, whose last byte is 0x51, is refused,
// while the same bytes ending in 0x50 pass.
bool in_scalar_range(std::span<const std::uint8_t, 32> v) { return !is_zero(v) && below_order(v); }

// The curve, made once: making it costs about as much as a verification's
// arithmetic. Only read after that, which OpenSSL allows from any thread.
const EC_GROUP* p256_group() {
  // The language makes this initialisation thread-safe. If need throws, the static stays
  // uninitialised and the next call tries again.
  static const EC_GROUP* const group = need(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group;
}

// For values that must stay secret: secure-heap memory where OpenSSL has one set up, and a flag
// that asks for constant-time arithmetic. The flag belongs to this BIGNUM, so results computed
// from it do not inherit it through this call.
BnPtr secret_bn(std::span<const std::uint8_t, 32> big_endian) {
  BnPtr bn(need(BN_secure_new()));
  if (BN_bin2bn(big_endian.data(), 32, bn.get()) == nullptr) fault();
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// For values that may be seen, such as r, s and the order; a null target makes BN_bin2bn allocate
// the number.
BnPtr public_bn(std::span<const std::uint8_t> big_endian) {
  BnPtr bn(need(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr)));
  return bn;
}

// An OpenSSL key from a validated point, a scalar, or both;
// null when OpenSSL refuses the values.
PkeyPtr make_pkey(const Sec1Point* pub, const SecretScalar* priv) {
  ParamBldPtr bld(need(OSSL_PARAM_BLD_new()));
  ok(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0));
  if (pub != nullptr) ok(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub->data(), pub->size()));
  // Declared outside the branch because the builder keeps just a pointer to the number until
  // OSSL_PARAM_BLD_to_param copies it; freeing d earlier would leave that pointer dangling.
  BnPtr d;
  if (priv != nullptr) {
    d = secret_bn(priv->bytes());
    ok(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()));
  }
  ParamPtr params(need(OSSL_PARAM_BLD_to_param(bld.get())));
  PkeyCtxPtr ctx(need(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)));
  ok(EVP_PKEY_fromdata_init(ctx.get()));
  EVP_PKEY* key = nullptr;
  // The key pair selection is also used for a scalar without a point, which is how ecdh builds its
  // own key.
  const int selection = priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  // Unlike the steps above, a failure here may come from the values themselves, so it is returned
  // as null for the caller to judge instead of thrown.
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(key);
}

Sec1Point point_bytes(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
  Sec1Point out{};
  // The uncompressed form is 0x04, then x and y of 32 bytes each, 65 in total. The point at
  // infinity encodes to a single byte, so the length comparison faults on it too.
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) != out.size()) {
    fault();
  }
  return out;
}

// The HMAC implementation, fetched once: a fetch per call costs more than
// the MAC of a few dozen bytes. Shared read-only between threads.
EVP_MAC* hmac_impl() {
  static EVP_MAC* const mac = need(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac;
}

// HMAC-SHA256 over the concatenation of `parts`.
using Mac = std::array<std::uint8_t, 32>;
// `out` may be the same array as `key` or one of `parts`, as in NonceStream: the key and every
// part are absorbed before EVP_MAC_final writes the result.
void hmac(const Mac& key, std::initializer_list<zu::ByteView> parts, Mac& out) {
  std::unique_ptr<EVP_MAC_CTX, Freer<EVP_MAC_CTX, EVP_MAC_CTX_free>> ctx(need(EVP_MAC_CTX_new(hmac_impl())));
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  ok(EVP_MAC_init(ctx.get(), key.data(), key.size(), params));
  for (auto p : parts) {
    if (!p.empty()) ok(EVP_MAC_update(ctx.get(), p.data(), p.size()));
  }
  std::size_t len = 0;
  ok(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()));
  if (len != out.size()) fault();
}

// The candidate nonces of RFC 6979 section 3.2 for qlen = hlen = 256.
class NonceStream {
 public:
  NonceStream(const SecretScalar& key, const Digest& digest) {
    // bits2octets(h1): the digest reduced mod n (it is below 2n).
    Bytes32 h = digest;
    // One subtraction is enough, since a 256-bit digest is below 2n. The loop runs from the last
    // byte up: if that byte is 0x00, v is 0 - 0x51 = -81, so 256 - 81 = 0xAF is stored and 1 is
    // borrowed from the next byte.
    if (!below_order(h)) {
      int borrow = 0;
      for (int i = 31; i >= 0; --i) {
        const int v = int{h[i]} - int{kOrder[i]} - borrow;
        borrow = v < 0 ? 1 : 0;
        h[i] = static_cast<std::uint8_t>(v + (borrow << 8));
      }
    }
    const std::uint8_t zero = 0x00, one = 0x01;
    v_.fill(0x01);
    k_.fill(0x00);
    // Key and digest are mixed in twice, with separator byte 0 and then 1, and v_ is recomputed
    // under each new k_. The order of these four calls fixes the nonces, so changing it changes
    // the signatures.
    hmac(k_, {v_, {&zero, 1}, key.bytes(), h}, k_);
    hmac(k_, {v_}, v_);
    hmac(k_, {v_, {&one, 1}, key.bytes(), h}, k_);
    hmac(k_, {v_}, v_);
  }
  // Whoever holds k_ and v_ can compute the nonces, and a known nonce together with its signature
  // gives away the private key.
  ~NonceStream() {
    OPENSSL_cleanse(k_.data(), k_.size());
    OPENSSL_cleanse(v_.data(), v_.size());
  }

  // The next candidate in [1, n-1].
  SecretBytes next() {
    for (;;) {
      // Before every candidate but the first, k_ and v_ are stepped on. first_ is kept between
      // calls, so both a candidate out of range and a repeated call to next lead to a new value.
      if (!first_) {
        const std::uint8_t zero = 0x00;
        hmac(k_, {v_, {&zero, 1}}, k_);
        hmac(k_, {v_}, v_);
      }
      first_ = false;
      hmac(k_, {v_}, v_);
      if (in_scalar_range(v_)) return SecretBytes(zu::ByteView(v_));
    }
  }

 private:
  Mac k_{};
  Mac v_{};
  bool first_ = true;
};

}  // namespace

const Bytes32& order() { return kOrder; }

std::optional<PublicPoint> PublicPoint::from_coordinates(std::span<const std::uint8_t, 32> x,
                                                         std::span<const std::uint8_t, 32> y) {
  PublicPoint p;
  // 0x04 marks an uncompressed point; x fills bytes 1 to 32 and y bytes 33 to 64.
  p.sec1_[0] = 0x04;
  std::memcpy(p.sec1_.data() + 1, x.data(), 32);
  std::memcpy(p.sec1_.data() + 33, y.data(), 32);
  const EC_GROUP* group = p256_group();
  BnCtxPtr ctx(need(BN_CTX_new()));
  PointPtr point(need(EC_POINT_new(group)));
  const bool on_curve = EC_POINT_oct2point(group, point.get(), p.sec1_.data(), p.sec1_.size(), ctx.get()) == 1 &&
                        EC_POINT_is_on_curve(group, point.get(), ctx.get()) == 1 &&
                        EC_POINT_is_at_infinity(group, point.get()) == 0;
  // Coordinates that are refused leave entries in the OpenSSL error queue, so it is emptied before
  // returning nullopt.
  ERR_clear_error();
  if (!on_curve) return std::nullopt;
  return p;
}

std::optional<SecretScalar> SecretScalar::from_bytes(std::span<const std::uint8_t, 32> big_endian) {
  if (!in_scalar_range(big_endian)) return std::nullopt;
  SecretScalar s;
  std::memcpy(s.bytes_.data(), big_endian.data(), 32);
  return s;
}

// Draws again instead of reducing mod n, which would favour small values. n is close to 2^256 -
// 2^224, so a draw is rejected about once in 2^32 times. A failure of the random source goes back
// to the caller.
zu::Expected<SecretScalar, zu::Error> SecretScalar::generate() {
  SecretScalar s;
  do {
    if (auto drawn = zu::random_bytes(s.bytes_); !drawn) return zu::unexpected(std::move(drawn).error());
  } while (!in_scalar_range(s.bytes_));
  return s;
}

SecretScalar::~SecretScalar() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

PublicPoint SecretScalar::public_point() const {
  const EC_GROUP* group = p256_group();
  BnCtxPtr ctx(need(BN_CTX_new()));
  BnPtr k = secret_bn(bytes_);
  PointPtr point(need(EC_POINT_new(group)));
  // The scalar is passed in the generator's position and the other point and factor are null, so
  // this computes k times the base point.
  ok(EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx.get()));
  PublicPoint p;
  p.sec1_ = point_bytes(group, point.get(), ctx.get());
  return p;
}

// Returns the raw 32-byte x coordinate of the shared point, with no key derivation applied to it.
SecretBytes ecdh(const SecretScalar& own, const PublicPoint& peer) {
  // The scalar alone: deriving needs no public half, and computing it would
  // cost a second scalar multiplication.
  PkeyPtr own_key = make_pkey(nullptr, &own);
  PkeyPtr peer_key = make_pkey(&peer.sec1(), nullptr);
  // Both values passed their range or curve checks when they were made, so a refusal is treated as
  // a fault and not as bad input.
  if (!own_key || !peer_key) fault();
  PkeyCtxPtr ctx(need(EVP_PKEY_CTX_new_from_pkey(nullptr, own_key.get(), nullptr)));
  ok(EVP_PKEY_derive_init(ctx.get()));
  ok(EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()));
  SecretBytes shared(32);
  std::size_t len = shared.size();
  ok(EVP_PKEY_derive(ctx.get(), shared.data(), &len));
  if (len != 32) fault();
  return shared;
}

zu::Expected<VerifyingKey, zu::Error> VerifyingKey::from_point(const PublicPoint& point) {
  PkeyPtr key = make_pkey(&point.sec1(), nullptr);
  if (!key) return zu::unexpected(zu::Error("invalid ECDSA public key: signature error"));
  return VerifyingKey(point, std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free));
}

// The signature is r then s, 32 big-endian bytes each. Out-of-range halves are answered with false
// at once; the rest is re-encoded as DER, the form EVP_PKEY_verify takes.
bool VerifyingKey::verify_digest(const Digest& digest, const Signature& signature) const {
  const std::span<const std::uint8_t, 32> r(signature.data(), 32);
  const std::span<const std::uint8_t, 32> s(signature.data() + 32, 32);
  if (!in_scalar_range(r) || !in_scalar_range(s)) return false;
  SigPtr sig(need(ECDSA_SIG_new()));
  BnPtr r_bn = public_bn(r), s_bn = public_bn(s);
  ok(ECDSA_SIG_set0(sig.get(), r_bn.get(), s_bn.get()));
  // ECDSA_SIG_set0 takes ownership when it succeeds. Releasing before that check would leak both
  // numbers on failure; not releasing would free them twice.
  r_bn.release();
  s_bn.release();
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) fault();
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });
  PkeyCtxPtr ctx(need(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr)));
  ok(EVP_PKEY_verify_init(ctx.get()));
  // Results other than 1, negative errors included, count as an invalid signature.
  const bool valid = EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), digest.data(), digest.size()) == 1;
  ERR_clear_error();
  return valid;
}

SecretBytes rfc6979_nonce(const SecretScalar& key, const Digest& digest) { return NonceStream(key, digest).next(); }

// Computes k^-1 and r itself and hands both to OpenSSL. The nonce depends only on key and digest,
// so signing the same digest again gives the same signature although the blind differs.
zu::Expected<Signature, zu::Error> SigningKey::sign_digest(const Digest& digest) const {
  const EC_GROUP* group = p256_group();
  BnCtxPtr ctx(need(BN_CTX_new()));
  EcKeyPtr key(need(EC_KEY_new()));
  ok(EC_KEY_set_group(key.get(), group));
  // Signing needs only the private scalar: no public key is computed.
  BnPtr d = secret_bn(scalar_.bytes());
  ok(EC_KEY_set_private_key(key.get(), d.get()));
  BnPtr n = public_bn(kOrder);

  NonceStream nonces(scalar_, digest);
  // A candidate is passed over when r or s comes out 0 (RFC 6979 section
  // 3.4); with a 256-bit order that never happens in practice.
  for (int attempt = 0; attempt < 8; ++attempt) {
    SecretBytes k_bytes = nonces.next();
    BnPtr k = secret_bn(std::span<const std::uint8_t, 32>(k_bytes.data(), 32));
    PointPtr big_r(need(EC_POINT_new(group)));
    ok(EC_POINT_mul(group, big_r.get(), k.get(), nullptr, nullptr, ctx.get()));
    BnPtr x(need(BN_new()));
    ok(EC_POINT_get_affine_coordinates(group, big_r.get(), x.get(), nullptr, ctx.get()));
    BnPtr r(need(BN_new()));
    // The x coordinate is taken modulo the field prime, which is larger than n, so it may need
    // reducing to become r.
    ok(BN_nnmod(r.get(), x.get(), n.get(), ctx.get()));
    if (BN_is_zero(r.get())) continue;
    // k^-1 through a random blind b: (k*b)^-1 * b. The inversion sees only
    // k*b, which is uniformly random, so the fast (variable-time) inversion
    // tells nothing about k.
    SecretBytes blind_bytes(32);
    do {
      if (auto drawn = zu::random_bytes(blind_bytes.span()); !drawn) return zu::unexpected(std::move(drawn).error());
    } while (!in_scalar_range(std::span<const std::uint8_t, 32>(blind_bytes.data(), 32)));
    BnPtr blind = secret_bn(std::span<const std::uint8_t, 32>(blind_bytes.data(), 32));
    BnPtr k_blind(need(BN_secure_new()));
    // The blind cancels out. With n = 7, k = 3 and b = 2: k*b = 6, its inverse is 6, and 6*2 mod 7
    // = 5, which is the inverse of 3 since 3*5 mod 7 = 1.
    ok(BN_mod_mul(k_blind.get(), k.get(), blind.get(), n.get(), ctx.get()));
    BnPtr inverse(need(BN_secure_new()));
    // n is prime and neither factor is 0 mod n, so an inverse exists.
    if (BN_mod_inverse(inverse.get(), k_blind.get(), n.get(), ctx.get()) == nullptr) fault();
    BnPtr k_inv(need(BN_secure_new()));
    ok(BN_mod_mul(k_inv.get(), inverse.get(), blind.get(), n.get(), ctx.get()));
    // Given k_inv and r, OpenSSL does not draw a nonce of its own. It returns null when s comes
    // out 0, and the loop then takes the next candidate.
    SigPtr sig(ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()), k_inv.get(), r.get(), key.get()));
    if (!sig) {
      ERR_clear_error();
      continue;
    }
    // These two pointers are borrowed from sig and must not be freed.
    const BIGNUM* sig_r = nullptr;
    const BIGNUM* sig_s = nullptr;
    ECDSA_SIG_get0(sig.get(), &sig_r, &sig_s);
    Signature out{};
    // Pads with leading zeros, so that a short r or s still fills its 32 bytes.
    if (BN_bn2binpad(sig_r, out.data(), 32) != 32 || BN_bn2binpad(sig_s, out.data() + 32, 32) != 32) fault();
    return out;
  }
  return zu::unexpected(zu::Error("signature operation failed"));
}

}  // namespace zu_secrets::p256
