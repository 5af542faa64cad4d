#pragma once
// The few URL forms the sign-in needs: application/x-www-form-urlencoded
// pairs, https endpoints, and the request target of a loopback redirect.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/expected.hpp"
#include "zu_http/url.hpp"

namespace zu_iam::attest {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Pairs joined by "&": a space as "+", every byte other than A-Z, a-z, 0-9,
// "*", "-", "." and "_" as "%XX" (upper-case hex).
std::string form_urlencode(const FormPairs& pairs);

// Pairs split at "&" and "=", "+" as a space, percent escapes decoded (a
// malformed escape stays as written), invalid UTF-8 replaced by U+FFFD.
// Empty pieces are skipped.
FormPairs parse_form(std::string_view query);

// An https address: host (brackets removed from an IPv6 literal), port (443
// when not given) and the request target (path and query, "/" at least);
// authority() is host, or host:port when the port is not 443.
using HttpsUrl = zu_http::Url;

// Only https (in any letter case), and what the HTTP client takes. The error
// is a short reason ("only https:// addresses are accepted").
zu::Expected<HttpsUrl, std::string> parse_https_url(std::string_view url);

// The endpoint with the pairs appended after "?" (or after "&" when it has a
// query of its own). Fails like parse_https_url.
zu::Expected<std::string, std::string> with_query(std::string_view endpoint, const FormPairs& pairs);

// The bytes as UTF-8 text, each maximal ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A loopback request target split into its path and query; none when it is
// not an origin-form target ("/path?query").
struct RequestTarget {
  std::string path;
  std::string query;
};
std::optional<RequestTarget> parse_request_target(std::string_view target);

}  // namespace zu_iam::attest
