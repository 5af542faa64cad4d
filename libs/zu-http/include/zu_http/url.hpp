#pragma once
// The http and https addresses the clients of this tree call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu/expected.hpp"

namespace zu_http {

struct Url {
  bool secure = false;  // https
  std::string host;     // an IPv6 literal without its brackets
  std::uint16_t port = 0;  // as written, else 80 or 443
  std::string target;   // path and query, "/" at least; the fragment dropped

  // The Host header: the host (an IPv6 literal in brackets), with ":port"
  // when the port is not the scheme's own.
  std::string authority() const;
};

// True for "https://", false for "http://" (in any letter case), none for
// any other beginning.
std::optional<bool> scheme_is_secure(std::string_view text);

// "http://" or "https://" in any letter case, then host[:port] and the
// rest. Refused with a short reason: another scheme, credentials before the
// host, an empty host, brackets around anything but an IPv6 address, an
// IPv6 address without them, a port outside 1-65535 (or ":" with none), a
// space or control character anywhere (the target goes into the request
// line as is).
zu::Expected<Url, std::string> parse_url(std::string_view text);

// `text` for messages: credentials before the host (refused above, yet the
// address is named in the refusal) are shown as "***".
std::string without_credentials(std::string_view text);

}  // namespace zu_http
