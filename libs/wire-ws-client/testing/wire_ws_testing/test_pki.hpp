#pragma once
// Certificates made afresh for one test run: a root, a server certificate it
// signed for "localhost" and 127.0.0.1, one it signed for another name, one
// for a DNS name that only looks like this machine's address, one for
// another address, one naming "localhost" in its subject only, and a
// self-signed one that no root vouches for. All P-256, all PEM text.

#include <string>

namespace wire_ws_testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

struct TestPki {
  std::string root_pem;  // the root to trust
  KeyPair local;         // SAN: DNS localhost, IP 127.0.0.1
  KeyPair elsewhere;     // SAN: DNS elsewhere.test
  KeyPair lookalike;     // SAN: DNS 127.0.0.1.evil (a name, not the address)
  KeyPair other_address; // SAN: IP 177.0.0.1 (not this machine's)
  KeyPair subject_only;  // SAN: IP 127.0.0.1; "localhost" only as the subject's CN
  KeyPair self_signed;   // SAN: DNS localhost, IP 127.0.0.1, but its own issuer
};

// Aborts when OpenSSL fails: a test cannot go on without its certificates.
TestPki make_test_pki();

}  // namespace wire_ws_testing
