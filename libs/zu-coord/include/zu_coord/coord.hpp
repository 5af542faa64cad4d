#pragma once
// The topic router: one loop reads the node's unfiltered message stream,
// drops messages it has already handed over on that stream, gives each new
// one to the handler registered for its topic, and posts a request
// handler's answer to /mesh/reply when the message carries a reply token.
// The router subscribes only the topics it is asked to (subscribe()), and
// subscribes them again after every reopen of its stream: a node that
// restarted has forgotten them. What counts as a repeat is forgotten with
// its stream too, since a restarted node numbers its reply tokens anew.
//
// When the stream cannot be opened the loop fetches /mesh/messages once,
// then waits 250 ms, doubling up to 5 s, before the next attempt; after a
// stream that opened and ended it waits the first 250 ms. An event that
// does not decode is skipped with a warning event; nothing else in the
// loop is reported.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_node_client/node_api.hpp"
#include "zu_node_client/records.hpp"

namespace zu_coord {

using zu_node_client::AppMessage;

inline constexpr std::chrono::milliseconds kRouterFirstBackoff{250};
inline constexpr std::chrono::milliseconds kRouterMaxBackoff{5'000};
inline constexpr std::size_t kSeenLimit = 8192;

// One handler per topic; an event handler always answers none.
using Handler = std::shared_ptr<const std::function<std::optional<zu::Bytes>(const AppMessage&)>>;

// SipHash-1-3 (keys 0) over from 0xFF topic 0xFF payload_hex 0xFF, the
// presence of reply_token as u64 LE (0 or 1), then the token as u64 LE when
// present. received_at is not part of it.
std::uint64_t message_id(const AppMessage& message);

// The ids of the last kSeenLimit messages handed over, oldest first out.
class SeenSet {
 public:
  // True when the id is new (and now recorded).
  bool insert(std::uint64_t id);
  std::size_t size() const { return order_.size(); }

 private:
  std::deque<std::uint64_t> order_;
  std::unordered_set<std::uint64_t> ids_;
};

class Coord : public std::enable_shared_from_this<Coord> {
 public:
  static std::shared_ptr<Coord> create(zu_node_client::NodeApi api);

  const zu_node_client::NodeApi& api() const { return api_; }

  // Registers `handler` for `topic`, replacing any earlier handler of
  // either kind. Any thread, any time; a handler may register handlers.
  void on_event(std::string topic, std::function<void(const AppMessage&)> handler);
  void on_request(std::string topic, std::function<std::optional<zu::Bytes>(const AppMessage&)> handler);

  // Subscribes `topic` at the node now and after every reopen of the
  // loop's stream; the first subscription's outcome is returned.
  boost::asio::awaitable<zu::Expected<void, zu::Error>> subscribe(std::string topic);

  // Starts run() on `executor` (one thread or a strand); there is no handle
  // to stop it: it ends with its executor's context.
  void spawn(boost::asio::any_io_executor executor);
  // The router loop; never returns.
  boost::asio::awaitable<void> run();
  // One message: de-duplication, the handler, and the reply when there is
  // an answer and a token.
  boost::asio::awaitable<void> dispatch(const AppMessage& message, SeenSet& seen);
  // POST /mesh/reply; failures are ignored.
  boost::asio::awaitable<void> reply(std::uint64_t token, zu::Bytes answer);

 private:
  explicit Coord(zu_node_client::NodeApi api) : api_(std::move(api)) {}
  Handler find(const std::string& topic) const;

  // Subscribes every topic asked for; false at the first failure.
  boost::asio::awaitable<bool> subscribe_all();

  zu_node_client::NodeApi api_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Handler> handlers_;
  std::vector<std::string> topics_;  // subscribed, in the order asked
};

}  // namespace zu_coord
