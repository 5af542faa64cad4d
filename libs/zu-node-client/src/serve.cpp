#include "zu_node_client/serve.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zu_node_client/events.hpp"

namespace zu_node_client::serve {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zu_node_client::serve";

void warn(std::string message, std::vector<std::pair<std::string, std::string>> fields) {
  events::emit(events::Event{events::Level::Warn, kTarget, std::move(message), std::move(fields)});
}

}  // namespace

// --- stop signal

struct StopSignal::Registration::Slot {
  asio::any_io_executor executor;
  std::function<void()> fn;
  std::atomic<bool> active{true};
  // Its lock orders the registration's end against a fire() on another
  // thread: once the registration is gone, nothing is posted to `executor`,
  // whose owner may then go at once.
  std::shared_ptr<StopSignal::Shared> signal;
};

struct StopSignal::Shared {
  std::mutex mutex;
  std::atomic<bool> fired{false};
  std::vector<std::weak_ptr<Registration::Slot>> slots;
};

namespace {
void run_on(const std::shared_ptr<StopSignal::Registration::Slot>& slot) {
  asio::post(slot->executor, [slot] {
    if (slot->active.load()) slot->fn();
  });
}
}  // namespace

StopSignal::StopSignal() : shared_(std::make_shared<Shared>()) {}

void StopSignal::fire() {
  // Posted under the lock (a post never runs the task in place), so that a
  // registration ending meanwhile waits for it or is skipped. The slots are
  // let go after the lock: a callback's captures may end a registration.
  std::vector<std::shared_ptr<Registration::Slot>> taken;
  std::lock_guard lock(shared_->mutex);
  if (shared_->fired.exchange(true)) return;
  for (auto& weak : shared_->slots) {
    auto slot = weak.lock();
    if (slot && slot->active.load()) run_on(slot);
    taken.push_back(std::move(slot));
  }
  shared_->slots.clear();
}

bool StopSignal::fired() const { return shared_->fired.load(); }

StopSignal::Registration StopSignal::on_fire(asio::any_io_executor executor, std::function<void()> fn) const {
  Registration registration;
  registration.slot_ = std::make_shared<Registration::Slot>();
  registration.slot_->executor = std::move(executor);
  registration.slot_->fn = std::move(fn);
  registration.slot_->signal = shared_;
  bool now = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->fired.load()) {
      now = true;
    } else {
      std::erase_if(shared_->slots, [](const auto& weak) { return weak.expired(); });
      shared_->slots.push_back(registration.slot_);
    }
  }
  if (now) run_on(registration.slot_);
  return registration;
}

namespace {
void end(const std::shared_ptr<StopSignal::Registration::Slot>& slot) {
  if (!slot) return;
  std::lock_guard lock(slot->signal->mutex);
  slot->active.store(false);
}
}  // namespace

StopSignal::Registration& StopSignal::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    end(slot_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

StopSignal::Registration::~Registration() { end(slot_); }

// --- loop

bool SeenTokens::insert(std::uint64_t token) {
  if (!tokens_.insert(token).second) return false;
  if (tokens_.size() > kMaxSeenTokens) {
    tokens_.clear();
    tokens_.insert(token);
  }
  return true;
}

asio::awaitable<bool> wait_or_stop(const StopSignal& stop, std::chrono::milliseconds delay) {
  if (stop.fired()) co_return true;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  {
    auto registration = stop.on_fire(executor, [&timer] { timer.cancel(); });
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return stop.fired();
}

asio::awaitable<bool> ended_before_stop(const StopSignal& stop, asio::awaitable<void> call) {
  if (stop.fired()) co_return false;
  // Shared with the call, which may end after this wait is gone.
  struct Race {
    bool ended = false;
    std::exception_ptr failure;
    asio::steady_timer* wake = nullptr;  // the waiter's, while it waits
  };
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  race->wake = &wake;
  asio::co_spawn(executor, std::move(call), [race](std::exception_ptr failure) {
    race->failure = failure;
    race->ended = true;
    if (race->wake != nullptr) race->wake->cancel();
  });
  {
    auto registration = stop.on_fire(executor, [race] {
      if (race->wake != nullptr) race->wake->cancel();
    });
    while (!race->ended && !stop.fired()) {
      boost::system::error_code ignored;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  race->wake = nullptr;
  if (!race->ended) co_return false;
  if (race->failure) std::rethrow_exception(race->failure);
  co_return true;
}

asio::awaitable<void> handle_one(const NodeApi& api, const AppMessage& message,
                                 const std::unordered_set<std::string>& served, SeenTokens& seen, Handler& handler) {
  if (!served.contains(message.topic)) co_return;
  if (!message.reply_token) co_return;
  const std::uint64_t token = *message.reply_token;
  if (!seen.insert(token)) co_return;
  auto payload = message.payload();
  if (!payload) {
    warn("serve: dropping request with undecodable payload", {{"error", payload.error().message()}});
    co_return;
  }
  zu::Bytes answer = co_await handler(message.from, message.topic, std::move(*payload));
  auto posted = co_await api.reply(token, std::move(answer));
  if (!posted) warn("serve: reply failed", {{"error", posted.error().message()}});
}

asio::awaitable<void> serve(NodeApi api, std::vector<std::string> topics, Handler handler, StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  std::unordered_set<std::string> served;
  std::vector<std::string> stream_topics;
  for (const auto& topic : topics) {
    if (served.insert(topic).second) stream_topics.push_back(topic);
  }
  auto delay = kFirstBackoff;

  for (;;) {
    if (stop.fired()) co_return;
    // Calls named first: g++ 12 misplaces a lambda temporary inside a co_await.
    auto open_call = [stream_topics](const NodeApi& node) { return node.messages_stream(stream_topics); };
    auto open = co_await unless_stopped(stop, api, std::move(open_call));
    if (!open) co_return;
    auto& opened = *open;
    if (!opened) {
      warn("serve: messages_stream open failed; backing off", {{"error", opened.error().message()}});
      if (co_await wait_or_stop(stop, delay)) co_return;
      delay = next_backoff(delay);
      continue;
    }
    MessageStream stream = std::move(*opened);

    bool subscribed = true;
    for (const auto& topic : topics) {
      auto subscribe_call = [topic](const NodeApi& node) { return node.subscribe(topic); };
      auto subscribe = co_await unless_stopped(stop, api, std::move(subscribe_call));
      if (!subscribe) {
        stream.close();
        co_return;
      }
      auto& result = *subscribe;
      if (!result) {
        warn("serve: subscribe failed; reconnecting", {{"topic", topic}, {"error", result.error().message()}});
        subscribed = false;
        break;
      }
    }
    if (!subscribed) {
      const bool stopped = co_await wait_or_stop(stop, delay);
      delay = next_backoff(delay);
      stream.close();
      if (stopped) co_return;
      continue;
    }
    delay = kFirstBackoff;

    // A repeat is a token seen on this stream: a node that restarted numbers
    // its reply tokens from the start again, and its new requests must not
    // be taken for ones answered before.
    SeenTokens seen;
    for (;;) {
      if (stop.fired()) {
        stream.close();
        co_return;
      }
      std::optional<sse::StreamItem> item;
      {
        auto registration = stop.on_fire(executor, [&stream] { stream.cancel(); });
        item = co_await stream.next();
      }
      if (stop.fired()) {
        stream.close();
        co_return;
      }
      if (!item) break;  // the node ended the stream: reopen after the back-off
      if (!*item) {
        const auto& error = item->error();
        if (error.kind == sse::StreamError::Kind::Frame) {
          warn("serve: skipping undecodable event", {{"error", error.message}});
          continue;
        }
        warn("serve: stream error; reconnecting", {{"error", error.message}});
        break;
      }
      co_await handle_one(api, **item, served, seen, handler);
    }
    stream.close();
    // Also after a clean end: a node that closes every stream at once must
    // not be asked again in a tight loop.
    if (co_await wait_or_stop(stop, delay)) co_return;
    delay = next_backoff(delay);
  }
}

}  // namespace zu_node_client::serve
