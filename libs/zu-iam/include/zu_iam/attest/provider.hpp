#pragma once
// Where the OpenID provider of the Google sign-in lives: its three
// endpoints and its issuer host name. The defaults are Google's published
// addresses. ZU_IAM_GOOGLE_BASE_URL, when set, names one https base
// ("https://host[:port]") that serves all three paths and issues tokens as
// that host: a provider run for tests on 127.0.0.1.

#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_iam::attest {

inline constexpr std::string_view kBaseUrlVariable = "ZU_IAM_GOOGLE_BASE_URL";
inline constexpr std::string_view kAuthorizationPath = "/o/oauth2/v2/auth";
inline constexpr std::string_view kTokenPath = "/token";
inline constexpr std::string_view kJwksPath = "/oauth2/v3/certs";
// Client ids of desktop applications end in "." and this domain.
inline constexpr std::string_view kDesktopClientDomain = "apps.googleusercontent.com";

struct ProviderSettings {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_endpoint;
  std::string issuer_host;  // accepted as `iss` bare or after "https://"
  bool from_variable = false;  // named by ZU_IAM_GOOGLE_BASE_URL, not Google's

  // "google-oidc:" and the issuer host: the pseudonym's provider label.
  std::string label() const;

  static ProviderSettings google();
  // google(), or the base that ZU_IAM_GOOGLE_BASE_URL names; a value that is
  // not "https://host[:port]" (a trailing "/" allowed) is refused.
  static zu::Expected<ProviderSettings, zu::Error> from_environment();
  static zu::Expected<ProviderSettings, zu::Error> from_base_url(std::string_view base);
};

}  // namespace zu_iam::attest
