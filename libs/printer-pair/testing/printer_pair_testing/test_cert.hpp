#pragma once
// A self-signed P-256 certificate made for one test, as PEM files (for the
// broker and the scripted peer) and its expected pin.

#include <filesystem>
#include <string>

#include "zu/bytes.hpp"

namespace printer_pair_testing {

struct TestCert {
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
  zu::Bytes der;
  std::string fingerprint;  // SHA-256 of `der`, lower-case hex
};

// Writes `{stem}.crt` and `{stem}.key` into `dir`; aborts when OpenSSL fails.
TestCert make_test_cert(const std::filesystem::path& dir, const std::string& stem = "printer",
                        const std::string& common_name = "printer");

}  // namespace printer_pair_testing
