/*
 * Builds the set of endpoints and the issuer host that a sign-in uses, either Google's own or
 * those of one https host named by an environment variable. Both ways append the same path
 * constants.
 */
#include "zu_iam/attest/provider.hpp"

#include "zu/env.hpp"
#include "zu_iam/attest/url.hpp"

namespace zu_iam::attest {

std::string ProviderSettings::label() const { return "google-oidc:" + issuer_host; }

ProviderSettings ProviderSettings::google() {
  return ProviderSettings{"https://accounts.google.com" + std::string(kAuthorizationPath),
                          "https://oauth2.googleapis.com" + std::string(kTokenPath),
                          "https://www.googleapis.com" + std::string(kJwksPath), "accounts.google.com", false};
}

zu::Expected<ProviderSettings, zu::Error> ProviderSettings::from_base_url(std::string_view base) {
  const std::string variable(kBaseUrlVariable);
  auto parsed = parse_https_url(base);
  if (!parsed) return zu::unexpected(zu::Error(parsed.error()).context(variable + " is not usable"));
  if (parsed->target != "/") {
    return zu::unexpected(
        zu::Error(variable + " must be https://host[:port] without a path or query, not " + std::string(base)));
  }
  // Rebuilt from the parsed authority, not from the given text, so a trailing slash in the
  // variable does not end up doubled before the paths.
  const std::string root = "https://" + parsed->authority();
  return ProviderSettings{root + std::string(kAuthorizationPath), root + std::string(kTokenPath),
                          root + std::string(kJwksPath), parsed->authority(), false};
}

// Unset and empty both mean Google. A value that does not parse is returned as an error, with no
// fall back to Google.
zu::Expected<ProviderSettings, zu::Error> ProviderSettings::from_environment() {
  auto base = zu::env_var(std::string(kBaseUrlVariable).c_str());
  if (!base || base->empty()) return google();
  auto named = from_base_url(*base);
  if (named) named->from_variable = true;
  return named;
}

}  // namespace zu_iam::attest
