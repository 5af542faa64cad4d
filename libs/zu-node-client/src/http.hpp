#pragma once
// The node client's requests on the tree's HTTP client: its headers, its
// limits and its reading of an event stream's body. Private to the library:
// the public headers know nothing of HTTP.
//
// Each exchange opens its own connection, sends one request and reads one
// answer, all before a deadline; redirects are answers like any other and
// no proxy is consulted.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_http/request.hpp"
#include "zu_node_client/node_api.hpp"
#include "zu_node_client/sse.hpp"

namespace zu_node_client::http {

using zu_http::Method;

struct Request {
  Method method = Method::Get;
  std::string url;
  const std::optional<std::string>* authorization = nullptr;  // "Bearer ..." when set
  std::optional<std::string> json_body;                       // sent as application/json
  bool event_stream = false;                                  // Accept / Cache-Control of the stream
};

struct Response {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> body_failure;  // the body could not be read (body then empty)
};

// Sends the request and reads the whole answer. `extra` lengthens the
// overall limit (a directed request waits for its answer at the node).
boost::asio::awaitable<zu::Expected<Response, zu::Error>> perform(Request request, const Timeouts& timeouts,
                                                                  std::chrono::milliseconds extra = {});

struct OpenStream {
  unsigned status = 0;
  std::unique_ptr<sse::ByteSource> body;  // set when the status is 2xx
};

// Sends the request and reads the answer's head; a 2xx answer's body is
// handed over unread, any other is dropped.
boost::asio::awaitable<zu::Expected<OpenStream, zu::Error>> open_stream(Request request, const Timeouts& timeouts);

}  // namespace zu_node_client::http
