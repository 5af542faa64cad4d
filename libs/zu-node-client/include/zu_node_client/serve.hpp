#pragma once
// The mesh service loop: answers the directed requests that reach this node
// on a set of topics, until its stop signal fires.
//
// It keeps a message stream filtered by its topics open, subscribes every
// topic after each (re)open, hands each new request (a message on a served
// topic with a reply token not seen before on this stream) to the handler
// and posts the answer to /mesh/reply. The tokens seen are forgotten with
// their stream: a restarted node numbers its tokens from the start again. Messages are handled one at a time, in stream
// order. When the node cannot be reached, the stream fails or simply ends,
// the loop waits before reopening: 250 ms, doubling up to 10 s, back to
// 250 ms after an open with every topic subscribed. An event that does not
// decode is skipped; the stream stays open.
//
// Warning events (target "zu_node_client::serve"), each with its `error`:
//   "serve: messages_stream open failed; backing off"
//   "serve: subscribe failed; reconnecting"        (also `topic`)
//   "serve: stream error; reconnecting"
//   "serve: skipping undecodable event"
//   "serve: dropping request with undecodable payload"
//   "serve: reply failed"

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zu/bytes.hpp"
#include "zu_node_client/node_api.hpp"
#include "zu_node_client/records.hpp"

namespace zu_node_client::serve {

// The wait after a failed attempt to reach the node: kFirstBackoff, doubled
// by next_backoff after each further failure up to kMaxBackoff. The other
// loops that reconnect to the node (the node-auth responder) wait the same.
inline constexpr std::chrono::milliseconds kFirstBackoff{250};
inline constexpr std::chrono::milliseconds kMaxBackoff{10'000};
inline constexpr std::size_t kMaxSeenTokens = 100'000;

inline std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay) {
  return std::min(delay * 2, kMaxBackoff);
}

// A one-shot stop signal, shared by copies. fire() may be called from any
// thread; the loop notices it in every wait.
class StopSignal {
 public:
  StopSignal();

  void fire();
  bool fired() const;

  // While the returned registration lives, `fn` runs once on `executor` when
  // the signal fires (soon, when it has fired already). Destroy the
  // registration on that executor; once it is destroyed nothing more is
  // posted there, by a fire() under way on another thread either, so the
  // executor's owner may go at once.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    // Ends this registration first, as the destructor does.
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

    struct Slot;  // opaque

   private:
    friend class StopSignal;
    std::shared_ptr<Slot> slot_;
  };
  Registration on_fire(boost::asio::any_io_executor executor, std::function<void()> fn) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Answers one request: the sender's node id, the topic and the payload in,
// the answer bytes out. It cannot decline; its own failures go inside the
// answer.
using Handler = std::function<boost::asio::awaitable<zu::Bytes>(std::string from, std::string topic,
                                                                zu::Bytes payload)>;

// Reply tokens already taken. Past kMaxSeenTokens the set is emptied (and the
// newest token kept), so memory stays bounded.
class SeenTokens {
 public:
  // True when the token is new.
  bool insert(std::uint64_t token);
  std::size_t size() const { return tokens_.size(); }

 private:
  std::unordered_set<std::uint64_t> tokens_;
};

// Runs until `stop` fires; reports nothing to the caller. The stream's open
// or a subscription in flight then is not waited for; a request being
// handled is, with its answer. Run it on one thread or a strand.
boost::asio::awaitable<void> serve(NodeApi api, std::vector<std::string> topics, Handler handler, StopSignal stop);

// One stream message: dropped unless its topic is served, it carries a new
// reply token and its payload decodes; otherwise handled and answered.
boost::asio::awaitable<void> handle_one(const NodeApi& api, const AppMessage& message,
                                        const std::unordered_set<std::string>& served, SeenTokens& seen,
                                        Handler& handler);

// Waits for `delay` or the stop signal; true when the signal ended it.
boost::asio::awaitable<bool> wait_or_stop(const StopSignal& stop, std::chrono::milliseconds delay);

// Runs `call` until it ends or `stop` fires; true when it ended first. A call
// cut off runs on to its own deadline, so it must own everything it uses.
boost::asio::awaitable<bool> ended_before_stop(const StopSignal& stop, boost::asio::awaitable<void> call);

namespace detail {
template <class T>
boost::asio::awaitable<void> fill_from(std::shared_ptr<std::optional<T>> out, boost::asio::awaitable<T> call) {
  out->emplace(co_await std::move(call));
}
template <class Call>
auto on_own_copy(NodeApi api, Call call) -> std::invoke_result_t<Call&, const NodeApi&> {
  co_return co_await call(api);
}
}  // namespace detail

// The result of `call`, or none when `stop` fires first: a peer that hangs
// must not hold up a stop for a whole call's time limit. A call cut off runs
// on and its result is dropped, so it must own everything it uses.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(const StopSignal& stop, boost::asio::awaitable<T> call) {
  auto result = std::make_shared<std::optional<T>>();
  // Named first: g++ 12 misplaces a temporary inside a co_await.
  auto filling = detail::fill_from<T>(result, std::move(call));
  if (!co_await ended_before_stop(stop, std::move(filling))) co_return std::nullopt;
  co_return std::move(*result);
}

// The same for `call(api)`, a call of the node's that takes its arguments by
// value, made on its own copy of `api`.
template <class Call>
auto unless_stopped(const StopSignal& stop, NodeApi api, Call call) {
  return unless_stopped(stop, detail::on_own_copy(std::move(api), std::move(call)));
}

}  // namespace zu_node_client::serve
