#pragma once
// The environment in which `zu-iam attest google` signs in against the
// test's OpenID provider: a fake `xdg-open` first on PATH that plays the
// browser (curl follows the authorization URL and the provider's redirect
// to the loopback listener), the provider's authority as OpenSSL's trusted
// roots, the provider's base address and a client id. The script keeps the
// environment it was started with in browser.env, its descriptors in
// browser.fds.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "oidc_provider.hpp"

namespace zu_iam_testing {

inline constexpr const char* kTestClientId = "test-client.apps.example";

// Writes the script and the authority under `dir`; returns the variables to
// set (an empty value removes one).
inline std::map<std::string, std::optional<std::string>> browser_env(const std::filesystem::path& dir,
                                                                     const OidcProvider& provider) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "bin");
  const fs::path ca = dir / "provider-ca.pem";
  std::ofstream(ca) << provider.ca_pem();
  const fs::path script = dir / "bin" / "xdg-open";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "# The test's browser: follows the sign-in page and its redirect to the loopback listener.\n"
           "env >'"
        << (dir / "browser.env").string() << "'\n"
           "(ls -l /proc/$$/fd) >'"
        << (dir / "browser.fds").string() << "'\n"
           "exec curl -sS -L --max-time 30 --cacert '"
        << ca.string() << "' -o '" << (dir / "browser.out").string() << "' \"$1\" 2>>'"
        << (dir / "browser.err").string() << "'\n";
  }
  ::chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  return {{"PATH", (dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
          {"SSL_CERT_FILE", ca.string()},
          {"SSL_CERT_DIR", std::nullopt},
          {"ZU_IAM_GOOGLE_BASE_URL", provider.base_url()},
          {"ZU_IAM_GOOGLE_CLIENT_ID", std::string(kTestClientId)},
          {"ZU_IAM_GOOGLE_CLIENT_SECRET", std::nullopt}};
}

}  // namespace zu_iam_testing
