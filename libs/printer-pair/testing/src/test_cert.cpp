/*
 * Builds a self-signed P-256 certificate for tests, writes it and its private key as PEM files
 * under the given directory, and returns both paths with the DER bytes and their hex SHA-256
 * fingerprint. A failed key generation, signature or file write aborts the process, so the caller
 * has no error to handle.
 */
#include "printer_pair_testing/test_cert.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "zu/hex.hpp"
#include "zu/sha.hpp"

namespace printer_pair_testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificate: %s failed\n", what);
  std::abort();
}

void write_pem(const std::filesystem::path& path, auto&& writer) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || !writer(f)) die(path.c_str());
  std::fclose(f);
}

}  // namespace

TestCert make_test_cert(const std::filesystem::path& dir, const std::string& stem, const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("key");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour back keeps the certificate valid when clocks differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Issuer equals subject, which makes it self-signed. Names, dates and key must be set before
  // signing, since the signature covers them.
  X509_set_issuer_name(cert, name);
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("sign");

  TestCert out;
  out.cert_pem = dir / (stem + ".crt");
  out.key_pem = dir / (stem + ".key");
  write_pem(out.cert_pem, [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
  write_pem(out.key_pem,
            [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  int n = i2d_X509(cert, nullptr);
  out.der.resize(static_cast<std::size_t>(n));
  // i2d_X509 moves the pointer past what it writes, so it gets a copy. The call with nullptr above
  // measured the length.
  unsigned char* p = out.der.data();
  i2d_X509(cert, &p);
  out.fingerprint = zu::hex_encode(zu::sha256(out.der));
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace printer_pair_testing
