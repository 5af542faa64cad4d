#pragma once
// The sign-in's HTTPS requests on the tree's HTTP client: one time limit for
// all of a request (resolving, connecting, the TLS handshake, sending and the
// whole answer), the client's TLS policy (the system's certificate
// authorities, so SSL_CERT_FILE and SSL_CERT_DIR apply; a certificate that
// names the host), redirects not followed.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_iam::attest::https {

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct Response {
  unsigned status = 0;
  std::string body;
};

// GET, or POST of an application/x-www-form-urlencoded body when `form` is
// given. Failures read "{GET|POST} {url}: {step}: {cause}", the cause of a
// passed limit being "timed out after {limit}".
boost::asio::awaitable<zu::Expected<Response, zu::Error>> request(std::string url, std::optional<std::string> form,
                                                                  std::chrono::milliseconds limit);

// "30 s", or "250 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace zu_iam::attest::https
