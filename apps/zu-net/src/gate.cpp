#include "bramble_native/gate.hpp"

#include "zu/env.hpp"

namespace bramble_native {

std::string gate_base_url() {
  std::string base = kDefaultGateUrl;
  if (auto configured = zu::env_var(kGateUrlVariable); configured && !configured->empty()) base = *configured;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace bramble_native
