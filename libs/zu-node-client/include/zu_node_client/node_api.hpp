#pragma once
// The identity program's client of the local node's HTTP API.
//
// One NodeApi holds the node's base address and the bearer token it sends;
// copies share that state, and any number of tasks may call through one
// value at once. Every call is a coroutine on the caller's executor (one
// thread or a strand, as for any Asio object) and ends with its result or one
// error whose message is the caller's to show:
//
//   "ZU API {status}: {body}"              an answer outside 200-299
//   "ZU API {status}: SSE open failed for {path}"
//   "decode {status} body: {json error}: {body}"
//   "bad reply payload hex: {hex error}"
//   "{METHOD} {url}: {step}: {cause}"      a transport failure or time-out
//
// where {status} is the code and its standard reason ("404 Not Found").
//
// Calls never follow redirects (a 3xx is an answer outside 200-299, so the
// token never travels to another host), ignore proxy variables, and are
// bounded in time: a call that is not a stream must connect within
// kConnectTimeout and end within kCallTimeout (a directed request gets its
// own timeout_ms on top). A stream's head has the same bounds; its body is
// read for as long as the node keeps it open.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_json/error.hpp"
#include "zu_node_client/records.hpp"
#include "zu_node_client/sse.hpp"

namespace zu_node_client {

inline constexpr std::string_view kDefaultBase = "http://127.0.0.1:8844";
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kCallTimeout{10'000};
// Largest answer body read into memory.
inline constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;

// An open event stream that brings neither an event nor a keep-alive for
// this long is taken as stalled: it fails, and the serve loop reopens it.
inline constexpr std::chrono::milliseconds kStreamIdleLimit{90'000};

struct Timeouts {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds call = kCallTimeout;
  std::chrono::milliseconds stream_idle = kStreamIdleLimit;
};

class NodeApi {
 public:
  // The token is used as given (no discovery); trailing "/" of the base are cut.
  NodeApi(std::string_view base, std::optional<std::string> token);
  // As above with other time limits (tests of a node that never answers).
  NodeApi(std::string_view base, std::optional<std::string> token, Timeouts timeouts);

  static NodeApi with_base(std::string_view base, std::optional<std::string> token) {
    return NodeApi(base, std::move(token));
  }
  // The token from discover_token().
  static NodeApi from_base(std::string_view base);
  // 127.0.0.1:8844 with the discovered token.
  static NodeApi local();

  const std::string& base() const;
  // base followed by `path` (which begins with "/").
  std::string url(std::string_view path) const;
  // "Bearer {token}" as sent, or none when no usable token was given.
  const std::optional<std::string>& authorization() const;

  // The header value a token gives: trimmed; none when blank or when it holds
  // a byte other than tab, 0x20-0x7E or 0x80-0xFF.
  static std::optional<std::string> authorization_for(const std::optional<std::string>& token);

  // GET /status
  boost::asio::awaitable<zu::Expected<NodeStatus, zu::Error>> status() const;
  // POST /discovery/advertise {"service"}
  boost::asio::awaitable<zu::Expected<void, zu::Error>> advertise(std::string service) const;
  // POST /mesh/subscribe {"topic"}
  boost::asio::awaitable<zu::Expected<void, zu::Error>> subscribe(std::string topic) const;
  // POST /mesh/publish {"payload_hex","topic"}
  boost::asio::awaitable<zu::Expected<void, zu::Error>> publish(std::string topic, zu::Bytes payload) const;
  // POST /mesh/request {"payload_hex","timeout_ms","to","topic"}: the answer
  // bytes. A missing or non-string "payload_hex" in the answer gives none.
  boost::asio::awaitable<zu::Expected<zu::Bytes, zu::Error>> request(std::string to, std::string topic,
                                                                      zu::Bytes payload,
                                                                      std::uint64_t timeout_ms) const;
  // POST /mesh/reply {"payload_hex","token"}
  boost::asio::awaitable<zu::Expected<void, zu::Error>> reply(std::uint64_t token, zu::Bytes payload) const;
  // GET /mesh/messages
  boost::asio::awaitable<zu::Expected<std::vector<AppMessage>, zu::Error>> messages() const;
  // GET /mesh/messages/stream[?topics=...], filtered by `topics` when not empty.
  boost::asio::awaitable<zu::Expected<MessageStream, zu::Error>> messages_stream(
      std::vector<std::string> topics) const;
  // GET /capabilities/revoked: the (issuer, nonce) pairs in the node's order.
  boost::asio::awaitable<zu::Expected<std::vector<R>, zu::Error>> revoked() const;
  // POST /capabilities/revoke {"nonce"}. Fails with the revoke command's
  // reasons: "POST {url}: {transport error}", "revoke rejected ({status}):
  // {body}" and "decoding revoke response: {error}".
  boost::asio::awaitable<zu::Expected<RevokeReply, zu::Error>> revoke(std::uint64_t nonce) const;

  // An answer outside 200-299 as the calls report it.
  static zu::Expected<void, zu::Error> check(unsigned status, std::string_view body);
  static zu::Error decode_error(unsigned status, const zu_json::ReadError& error, std::string_view body);

  struct State;  // opaque: the base, the header and the limits

 private:
  std::shared_ptr<const State> state_;
};

// The node API token: ZU_API_TOKEN when set and not blank, else the content
// of api.token in the per-user data directory of "zu", trimmed, when not
// blank; else none. Never fails.
std::optional<std::string> discover_token();

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(unsigned status);

// Query values: A-Z a-z 0-9 - . _ ~ kept, every other byte %XX (upper case).
std::string percent_encode(std::string_view text);
// The same, keeping "," too.
std::string encode_topics(std::string_view text);
// The stream's path for a topic filter.
std::string messages_stream_path(const std::vector<std::string>& topics);

// "tag:" followed by the name.
std::string tag_key(std::string_view name);

// Trailing "/" characters removed.
std::string trim_base(std::string_view base);

}  // namespace zu_node_client
