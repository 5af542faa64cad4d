#pragma once
// Small helpers of the sign-in: random texts, the wall clock and the
// user's browser.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_iam::attest {

// `n` bytes from the system's random source as base64url without padding
// (48 bytes: 64 characters; 24 bytes: 32).
zu::Expected<std::string, zu::Error> random_b64u(std::size_t n);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_secs();

// Starts `xdg-open URL` found through PATH, its output and errors sent to
// the null device, in a session of its own so that interrupting this
// program does not close the browser. It is not waited for (a thread reaps
// it), and a failure to start it is ignored: the user still has the printed
// URL. It gets only what a desktop session needs to open a page
// (zu::desktop_session_variables), never our client secret or API token.
void open_browser(const std::string& url);

}  // namespace zu_iam::attest
