#pragma once
// The KV client's own HTTP/1.1 exchanges with a node (discovery, status,
// directed mesh requests), on Beast over plain TCP. Private to the library.
//
// Each exchange opens its own connection and must be over by its limit:
// connecting within kConnectLimit, the whole answer within the given limit.
// Redirects are answers like any other; no proxy is consulted.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_iam::kv_store::http {

inline constexpr std::chrono::milliseconds kConnectLimit{10'000};
// Largest answer body read into memory.
inline constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;

struct Response {
  unsigned status = 0;
  std::string body;
};

// "{METHOD} {url}: {step}: {cause}" on a transport failure or time-out.
boost::asio::awaitable<zu::Expected<Response, zu::Error>> exchange(std::string_view method, std::string url,
                                                                   std::optional<std::string> authorization,
                                                                   std::optional<std::string> json_body,
                                                                   std::chrono::milliseconds limit);

}  // namespace zu_iam::kv_store::http
