#include "bramble_native/gate.hpp"

#include "zu/env.hpp"
#include "zu_http/url.hpp"

namespace bramble_native {

zu::Expected<std::string, std::string> gate_base_url() {
  std::string base = kDefaultGateUrl;
  if (auto configured = zu::env_var(kGateUrlVariable); configured && !configured->empty()) base = *configured;
  // The gate's pages take the sign-in and its join status carries the grant:
  // never over a plain connection.
  if (zu_http::scheme_is_secure(base) != true) {
    return zu::unexpected(std::string(kGateUrlVariable) + " must be an https:// address, not " +
                          zu_http::without_credentials(base));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace bramble_native
