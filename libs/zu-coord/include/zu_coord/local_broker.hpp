#pragma once
// An in-process mesh: a small HTTP/1.1 server on a loopback port that speaks
// the mesh side of the node API, so that several clients (routers, logs,
// service loops) can talk to each other inside one process without a node.
//
// Each client() gets its own token and node id (the SHA-256 of the token in
// hexadecimal). Endpoints:
//
//   GET  /mesh/messages/stream   the caller's messages as events;
//                                ": keep-alive" after 100 idle polls of 10 ms.
//                                A message goes to every open stream of its
//                                node that takes its topic; one that none
//                                takes waits for the next stream. With the
//                                topic filter, a directed request that only
//                                unfiltered streams took also waits (up to
//                                30 s) for a stream that names its topic:
//                                a service that was just started.
//   POST /mesh/subscribe         {"topic"}                          -> {}
//   POST /mesh/publish           {"topic","payload_hex"}            -> {}
//        queued for every other node subscribed to the topic
//   POST /mesh/request           {"to","topic","payload_hex","timeout_ms"}
//        -> {"payload_hex"} or 504 "request dropped" | "no route" | "request timed out"
//           or 503 when the recipient has too much waiting for it
//   POST /mesh/reply             {"token","payload_hex"}            -> {}
//        always; the reply counts only when it comes from the node the
//        request was sent to
//   GET  /mesh/messages          the caller's waiting messages as an array (emptied)
//   POST /discovery/advertise    {"service"}                        -> {}
//   GET  /discovery/find/{service}  {"providers":[node ids, first advertiser first]}
//   GET  /status                 {"balance":"0","difficulty":1,"height":0,"node_id"}
//   GET  /health                 {}
//   POST /blobs, GET /blobs/{sha256 hex}
//   anything else                404 "unknown endpoint"
//
// Every answer but the stream closes its connection. A body that is not JSON
// reads as {}; missing members take defaults (timeout_ms 5000, at most
// 30000). What a client can make it hold undelivered is bounded: a
// request's head and body and the time taken to send them, the bodies of
// all connections at once (past that: 503), and what waits for one node
// (a publication then passes that node by). Options add what some tests need beyond that: a topic filter on
// the stream (?topics=a,b), the node's revocation endpoints; a stalled
// mode that never answers and refused subscriptions serve the same.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_node_client/node_api.hpp"
#include "zu_node_client/records.hpp"

namespace zu_coord {

class LocalBroker {
 public:
  struct Options {
    // Accept GET /mesh/messages/stream?topics=a,b and stream only those
    // topics (others stay queued); without it any query is an unknown endpoint.
    bool topic_filter = false;
    // Serve GET /capabilities/revoked (the list set_revoked() gives, then
    // every accepted revoke) and POST /capabilities/revoke {"nonce"}, which
    // records (caller's node id, nonce) and answers {"tx_id":"tx-N"}; an
    // unknown token is refused with 403 "unknown token".
    bool capabilities = false;
    // Loopback port to bind; 0 takes any free one.
    std::uint16_t port = 0;
    // Identities made before the first connection is taken (clients()):
    // tokens count up from the same start, so a broker restarted on its
    // port knows its clients' tokens before any of them reconnects.
    unsigned clients = 0;
    // How long a connection may take to send its whole request, head and
    // body: past it the connection ends unanswered, however slowly bytes
    // still arrive.
    std::chrono::milliseconds request_limit{std::chrono::seconds(30)};
  };

  struct Identity {
    std::string token;
    std::string node_id;
  };

  // Binds 127.0.0.1 and starts serving on a thread of its own. Fails with
  // "bind mock broker" or "addr" (the system's error as the cause).
  static zu::Expected<LocalBroker, zu::Error> start();
  static zu::Expected<LocalBroker, zu::Error> start(Options options);

  // Copies share one server; it stops when the last copy goes.
  LocalBroker(const LocalBroker&) = default;
  LocalBroker& operator=(const LocalBroker&) = default;
  LocalBroker(LocalBroker&&) noexcept = default;
  LocalBroker& operator=(LocalBroker&&) noexcept = default;
  ~LocalBroker();

  // "http://127.0.0.1:{port}"
  const std::string& base_url() const;
  std::uint16_t port() const;

  // The identities Options::clients asked for, in the order made.
  const std::vector<Identity>& clients() const;
  // A new identity with an empty node record, and a client that uses it.
  Identity new_identity();
  zu_node_client::NodeApi client();
  zu_node_client::NodeApi client(zu_node_client::Timeouts timeouts);

  // While on, every /mesh/request answers 504 "request dropped" at once.
  // Returns the previous value.
  bool set_drop_requests(bool on);
  // While on, requests are read and then left unanswered (their connections
  // held open) until it is turned off or the broker stops.
  bool set_stall(bool on);
  // While on, POST /discovery/advertise is read and left unanswered, as by a
  // node whose discovery is slow; every other request is answered.
  bool set_stall_advertise(bool on);
  // The next `count` POST /mesh/subscribe are answered 503 "subscribe
  // refused" and change nothing; how many were refused so far.
  void refuse_subscribes(std::size_t count);
  std::size_t subscribes_refused() const;
  // The event streams of `node_id` open now.
  std::size_t open_streams(const std::string& node_id) const;

  // Queues `message` for `node_id` as if the mesh had delivered it (a
  // repeated delivery, for instance). Creates the node record if missing.
  void deliver(const std::string& node_id, zu_node_client::AppMessage message);

  // The list GET /capabilities/revoked answers (with Options::capabilities).
  void set_revoked(std::vector<zu_node_client::R> revoked);
  std::vector<zu_node_client::R> revoked() const;
  // The next `count` GET /capabilities/revoked are answered 503 "revoked
  // list refused", as a node that is restarting would.
  void refuse_revoked_lists(std::size_t count);

  struct Impl;  // opaque

 private:
  explicit LocalBroker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zu_coord
