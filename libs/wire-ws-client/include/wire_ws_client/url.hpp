#pragma once
// Websocket destinations: which URLs a wire connection may go to, and the
// parts a connection needs of them.
//
// Accepted: any "wss://" URL, and "ws://" URLs whose host is exactly
// "127.0.0.1" or "localhost" (any port and path): plain websockets reach the
// local machine only. Schemes and host names are compared exactly, letter
// case included, on the parsed host; a host followed by anything but a port,
// a path, a query or the end ("ws://localhost.example", "ws://localhost@example")
// is refused. A "wss://" URL names a remote host whatever its name looks
// like ("wss://127.0.0.1.example" is a DNS name): it is reached over TLS and
// its certificate must name it.

#include <cstdint>
#include <string>
#include <string_view>

#include "zu/expected.hpp"

namespace wire_ws_client {

struct WsUrl {
  bool tls = false;        // wss
  std::string host;        // as written; an IPv6 literal without its brackets
  std::uint16_t port = 0;  // the scheme's default (443, 80) when none is written
  std::string target;      // path and query, "/" when empty; no fragment
  bool operator==(const WsUrl&) const = default;

  // The Host header's value: host, brackets around IPv6, ":port" unless the default.
  std::string host_header() const;
};

// The parts, or why the text is no websocket URL ("not a ws:// or wss:// URL",
// "no host", "bad IPv6 address", "user information is not accepted", "bad
// port", "spaces and control characters are not accepted").
zu::Expected<WsUrl, std::string> parse_url(std::string_view url);

// Whether a connection may go to `url` (see above). A "wss://" URL is
// accepted as it is; whether it can be reached shows when connecting.
bool allowed(std::string_view url);

// The refusal text of a destination that is not allowed: "{url}: wss only".
std::string wss_only(std::string_view url);

}  // namespace wire_ws_client
