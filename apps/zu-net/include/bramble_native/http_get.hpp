#pragma once
// The few requests the desktop host makes itself, on the tree's HTTP client.

#include <chrono>
#include <string>

#include "zu/expected.hpp"

namespace bramble_native {

// Largest answer body accepted; the join status answer is a few hundred bytes.
inline constexpr std::size_t kMaxHttpBody = 1u << 20;

// One GET of an http:// or https:// address, all steps within `limit`.
// Servers are verified against the system's trusted certificates (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), over TLS 1.2 or
// later. Answers the body
// as text; fails with one text when the request fails, times out, the answer
// has an error status (400 and above) or its body is not UTF-8 text.
zu::Expected<std::string, std::string> http_get_text(const std::string& url, std::chrono::milliseconds limit);

}  // namespace bramble_native
