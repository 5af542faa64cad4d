#include "zu_http/url.hpp"

#include <arpa/inet.h>

namespace zu_http {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> scheme_is_secure(std::string_view text) {
  if (starts_with_nocase(text, "https://")) return true;
  if (starts_with_nocase(text, "http://")) return false;
  return std::nullopt;
}

std::string Url::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (secure ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

std::string without_credentials(std::string_view text) {
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  const std::size_t from = scheme + 3;
  const std::size_t end = text.find_first_of("/?#", from);
  const std::string_view authority = text.substr(from, end == std::string_view::npos ? end : end - from);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, from)) + "***" + std::string(text.substr(from + at));
}

zu::Expected<Url, std::string> parse_url(std::string_view text) {
  const auto secure = scheme_is_secure(text);
  if (!secure) return zu::unexpected(std::string("only http:// and https:// addresses are supported"));
  Url url;
  url.secure = *secure;
  std::string_view rest = text.substr(url.secure ? 8 : 7);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return zu::unexpected(std::string("a space or control character in the address"));
  }
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return zu::unexpected(std::string("credentials in the address are not supported"));
  }

  std::string_view host = authority;
  std::string_view port;
  bool port_given = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return zu::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    // Brackets hold an IPv6 address and nothing else.
    in6_addr ignored{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &ignored) != 1) {
      return zu::unexpected(std::string("invalid IPv6 address"));
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return zu::unexpected(std::string("invalid port number"));
      port = after.substr(1);
      port_given = true;
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    // The first colon ends the host: an IPv6 address needs its brackets.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    port_given = true;
  }
  if (host.empty()) return zu::unexpected(std::string("empty host"));
  url.port = url.secure ? 443 : 80;
  if (port_given) {
    unsigned value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9' || value > 65535) return zu::unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (port.empty() || value == 0 || value > 65535) return zu::unexpected(std::string("invalid port number"));
    url.port = static_cast<std::uint16_t>(value);
  }
  url.host = std::string(host);
  url.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return url;
}

}  // namespace zu_http
