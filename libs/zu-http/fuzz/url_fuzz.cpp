// Addresses as a configuration or a peer may give them. What parse_url
// accepts must be what the request line and the Host header can carry, and
// writing it back as scheme, authority() and target must read the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zu_http/url.hpp"

namespace {

bool has_space_or_control(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zu_http::without_credentials(text);
  const auto secure = zu_http::scheme_is_secure(text);
  auto url = zu_http::parse_url(text);
  if (!url) return 0;
  if (!secure || *secure != url->secure) __builtin_trap();
  if (url->host.empty() || url->port == 0) __builtin_trap();
  if (url->target.empty() || url->target.front() != '/' || url->target.find('#') != std::string::npos) {
    __builtin_trap();
  }
  if (has_space_or_control(url->host) || has_space_or_control(url->target)) __builtin_trap();
  const std::string authority = url->authority();
  if (authority.find_first_of("/?#@") != std::string::npos) __builtin_trap();

  const std::string again_text = std::string(url->secure ? "https://" : "http://") + authority + url->target;
  auto again = zu_http::parse_url(again_text);
  if (!again || again->secure != url->secure || again->host != url->host || again->port != url->port ||
      again->target != url->target) {
    __builtin_trap();
  }
  return 0;
}
