#pragma once
// The node-auth responder: "your local node is your login". A browser peer
// asks this node to vouch for it; the node mints a one-link login grant
// signed by its own key and hands the token back over the mesh.
//
//   zu-iam/nodes/announce     {"label","nodeId","owner"|null}, at start and every 3 s
//   zu-iam/auth/req/<node>    published requests; the reply is published on
//   zu-iam/auth/resp/<peer>
//   zu-iam/auth               directed requests (with a reply token); the
//                             reply goes back through the node's reply endpoint
//
// A request is {"peerId","name"?,"nonce","abilities"?} (or its array form);
// a published one whose peerId cannot be a topic segment is refused
// (check_peer_id), after the approval check; the reply {"abilities","cap","name","nodeId","nonce"}. The grant holds
// "account:login", "account:peer:<peerId>", "account:name:<name>" and the
// requested abilities that pass the configured prefixes (all of them when
// none is configured). With approval off, requests are logged and dropped.
//
// Events (target "zu_iam::nodeauth") report everything after start-up; no
// request failure ends the responder, and a requester gets no negative
// answer.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_identity/identity.hpp"
#include "zu_json/form.hpp"
#include "zu_node_client/node_api.hpp"
#include "zu_node_client/records.hpp"
#include "zu_node_client/serve.hpp"

namespace zu_iam::nodeauth {

inline constexpr std::string_view kAnnounceTopic = "zu-iam/nodes/announce";
inline constexpr std::string_view kDirectTopic = "zu-iam/auth";
inline constexpr std::chrono::seconds kAnnouncePeriod{3};
inline constexpr std::string_view kDefaultName = "pilot";

// The responder's configuration; only the nonce counter changes after it is built.
struct Config {
  // next_nonce starts where initial_nonce() says, never at a value an
  // earlier run is likely to have used.
  Config(zu_node_client::NodeApi api, zu_identity::Identity identity, grant::GrantChecker checker, std::string label,
         std::optional<std::string> owner, bool auto_approve, std::vector<std::string> grant_prefixes);

  zu_node_client::NodeApi api;
  std::string node_id;
  grant::GrantChecker checker;  // only its action universe is used, for minting
  std::string label;
  std::vector<std::string> grant_prefixes;
  std::optional<std::string> owner;
  zu_identity::Identity identity;
  std::atomic<std::uint64_t> next_nonce;
  bool auto_approve;
};
using Responder = Config;

struct AuthReq {
  std::string peer_id;
  std::string name;
  std::string nonce;
  std::vector<std::string> abilities;

  static zu::Expected<AuthReq, zu_json::ReadError> from_json(zu::ByteView payload);
  friend bool operator==(const AuthReq&, const AuthReq&) = default;
};
constexpr auto json_form(zu_json::Tag<AuthReq>) {
  return zu_json::record<AuthReq>("AuthReq", zu_json::field("peerId", &AuthReq::peer_id),
                                  zu_json::field("name", &AuthReq::name).with_default(),
                                  zu_json::field("nonce", &AuthReq::nonce),
                                  zu_json::field("abilities", &AuthReq::abilities).with_default());
}

// Every part of a request goes into the grant or the answer: none may make
// them large. A request past a bound is refused whole, before any nonce.
inline constexpr std::size_t kMaxAuthRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxNonceBytes = 256;
inline constexpr std::size_t kMaxAbilities = 64;
inline constexpr std::size_t kMaxAbilityBytes = 256;

// A request payload larger than kMaxAuthRequestBytes is refused unread.
zu::Expected<void, zu::Error> check_request_size(std::size_t payload_bytes);
// The name, the nonce and the ability list within their bounds.
zu::Expected<void, zu::Error> check_request_bounds(const AuthReq& request);

std::string request_topic(std::string_view node_id);

// The peer id of a published request names the last segment of its reply
// topic: it must not be empty, nor hold "/" (a further segment), "," (the
// separator of the node's topic filters) or a control character. Any other
// text stands, ':', '+' and '=' included.
zu::Expected<void, zu::Error> check_peer_id(std::string_view peer_id);
// "zu-iam/auth/resp/<peer id>" for a peer id that passes check_peer_id.
zu::Expected<std::string, zu::Error> response_topic(std::string_view peer_id);
zu::Bytes announce_payload(const Config& config);

// The requested abilities that pass the prefixes, in request order.
std::vector<std::string> granted_abilities(const Config& config, const std::vector<std::string>& requested);

// "mint vouch cap: {}"
zu::Error vouch_error(const grant::GrantError& error);

// The grant token and the ability list it was built from.
zu::Expected<std::pair<std::string, std::vector<std::string>>, zu::Error> mint_login_cap(
    Config& config, std::string_view peer_id, std::string_view name, const std::vector<std::string>& granted);

// One message that may be a request: directed ones on "zu-iam/auth" with a
// reply token, published ones on this node's request topic; others ignored.
boost::asio::awaitable<void> handle_message(Config& config, const zu_node_client::AppMessage& message);

// Subscribes the request topic (its failure is the only error), announces,
// then serves the node's unfiltered message stream until `stop` fires. Each
// stream, the first too, subscribes again once open (a restarted node
// forgets, also one that restarted before the first stream); a failed open or
// re-subscription waits the back-off (250 ms doubling to 10 s), and so does
// a stream that ends or fails, so a node closing every stream at once is
// not asked again in a tight loop. An event that does not decode is skipped.
// A stop also ends a call to the node in flight (not a request being
// answered), the first subscription too: that is no error.
boost::asio::awaitable<zu::Expected<void, zu::Error>> run(Config& config, zu_node_client::serve::StopSignal stop);

}  // namespace zu_iam::nodeauth
