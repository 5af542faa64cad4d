#include "zu_iam/attest/helpers.hpp"

#include <vector>

#include "zu/child_process.hpp"
#include "zu/clock.hpp"
#include "zu/random.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_iam::attest {

zu::Expected<std::string, zu::Error> random_b64u(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (auto filled = zu::random_bytes(bytes); !filled) {
    return zu::unexpected(std::move(filled).error().context("reading the system's random source"));
  }
  return zu_secrets::enc::b64u_encode(bytes);
}

std::uint64_t now_secs() { return zu::unix_s(); }

void open_browser(const std::string& url) {
  zu::ChildSpec browser({"xdg-open", url});
  browser.out = zu::ChildStream::null();
  browser.err = zu::ChildStream::null();
  browser.inherit_only = zu::desktop_session_variables();
  (void)zu::start_detached(std::move(browser));
}

}  // namespace zu_iam::attest
