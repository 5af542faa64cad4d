#pragma once
// The wire protocol over a websocket. `connect` opens the websocket (TCP, TLS
// for wss, the upgrade), joins it to one end of an in-memory pipe through
// the bridge task, and runs the asynchronous wire client over the other end,
// so the client sees an ordinary byte stream. Each wire frame travels as
// exactly one binary websocket message.
//
// Limits: the websocket must be open within `open_limit` (resolving the
// host included); the hello answer and each call then get `deadline`. A
// message from the server may be at most one largest frame long
// (17 + 16 MiB); once open, a websocket on which nothing arrives for half
// of `idle_limit` (30 s) is pinged, and ends if nothing arrives in the other
// half either (calls in flight then fail with Closed); a write to the
// server that takes no byte for `deadline` ends the websocket the same way,
// whatever the server keeps sending; our close waits at most 1 s for the
// server's, and once the close messages are out (or a frame broke the
// protocol) the server has at most 1 s to end the connection before we end
// it.
//
// wss checks the server's certificate the standard way: a chain to a trusted
// root (the system's roots and any given here) and the URL's host name or IP
// address in the certificate's alternative names (not its subject's common
// name; a host that is not an address as written, such as "0177.0.0.1", is a
// name).
//
// Dropping the client ends its writer; the bridge then sends a close message
// and ends once the server has answered it (or the wait for that ran out).

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_wire/async_client.hpp"
#include "zu_wire/proto.hpp"
#include "zu_wire/shape.hpp"

namespace wire_ws_client {

using zu_wire::proto::WireError;

// Trust for wss connections.
struct Tls {
  bool system_roots = true;                 // the system's default certificate authorities
  std::vector<std::string> extra_roots_pem;  // further roots, PEM text (one or more certificates each)
};

struct Options {
  Tls tls;
  std::chrono::nanoseconds open_limit = std::chrono::seconds(1);
  std::chrono::nanoseconds deadline = std::chrono::seconds(1);
  // Silence on an open websocket: a ping after half of it, the end after all of it.
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(30);
  // Host names answered here instead of by the resolver, name -> IP address
  // text, like a hosts file (tests put made-up names on 127.0.0.1). The URL's
  // host is still what the certificate must name.
  std::map<std::string, std::string> hosts;
};

// A connected client for `api`, or:
//   URL not allowed                Io("{url}: wss only"), nothing opened
//   URL not readable               Io("{url}: {why}")
//   a ws:// host's addresses       Io("{url}: {host} has no loopback address here");
//   include no loopback one        the others are never tried
//   websocket not open in time     Timeout
//   websocket client error         Io("{url}: {error text}")
//   hello problems                 as AsyncClient::connect_stream gives them
// The hello carries the spawn flag off. In the first two, user information
// before the host (refused) reads "***" in {url}.
boost::asio::awaitable<zu::Expected<zu_wire::net::AsyncClient, WireError>> connect(std::string url,
                                                                              zu_wire::net::ApiInfo api,
                                                                              zu::Bytes proof, Options options = {});

template <zu_wire::Api A>
boost::asio::awaitable<zu::Expected<zu_wire::net::AsyncClient, WireError>> connect(std::string url, zu::Bytes proof,
                                                                              Options options = {}) {
  return connect(std::move(url), zu_wire::net::ApiInfo::of<A>(), std::move(proof), std::move(options));
}

}  // namespace wire_ws_client
