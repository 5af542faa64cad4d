/*
 * Receives messages from the node's stream and hands each new one to the handler registered for
 * its topic, sending the handler's answer back when the message carries a reply token. The run
 * loop opens a stream, subscribes the recorded topics, dispatches until the stream ends, then
 * backs off and starts again. Handlers and topics are shared with callers under one mutex, which
 * is released before any node call or handler runs.
 */
#include "zu_coord/coord.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zu/siphash.hpp"
#include "zu_node_client/events.hpp"

namespace zu_coord {
namespace asio = boost::asio;
namespace events = zu_node_client::events;

namespace {
constexpr std::string_view kTarget = "zu_coord::coord";
}  // namespace

std::uint64_t message_id(const AppMessage& message) {
  // The 0xFF bytes separate the fields, so "ab" + "c" and "a" + "bc" feed different bytes; valid
  // UTF-8 never contains 0xFF. The token is preceded by a 0 or 1 word, which keeps a missing token
  // apart from a token of 0.
  zu::SipHasher hasher(1, 3, 0, 0);
  hasher.write(zu::as_bytes(message.from));
  hasher.write_u8(0xFF);
  hasher.write(zu::as_bytes(message.topic));
  hasher.write_u8(0xFF);
  hasher.write(zu::as_bytes(message.payload_hex));
  hasher.write_u8(0xFF);
  hasher.write_u64_le(message.reply_token ? 1 : 0);
  if (message.reply_token) hasher.write_u64_le(*message.reply_token);
  return hasher.finish();
}

bool SeenSet::insert(std::uint64_t id) {
  if (!ids_.insert(id).second) return false;
  order_.push_back(id);
  // ids_ and order_ hold the same ids, so both drop the oldest one together. A repeat returns
  // earlier and does not renew its place in the order.
  if (order_.size() > kSeenLimit) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::shared_ptr<Coord> Coord::create(zu_node_client::NodeApi api) {
  // The object must be owned by a shared_ptr, because spawn calls shared_from_this.
  return std::shared_ptr<Coord>(new Coord(std::move(api)));
}

void Coord::on_event(std::string topic, std::function<void(const AppMessage&)> handler) {
  // Wrapped so that events and requests fit one handler table; the empty result makes dispatch
  // send no reply. Registering a topic again replaces its handler, whichever of the two kinds it
  // was.
  auto wrapped = std::make_shared<const std::function<std::optional<zu::Bytes>(const AppMessage&)>>(
      [handler = std::move(handler)](const AppMessage& message) -> std::optional<zu::Bytes> {
        handler(message);
        return std::nullopt;
      });
  std::lock_guard lock(mutex_);
  handlers_.insert_or_assign(std::move(topic), std::move(wrapped));
}

void Coord::on_request(std::string topic, std::function<std::optional<zu::Bytes>(const AppMessage&)> handler) {
  auto shared = std::make_shared<const std::function<std::optional<zu::Bytes>(const AppMessage&)>>(std::move(handler));
  std::lock_guard lock(mutex_);
  handlers_.insert_or_assign(std::move(topic), std::move(shared));
}

asio::awaitable<zu::Expected<void, zu::Error>> Coord::subscribe(std::string topic) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the node is asked, so a topic whose subscription fails here is tried again
    // by subscribe_all when the run loop next opens a stream.
    if (std::find(topics_.begin(), topics_.end(), topic) == topics_.end()) topics_.push_back(topic);
  }
  co_return co_await api_.subscribe(topic);
}

asio::awaitable<bool> Coord::subscribe_all() {
  std::vector<std::string> topics;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the mutex is not held across a co_await, where the coroutine may be suspended
    // for long.
    topics = topics_;
  }
  for (const auto& topic : topics) {
    if (!co_await api_.subscribe(topic)) co_return false;
  }
  co_return true;
}

Handler Coord::find(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(topic);
  return it == handlers_.end() ? nullptr : it->second;
}

void Coord::spawn(asio::any_io_executor executor) {
  // The lambda's self keeps this object alive while the task exists, and run has no normal end. A
  // second call would start a second loop with its own SeenSet, so repeats between the two would
  // go unnoticed.
  asio::co_spawn(
      std::move(executor), [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->run(); },
      asio::detached);
}

asio::awaitable<void> Coord::reply(std::uint64_t token, zu::Bytes answer) {
  (void)co_await api_.reply(token, std::move(answer));
}

asio::awaitable<void> Coord::dispatch(const AppMessage& message, SeenSet& seen) {
  // The id is recorded before the handler lookup, so a message that finds no handler also counts
  // as seen, and a repeat of it on this stream is dropped even if a handler has been registered
  // since.
  if (!seen.insert(message_id(message))) co_return;
  Handler handler = find(message.topic);
  if (!handler) co_return;
  // Runs on the loop's own coroutine: until the handler returns, no further message is read.
  std::optional<zu::Bytes> answer = (*handler)(message);
  if (!answer || !message.reply_token) co_return;
  co_await reply(*message.reply_token, std::move(*answer));
}

asio::awaitable<void> Coord::run() {
  auto executor = co_await asio::this_coro::executor;
  auto delay = kRouterFirstBackoff;
  for (;;) {
    // The stream lives in this block only: closed before the back-off, so
    // what the node sends meanwhile waits for the next stream instead of
    // going to one nobody reads.
    {
      // A repeat is one seen on the same stream (or list).
      SeenSet seen;
      auto stream = co_await api_.messages_stream({});
      // Subscribed once the stream is open, so nothing published in between
      // is missed; a failure reopens after the back-off.
      if (stream && co_await subscribe_all()) {
        delay = kRouterFirstBackoff;
        for (;;) {
          auto item = co_await stream->next();
          if (!item) break;
          if (!*item) {
            // One event that does not decode is skipped; after a transport
            // failure the stream ends with its next item.
            if (item->error().kind == zu_node_client::sse::StreamError::Kind::Frame) {
              events::emit(events::Event{events::Level::Warn,
                                         kTarget,
                                         "coord: skipping undecodable event",
                                         {{"error", item->error().message}}});
            }
            continue;
          }
          co_await dispatch(**item, seen);
        }
      } else if (!stream) {
        // Only when no stream could be opened are the messages fetched as a list; a failed
        // subscription goes straight to the back-off.
        auto listed = co_await api_.messages();
        if (listed) {
          for (const auto& message : *listed) co_await dispatch(message, seen);
        }
      }
    }
    asio::steady_timer timer(executor, delay);
    boost::system::error_code ec;
    // With redirect_error a failed wait sets ec instead of throwing, which would end the loop.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Doubles after the wait, up to the maximum; a round that opens and subscribes sets it back,
    // so the wait after a working stream is the shortest one.
    delay = std::min(delay * 2, kRouterMaxBackoff);
  }
}

}  // namespace zu_coord
