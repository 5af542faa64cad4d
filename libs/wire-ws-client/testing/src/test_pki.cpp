/*
 * Makes a fresh set of keys and certificates in memory for TLS tests: one root, several server
 * certificates signed by it, and one that signs itself. Each differs in one respect that a
 * client's check should notice, such as the name, the kind of name entry or the issuer. make_cert
 * builds and signs, pem_of turns the results into text, and any failure that is checked aborts the
 * process.
 */
#include "wire_ws_testing/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace wire_ws_testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) die("key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates are subject and issuer, for extension values that
  // refer to them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` under
// `issuer` (itself when null).
Cert make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const char* san) {
  Cert cert(X509_new(), &X509_free);
  X509* c = cert.get();
  // The field counts from zero: 2 means version 3, the version that has extensions.
  X509_set_version(c, 2);
  // Issuer and serial together identify a certificate, so callers give each one under the root a
  // different number.
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago until 24 hours ahead; the early start leaves room for a clock that runs
  // a little behind.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // When self-signed, the issuer name is copied from this certificate's own subject, so the
  // subject has to be filled in first.
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  if (ca) {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_ext_key_usage, "serverAuth");
    // A certificate that is no CA needs a non-null san; the root passes null and never gets here.
    add_ext(c, signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) die("sign");
  return cert;
}

std::string pem_of(auto&& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || !write(bio.get())) die("PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, which is freed on return, so it is copied out here.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  return pem_of([cert](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; });
}

std::string key_pem(EVP_PKEY* key) {
  return pem_of([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
}

}  // namespace

// The root's private key ends with this function; only its certificate is handed out, so nothing
// more can be signed under it.
TestPki make_test_pki() {
  constexpr const char* kLocal = "DNS:localhost,IP:127.0.0.1";
  Key root_key = new_key();
  Cert root = make_cert(root_key.get(), "zu test root", 1, nullptr, nullptr, true, nullptr);

  TestPki out;
  out.root_pem = cert_pem(root.get());
  Key local_key = new_key();
  Cert local = make_cert(local_key.get(), "localhost", 2, root.get(), root_key.get(), false, kLocal);
  out.local = {cert_pem(local.get()), key_pem(local_key.get())};

  // A good chain, but for a name other than localhost.
  Key other_key = new_key();
  Cert other = make_cert(other_key.get(), "elsewhere.test", 3, root.get(), root_key.get(), false, "DNS:elsewhere.test");
  out.elsewhere = {cert_pem(other.get()), key_pem(other_key.get())};

  Key lookalike_key = new_key();
  Cert lookalike =
      make_cert(lookalike_key.get(), "127.0.0.1.evil", 5, root.get(), root_key.get(), false, "DNS:127.0.0.1.evil");
  out.lookalike = {cert_pem(lookalike.get()), key_pem(lookalike_key.get())};

  // What "0177.0.0.1" becomes when its first part is read as decimal 177 instead of octal 127.
  Key other_address_key = new_key();
  Cert other_address =
      make_cert(other_address_key.get(), "177.0.0.1", 6, root.get(), root_key.get(), false, "IP:177.0.0.1");
  out.other_address = {cert_pem(other_address.get()), key_pem(other_address_key.get())};

  // localhost appears only as the common name, and the one alternative name is an address. A
  // client that falls back to the common name would accept it for localhost.
  Key subject_only_key = new_key();
  Cert subject_only =
      make_cert(subject_only_key.get(), "localhost", 7, root.get(), root_key.get(), false, "IP:127.0.0.1");
  out.subject_only = {cert_pem(subject_only.get()), key_pem(subject_only_key.get())};

  // The names are right, but the chain does not lead to root_pem.
  Key self_key = new_key();
  Cert self = make_cert(self_key.get(), "localhost", 4, nullptr, nullptr, false, kLocal);
  out.self_signed = {cert_pem(self.get()), key_pem(self_key.get())};
  return out;
}

}  // namespace wire_ws_testing
