/*
 * Small wrappers that give the sign-in flow random text, the time in seconds and a way to open the
 * browser.
 */
#include "zu_iam/attest/helpers.hpp"

#include <vector>

#include "zu/child_process.hpp"
#include "zu/clock.hpp"
#include "zu/random.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_iam::attest {

// n counts random bytes, not characters: 24 bytes become 32 characters.
zu::Expected<std::string, zu::Error> random_b64u(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (auto filled = zu::random_bytes(bytes); !filled) {
    return zu::unexpected(std::move(filled).error().context("reading the system's random source"));
  }
  return zu_secrets::enc::b64u_encode(bytes);
}

std::uint64_t now_secs() { return zu::unix_s(); }

void open_browser(const std::string& url) {
  (void)zu::open_in_browser(url, zu::ChildStream::inherit(), zu::ChildStream::null(), zu::ChildStream::null());
}

}  // namespace zu_iam::attest
