// Websocket destinations: whatever the text, a plain websocket is allowed only
// to this machine, and every URL that parses has a host, a port and a path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire_ws_client/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto parsed = wire_ws_client::parse_url(url);
  if (parsed) {
    check(!parsed->host.empty());
    check(parsed->port != 0);
    check(!parsed->target.empty() && parsed->target.front() == '/');
    check(parsed->target.find('#') == std::string::npos);
    check(parsed->tls == url.starts_with("wss://"));
    // Nothing that could end the request line or start a header.
    for (const std::string* part : {&parsed->host, &parsed->target}) {
      for (const char c : *part) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
    }
    (void)parsed->host_header();
  }
  if (wire_ws_client::allowed(url) && !url.starts_with("wss://")) {
    check(url.starts_with("ws://"));
    check(parsed.has_value());
    check(parsed->host == "127.0.0.1" || parsed->host == "localhost");
  }
  return 0;
}
