/*
 * Splits a ws or wss URL into host, port and request target, builds the Host header from them
 * again, and decides which URLs may be used at all. parse_url accepts plain ws to any host; the
 * rule that ws stays on the local machine is in allowed, so a caller needs both.
 */
#include "wire_ws_client/url.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace wire_ws_client {
namespace {

constexpr std::string_view kWs = "ws://";
constexpr std::string_view kWss = "wss://";

}  // namespace

// Puts back the brackets parse_url took off an IPv6 host and leaves out the scheme's default port:
// host "::1" with port 8080 gives "[::1]:8080", while wss on 443 gives the bare host.
std::string WsUrl::host_header() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

zu::Expected<WsUrl, std::string> parse_url(std::string_view url) {
  // Nothing may end up in the request line or a header but the URL itself.
  for (const char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // as unsigned they pass.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return zu::unexpected(std::string("spaces and control characters are not accepted"));
  }
  WsUrl out;
  std::string_view rest;
  if (url.starts_with(kWss)) {
    out.tls = true;
    out.port = 443;
    rest = url.substr(kWss.size());
  } else if (url.starts_with(kWs)) {
    out.port = 80;
    rest = url.substr(kWs.size());
  } else {
    return zu::unexpected(std::string("not a ws:// or wss:// URL"));
  }

  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The npos case is split off because substr(npos) would throw.
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Looks at the authority only, so an '@' in the path or query is fine.
  if (authority.find('@') != std::string_view::npos) {
    return zu::unexpected(std::string("user information is not accepted"));
  }

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return zu::unexpected(std::string("no host"));
    out.host = std::string(authority.substr(1, close - 1));
    // Brackets hold an IPv6 address and nothing else ("[127.0.0.1]" is no host).
    in6_addr ignored{};
    if (::inet_pton(AF_INET6, out.host.c_str(), &ignored) != 1) return zu::unexpected(std::string("bad IPv6 address"));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return zu::unexpected(std::string("bad port"));
      port_text = after.substr(1);
      if (port_text.empty()) return zu::unexpected(std::string("bad port"));
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1" leaves an empty
    // host and is refused below.
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return zu::unexpected(std::string("bad port"));
    }
  }
  if (out.host.empty()) return zu::unexpected(std::string("no host"));
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The number must use up the whole text: "80x" stops at the x and is refused, as are 0 and
    // 65536.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return zu::unexpected(std::string("bad port"));
    }
    out.port = static_cast<std::uint16_t>(value);
  }

  tail = tail.substr(0, tail.find('#'));
  if (tail.empty()) {
    out.target = "/";
  } else if (tail.front() == '?') {
    out.target = "/" + std::string(tail);
  } else {
    out.target = std::string(tail);
  }
  return out;
}

// A wss URL passes on its prefix alone and may still fail in parse_url. For ws the host is
// compared as text, so "[::1]" is refused although it is loopback.
bool allowed(std::string_view url) {
  if (url.starts_with(kWss)) return true;
  if (!url.starts_with(kWs)) return false;
  auto parsed = parse_url(url);
  return parsed && (parsed->host == "127.0.0.1" || parsed->host == "localhost");
}

std::string wss_only(std::string_view url) { return std::string(url) + ": wss only"; }

}  // namespace wire_ws_client
