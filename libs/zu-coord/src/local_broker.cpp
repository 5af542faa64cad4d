#include "zu_coord/local_broker.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "broker_request.hpp"
#include "zu/clock.hpp"
#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu_json/json.hpp"
#include "zu_node_client/sse.hpp"

namespace zu_coord {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using zu_node_client::AppMessage;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTokenPrefix = "lbt-";
constexpr auto kIoTimeout = 30s;
constexpr auto kPollInterval = 10ms;
constexpr int kPollsPerKeepAlive = 100;
constexpr std::uint64_t kDefaultRequestMs = 5000;
constexpr std::uint64_t kMaxRequestMs = 30000;
constexpr std::size_t kMaxParked = 1024;
// What the broker holds undelivered for one node (its backlog, its streams'
// queues and its parked requests), counted as the messages' text: past it a
// request to the node is refused and a publication passes the node by.
constexpr std::size_t kMaxHeldBytes = 64u * 1024 * 1024;
// The bodies of every connection being read or waiting for its reply.
constexpr std::size_t kMaxReadingBytes = 256u * 1024 * 1024;

// A body carries an event past a client's line bound, which the client
// then skips while its stream goes on.
static_assert(broker::kMaxBodyBytes > zu_node_client::sse::kMaxLineBytes);

// What one queued copy of a message counts toward kMaxHeldBytes.
std::size_t held_bytes(const AppMessage& m) { return m.from.size() + m.topic.size() + m.payload_hex.size() + 64; }

// A message a stream has yet to write. `number` counts the node's messages
// when it was queued for the streams open then; 0 when it was handed to
// this stream later (from the backlog, parked, or left by a closed stream).
struct Queued {
  AppMessage message;
  std::uint64_t number = 0;
};

// One open event stream of a node: what it takes, what it has yet to write.
struct StreamSlot {
  std::vector<std::string> topics;  // empty: every message
  std::deque<Queued> queue;
  std::uint64_t opened = 0;              // the node's count of messages when it opened
  asio::steady_timer* waiter = nullptr;  // set while the stream is idle
  bool closed = false;                   // the client went away

  bool takes(const std::string& topic) const {
    return topics.empty() || std::find(topics.begin(), topics.end(), topic) != topics.end();
  }
};

// A directed request that only unfiltered streams took, kept for a stream
// that serves its topic and opens a moment later (a service that was just
// started), until the request's own time-out has passed.
struct Parked {
  AppMessage message;
  std::chrono::steady_clock::time_point until;
};

// A message for a node goes to every open stream of the node that takes its
// topic (one process may follow the node through several streams); when none
// does, it waits in the backlog for the next stream or GET /mesh/messages.
struct BrokerNode {
  std::vector<std::string> topics;  // no duplicates, in subscription order
  std::deque<AppMessage> queue;     // the backlog
  std::deque<Parked> parked;        // at most kMaxParked, in expiry order
  std::vector<std::shared_ptr<StreamSlot>> streams;
  std::uint64_t queued = 0;  // messages queued for its streams so far
  std::size_t held = 0;  // held_bytes of every copy in the backlog, the streams' queues and parked

  void release(std::size_t bytes) { held -= std::min(held, bytes); }
  // `now` is read under the nodes lock and every entry is parked for the
  // same time: the deque is in expiry order.
  void park(AppMessage message, std::chrono::steady_clock::time_point now) {
    parked.push_back(Parked{std::move(message), now + std::chrono::milliseconds(kMaxRequestMs)});
    if (parked.size() > kMaxParked) {
      release(held_bytes(parked.front().message));
      parked.pop_front();
    }
  }
  void expire_parked(std::chrono::steady_clock::time_point now) {
    while (!parked.empty() && parked.front().until <= now) {
      release(held_bytes(parked.front().message));
      parked.pop_front();
    }
  }
};

struct PendingReply {
  std::string to;  // the node the request went to: the only one whose reply counts
  std::optional<zu::Bytes> answer;
  asio::steady_timer* waiter = nullptr;  // the request waiting for it
};

// Lock order: nodes before pending. Everything that touches a timer runs on
// the broker's one thread; the tables are also reached from client threads
// (client(), set_revoked()), hence the mutexes.
struct State {
  explicit State(LocalBroker::Options o) : options(o) {}

  LocalBroker::Options options;
  std::mutex tokens_mutex;
  std::unordered_map<std::string, std::string> tokens;  // token -> node id
  std::mutex nodes_mutex;
  std::unordered_map<std::string, BrokerNode> nodes;
  std::mutex blobs_mutex;
  std::unordered_map<std::string, zu::Bytes> blobs;
  // Body bytes of open connections, at most kMaxReadingBytes; the broker's
  // thread only.
  std::size_t reading = 0;
  std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingReply>> pending;
  std::atomic<std::uint64_t> counter{1};
  std::atomic<bool> drop_requests{false};
  std::atomic<bool> stall{false};
  std::atomic<bool> stall_advertise{false};
  std::atomic<std::size_t> subscribes_to_refuse{0};
  std::atomic<std::size_t> subscribes_refused{0};
  std::atomic<std::size_t> revoked_lists_to_refuse{0};
  std::mutex revoked_mutex;
  std::vector<zu_node_client::R> revoked;

  std::string node_of(const std::string& token) {
    std::lock_guard lock(tokens_mutex);
    auto it = tokens.find(token);
    return it == tokens.end() ? std::string() : it->second;
  }

  // With nodes_mutex held. False, with nothing queued, when the copies
  // would take the node past kMaxHeldBytes.
  bool enqueue(BrokerNode& node, AppMessage message) {
    std::size_t copies = 0;
    bool served = false;  // by a stream that asked for this topic by name
    for (const auto& slot : node.streams) {
      if (!slot->takes(message.topic)) continue;
      ++copies;
      served = served || !slot->topics.empty();
    }
    const bool park = copies > 0 && !served && message.reply_token && options.topic_filter;
    const auto now = std::chrono::steady_clock::now();
    node.expire_parked(now);
    const std::size_t adding = held_bytes(message) * (std::max<std::size_t>(copies, 1) + (park ? 1 : 0));
    if (node.held + adding > kMaxHeldBytes) return false;
    node.held += adding;
    if (copies > 0) ++node.queued;
    for (auto& slot : node.streams) {
      if (!slot->takes(message.topic)) continue;
      slot->queue.push_back(Queued{message, node.queued});
      if (slot->waiter != nullptr) slot->waiter->cancel();
    }
    if (copies == 0) {
      node.queue.push_back(std::move(message));
    } else if (park) {
      node.park(std::move(message), now);
    }
    return true;
  }

  // Takes `bytes` toward kMaxReadingBytes; false when they do not fit.
  bool reserve_reading(std::size_t bytes) {
    if (bytes > kMaxReadingBytes - reading) return false;
    reading += bytes;
    return true;
  }

  std::mutex discovery_mutex;
  std::unordered_map<std::string, std::vector<std::string>> providers;  // service -> node ids, first first
};

std::string hex_sha256(std::string_view text) { return zu::hex_encode(zu::sha256(zu::as_bytes(text))); }

zu_json::Value message_value(const AppMessage& m) {
  zu_json::Value v;
  v["from"] = m.from;
  v["topic"] = m.topic;
  v["payload_hex"] = m.payload_hex;
  v["received_at"] = m.received_at;
  if (m.reply_token) v["reply_token"] = *m.reply_token;
  return v;
}

broker::Answer unknown_endpoint() { return broker::text_answer("404 Not Found", "unknown endpoint"); }

// --- endpoints that answer at once

// Counts one down from `left` unless it is 0; true when it did.
bool take_one(std::atomic<std::size_t>& left) {
  std::size_t now = left.load();
  while (now > 0 && !left.compare_exchange_weak(now, now - 1)) {
  }
  return now > 0;
}

broker::Answer subscribe(State& st, const std::string& caller, const zu_json::Value& body) {
  if (take_one(st.subscribes_to_refuse)) {
    ++st.subscribes_refused;
    return broker::text_answer("503 Service Unavailable", "subscribe refused");
  }
  std::string topic = broker::text_member(body, "topic");
  std::lock_guard lock(st.nodes_mutex);
  auto& node = st.nodes[caller];
  if (std::find(node.topics.begin(), node.topics.end(), topic) == node.topics.end()) {
    node.topics.push_back(std::move(topic));
  }
  return broker::json_answer("{}");
}

broker::Answer publish(State& st, const std::string& caller, const zu_json::Value& body) {
  const std::string topic = broker::text_member(body, "topic");
  const std::string payload_hex = broker::text_member(body, "payload_hex");
  const std::uint64_t now = zu::unix_s();
  std::lock_guard lock(st.nodes_mutex);
  for (auto& [id, node] : st.nodes) {
    if (id == caller) continue;
    if (std::find(node.topics.begin(), node.topics.end(), topic) == node.topics.end()) continue;
    (void)st.enqueue(node, AppMessage{caller, topic, payload_hex, now, std::nullopt});  // a full node misses it
  }
  return broker::json_answer("{}");
}

// Always {}: a caller learns nothing of tokens that are not its own.
broker::Answer reply(State& st, const std::string& caller, const zu_json::Value& body) {
  const std::uint64_t token = broker::unsigned_member(body, "token", 0);
  auto bytes = zu::hex_decode(broker::text_member(body, "payload_hex"));
  zu::Bytes payload = bytes ? std::move(*bytes) : zu::Bytes{};
  std::lock_guard lock(st.pending_mutex);
  // Only the node the request went to may answer it.
  if (auto it = st.pending.find(token); it != st.pending.end() && it->second->to == caller) {
    it->second->answer = std::move(payload);
    if (it->second->waiter != nullptr) it->second->waiter->cancel();
  }
  return broker::json_answer("{}");
}

broker::Answer take_messages(State& st, const std::string& caller) {
  std::deque<AppMessage> taken;
  {
    std::lock_guard lock(st.nodes_mutex);
    if (auto it = st.nodes.find(caller); it != st.nodes.end()) {
      taken.swap(it->second.queue);
      for (const auto& m : taken) it->second.release(held_bytes(m));
    }
  }
  zu_json::Value list = zu_json::Value::array();
  for (const auto& m : taken) list.push_back(message_value(m));
  return broker::json_answer(zu_json::to_compact(list));
}

broker::Answer status(const std::string& caller) {
  zu_json::Value v;
  v["node_id"] = caller;
  v["height"] = 0;
  v["difficulty"] = 1;
  v["balance"] = "0";
  return broker::json_answer(zu_json::to_compact(v));
}

broker::Answer put_blob(State& st, const std::string& body) {
  std::string hash = hex_sha256(body);
  {
    std::lock_guard lock(st.blobs_mutex);
    st.blobs.insert_or_assign(hash, zu::Bytes(body.begin(), body.end()));
  }
  zu_json::Value v;
  v["hash"] = std::move(hash);
  return broker::json_answer(zu_json::to_compact(v));
}

broker::Answer get_blob(State& st, std::string_view hash) {
  std::lock_guard lock(st.blobs_mutex);
  auto it = st.blobs.find(std::string(hash));
  if (it == st.blobs.end()) return broker::text_answer("404 Not Found", "blob not found");
  return broker::Answer{"200 OK", "application/octet-stream", std::string(zu::as_text(it->second))};
}

broker::Answer list_revoked(State& st) {
  if (take_one(st.revoked_lists_to_refuse)) {
    return broker::text_answer("503 Service Unavailable", "revoked list refused");
  }
  zu_json::Value list = zu_json::Value::array();
  std::lock_guard lock(st.revoked_mutex);
  for (const auto& r : st.revoked) {
    zu_json::Value v;
    v["issuer"] = r.issuer;
    v["nonce"] = r.nonce;
    list.push_back(std::move(v));
  }
  return broker::json_answer(zu_json::to_compact(list));
}

broker::Answer revoke(State& st, const std::string& caller, const zu_json::Value& body) {
  if (caller.empty()) return broker::text_answer("403 Forbidden", "unknown token");
  const auto* nonce = body.find("nonce");
  if (nonce == nullptr || nonce->if_unsigned() == nullptr) {
    return broker::text_answer("400 Bad Request", "nonce must be an unsigned integer");
  }
  {
    std::lock_guard lock(st.revoked_mutex);
    st.revoked.push_back(zu_node_client::R{caller, *nonce->if_unsigned()});
  }
  zu_json::Value v;
  v["tx_id"] = "tx-" + std::to_string(st.counter.fetch_add(1));
  return broker::json_answer(zu_json::to_compact(v));
}

broker::Answer advertise(State& st, const std::string& caller, const zu_json::Value& body) {
  const std::string service = broker::text_member(body, "service");
  std::lock_guard lock(st.discovery_mutex);
  auto& nodes = st.providers[service];
  if (!caller.empty() && std::find(nodes.begin(), nodes.end(), caller) == nodes.end()) nodes.push_back(caller);
  return broker::json_answer("{}");
}

broker::Answer find_providers(State& st, std::string_view service) {
  zu_json::Value v;
  v["providers"] = zu_json::Value::array();
  std::lock_guard lock(st.discovery_mutex);
  if (auto it = st.providers.find(std::string(service)); it != st.providers.end()) {
    for (const auto& id : it->second) v["providers"].push_back(id);
  }
  return broker::json_answer(zu_json::to_compact(v));
}

// --- the directed request: waits for its reply

asio::awaitable<broker::Answer> request(std::shared_ptr<State> st, std::string caller, zu_json::Value body) {
  if (st->drop_requests.load()) co_return broker::text_answer("504 Gateway Timeout", "request dropped");
  const std::uint64_t token = st->counter.fetch_add(1);
  auto pending = std::make_shared<PendingReply>();
  pending->to = broker::text_member(body, "to");
  {
    std::lock_guard lock(st->pending_mutex);
    st->pending.emplace(token, pending);
  }
  {
    std::lock_guard lock(st->nodes_mutex);
    auto it = st->nodes.find(pending->to);
    const bool routed = it != st->nodes.end();
    const bool queued = routed && st->enqueue(it->second, AppMessage{caller, broker::text_member(body, "topic"),
                                                                     broker::text_member(body, "payload_hex"),
                                                                     zu::unix_s(), token});
    if (!queued) {
      std::lock_guard pending_lock(st->pending_mutex);
      st->pending.erase(token);
      if (!routed) co_return broker::text_answer("504 Gateway Timeout", "no route");
      co_return broker::text_answer("503 Service Unavailable", "the recipient has too much waiting for it");
    }
  }

  const std::uint64_t timeout_ms =
      std::min(broker::unsigned_member(body, "timeout_ms", kDefaultRequestMs), kMaxRequestMs);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(timeout_ms));
  bool answered = false;
  {
    std::lock_guard lock(st->pending_mutex);
    answered = pending->answer.has_value();
    if (!answered) pending->waiter = &timer;
  }
  if (!answered) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::optional<zu::Bytes> answer;
  {
    std::lock_guard lock(st->pending_mutex);
    st->pending.erase(token);
    pending->waiter = nullptr;
    answer = std::move(pending->answer);
  }
  if (!answer) co_return broker::text_answer("504 Gateway Timeout", "request timed out");
  zu_json::Value v;
  v["payload_hex"] = zu::hex_encode(*answer);
  co_return broker::json_answer(zu_json::to_compact(v));
}

asio::awaitable<broker::Answer> route(std::shared_ptr<State> st, const broker::RequestHead& head,
                                      const std::string& caller, const std::string& body) {
  const std::string& m = head.method;
  const std::string& p = head.path;
  if (m == "POST" && p == "/mesh/subscribe") co_return subscribe(*st, caller, broker::body_object(body));
  if (m == "POST" && p == "/mesh/publish") co_return publish(*st, caller, broker::body_object(body));
  if (m == "POST" && p == "/mesh/request") co_return co_await request(st, caller, broker::body_object(body));
  if (m == "POST" && p == "/mesh/reply") co_return reply(*st, caller, broker::body_object(body));
  if (m == "GET" && p == "/mesh/messages") co_return take_messages(*st, caller);
  if (m == "GET" && p == "/status") co_return status(caller);
  if (m == "GET" && p == "/health") co_return broker::json_answer("{}");
  if (m == "POST" && p == "/discovery/advertise") co_return advertise(*st, caller, broker::body_object(body));
  if (m == "GET" && p.starts_with("/discovery/find/")) co_return find_providers(*st, std::string_view(p).substr(16));
  if (m == "POST" && p == "/blobs") co_return put_blob(*st, body);
  if (m == "GET" && p.starts_with("/blobs/")) co_return get_blob(*st, std::string_view(p).substr(7));
  if (st->options.capabilities) {
    if (m == "GET" && p == "/capabilities/revoked") co_return list_revoked(*st);
    if (m == "POST" && p == "/capabilities/revoke") co_return revoke(*st, caller, broker::body_object(body));
  }
  co_return unknown_endpoint();
}

// --- connections

asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view bytes) {
  boost::system::error_code ec;
  stream.expires_after(kIoTimeout);
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Registers a stream of `caller` and hands it the backlog it takes; the
// returned guard unregisters it, handing what it had not written yet to the
// node's other streams that take it and lack a copy (opened since it was
// queued), or back to the backlog when none takes it.
class StreamRegistration {
 public:
  StreamRegistration(std::shared_ptr<State> st, std::string caller, std::vector<std::string> topics)
      : st_(std::move(st)), caller_(std::move(caller)), slot_(std::make_shared<StreamSlot>()) {
    slot_->topics = std::move(topics);
    std::lock_guard lock(st_->nodes_mutex);
    auto& node = st_->nodes[caller_];
    for (auto m = node.queue.begin(); m != node.queue.end();) {
      if (!slot_->takes(m->topic)) {
        ++m;
        continue;
      }
      slot_->queue.push_back(Queued{std::move(*m), 0});
      m = node.queue.erase(m);
    }
    if (!slot_->topics.empty()) {
      const auto now = std::chrono::steady_clock::now();
      for (auto p = node.parked.begin(); p != node.parked.end();) {
        if (p->until <= now || !slot_->takes(p->message.topic)) {
          ++p;
          continue;
        }
        slot_->queue.push_back(Queued{std::move(p->message), 0});
        p = node.parked.erase(p);
      }
    }
    slot_->opened = node.queued;
    node.streams.push_back(slot_);
  }
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;
  ~StreamRegistration() {
    std::lock_guard lock(st_->nodes_mutex);
    auto it = st_->nodes.find(caller_);
    if (it == st_->nodes.end()) return;
    auto& node = it->second;
    std::erase(node.streams, slot_);
    std::deque<AppMessage> back;
    const auto now = std::chrono::steady_clock::now();
    for (auto& queued : slot_->queue) {
      AppMessage& m = queued.message;
      bool named = false;
      bool any = false;
      // Streams opened since the message was queued hold no copy of it.
      std::vector<StreamSlot*> without;
      for (const auto& other : node.streams) {
        if (!other->takes(m.topic)) continue;
        any = true;
        named = named || !other->topics.empty();
        if (queued.number == 0 || other->opened >= queued.number) without.push_back(other.get());
      }
      if (!any) {
        back.push_back(std::move(m));
      } else if (!named && m.reply_token && !slot_->topics.empty()) {
        // The service's own stream went away with the request unwritten.
        node.park(std::move(m), now);
      } else {
        node.held += held_bytes(m) * without.size();
        node.release(held_bytes(m));
        for (StreamSlot* other : without) {
          other->queue.push_back(Queued{m, 0});
          if (other->waiter != nullptr) other->waiter->cancel();
        }
      }
    }
    node.queue.insert(node.queue.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
  }

  StreamSlot& slot() { return *slot_; }
  const std::shared_ptr<StreamSlot>& shared_slot() const { return slot_; }

 private:
  std::shared_ptr<State> st_;
  std::string caller_;
  std::shared_ptr<StreamSlot> slot_;
};

// The caller's messages as events, until a write fails. `topics` empty:
// every message; otherwise only those, the rest left for other streams.
asio::awaitable<void> event_stream(std::shared_ptr<State> st, beast::tcp_stream& stream, std::string caller,
                                   std::vector<std::string> topics) {
  // Registered before the head goes out: once a client sees the stream
  // open, nothing sent to it can miss the stream.
  StreamRegistration registration(st, caller, std::move(topics));
  if (!co_await write_all(stream, broker::kStreamHead)) co_return;
  StreamSlot& slot = registration.slot();
  // The client sends nothing more: a read that ends means it has gone, and
  // the stream unregisters at once instead of at its next failed write.
  auto byte = std::make_shared<std::array<char, 1>>();
  stream.socket().async_read_some(
      asio::buffer(*byte), [st, byte, watched = registration.shared_slot()](const boost::system::error_code&, std::size_t) {
        std::lock_guard lock(st->nodes_mutex);
        watched->closed = true;
        if (watched->waiter != nullptr) watched->waiter->cancel();
      });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int idle = 0;
  for (;;) {
    std::string batch;
    std::deque<Queued> taken;
    {
      std::lock_guard lock(st->nodes_mutex);
      if (slot.closed) co_return;
      for (const auto& m : slot.queue) batch += "data: " + m.message.to_json() + "\n\n";
      taken.swap(slot.queue);
    }
    if (!batch.empty()) {
      const bool written = co_await write_all(stream, batch);
      std::lock_guard lock(st->nodes_mutex);
      if (!written) {
        // Not delivered: back to the node with the stream's other messages.
        slot.queue.insert(slot.queue.begin(), std::make_move_iterator(taken.begin()),
                          std::make_move_iterator(taken.end()));
        co_return;
      }
      if (auto node = st->nodes.find(caller); node != st->nodes.end()) {
        for (const auto& m : taken) node->second.release(held_bytes(m.message));
      }
      idle = 0;
      continue;
    }
    if (++idle >= kPollsPerKeepAlive) {
      if (!co_await write_all(stream, broker::kKeepAlive)) co_return;
      idle = 0;
    }
    // One poll interval, cut short when a message is queued for the stream.
    {
      std::lock_guard lock(st->nodes_mutex);
      if (slot.closed) co_return;
      if (!slot.queue.empty()) continue;
      slot.waiter = &timer;
    }
    timer.expires_after(kPollInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(st->nodes_mutex);
    slot.waiter = nullptr;
  }
}

asio::awaitable<void> connection(std::shared_ptr<State> st, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  std::string buffer;
  std::array<char, 4096> chunk{};
  std::size_t head_end = std::string::npos;
  boost::system::error_code ec;
  // One limit for the whole request: a byte now and then must not keep a
  // connection (and its share of kMaxReadingBytes) for ever.
  stream.expires_after(st->options.request_limit);
  while (head_end == std::string::npos) {
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    const std::size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    buffer.append(chunk.data(), n);
    head_end = buffer.find("\r\n\r\n", from);
    if (head_end == std::string::npos && buffer.size() > broker::kMaxHeadBytes) co_return;
  }
  const broker::RequestHead head = broker::parse_request_head(std::string_view(buffer).substr(0, head_end));
  // A length from the client is not an allocation size: the body grows only
  // as bytes arrive, and past the bound the connection ends.
  if (head.content_length > broker::kMaxBodyBytes) co_return;
  // The bodies held at once are bounded too, a flood of large requests
  // refused rather than read.
  const std::size_t reserved = static_cast<std::size_t>(head.content_length);
  if (!st->reserve_reading(reserved)) {
    const auto busy = broker::text_answer("503 Service Unavailable", "too many large requests at once");
    (void)co_await write_all(stream, broker::serialize(busy));
    stream.socket().close(ec);
    co_return;
  }
  struct Release {
    State& st;
    std::size_t bytes;
    ~Release() { st.reading -= bytes; }
  } release{*st, reserved};
  std::string body = buffer.substr(head_end + 4);
  while (body.size() < head.content_length) {
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    body.append(chunk.data(), n);
  }
  if (body.size() > head.content_length) body.resize(head.content_length);

  const std::string caller = st->node_of(head.token);

  const bool advertise = head.method == "POST" && head.path == "/discovery/advertise";
  const auto stalled = [&st, advertise] { return st->stall.load() || (advertise && st->stall_advertise.load()); };
  if (stalled()) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (stalled()) {
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  if (head.from_web_page) {
    const auto refused = broker::text_answer("403 Forbidden", "request from a web page refused");
    (void)co_await write_all(stream, broker::serialize(refused));
  } else if (head.method == "GET" && head.path == "/mesh/messages/stream") {
    co_await event_stream(st, stream, caller, {});
  } else if (head.method == "GET" && st->options.topic_filter && head.path.starts_with("/mesh/messages/stream?")) {
    const std::string query = head.path.substr(head.path.find('?') + 1);
    co_await event_stream(st, stream, caller, broker::split_topics(broker::query_value(query, "topics")));
  } else {
    const broker::Answer answer = co_await route(st, head, caller, body);
    (void)co_await write_all(stream, broker::serialize(answer));
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st, tcp::acceptor& acceptor) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    tcp::socket socket(executor);
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: skip it, without spinning.
      asio::steady_timer pause(executor, 10ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(executor, connection(st, std::move(socket)), asio::detached);
  }
}

LocalBroker::Identity make_identity(State& st) {
  LocalBroker::Identity identity;
  identity.token = std::string(kTokenPrefix) + std::to_string(st.counter.fetch_add(1));
  identity.node_id = hex_sha256(identity.token);
  {
    std::lock_guard lock(st.tokens_mutex);
    st.tokens.insert_or_assign(identity.token, identity.node_id);
  }
  std::lock_guard lock(st.nodes_mutex);
  st.nodes.try_emplace(identity.node_id);
  return identity;
}

}  // namespace

struct LocalBroker::Impl {
  asio::io_context io{1};
  std::shared_ptr<State> state;
  tcp::acceptor acceptor{io};
  std::string base_url;
  std::uint16_t port = 0;
  std::vector<LocalBroker::Identity> clients;  // made before serving
  std::thread thread;

  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
    // Connections still open die with the context; drop what points at their timers.
    std::lock_guard nodes_lock(state->nodes_mutex);
    for (auto& [id, node] : state->nodes) {
      for (auto& slot : node.streams) slot->waiter = nullptr;
    }
    std::lock_guard pending_lock(state->pending_mutex);
    state->pending.clear();
  }
};

zu::Expected<LocalBroker, zu::Error> LocalBroker::start() { return start(Options{}); }

zu::Expected<LocalBroker, zu::Error> LocalBroker::start(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->state = std::make_shared<State>(options);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return zu::unexpected(zu::Error(ec.message()).context("bind mock broker"));
  const auto bound = impl->acceptor.local_endpoint(ec);
  if (ec) return zu::unexpected(zu::Error(ec.message()).context("addr"));
  impl->port = bound.port();
  impl->base_url = "http://127.0.0.1:" + std::to_string(impl->port);
  // Before the first accept: a client of a broker restarted on its port may
  // already be knocking with its token.
  for (unsigned i = 0; i < options.clients; ++i) impl->clients.push_back(make_identity(*impl->state));

  asio::co_spawn(impl->io, accept_loop(impl->state, impl->acceptor), asio::detached);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return LocalBroker(std::move(impl));
}

LocalBroker::~LocalBroker() = default;

const std::string& LocalBroker::base_url() const { return impl_->base_url; }

std::uint16_t LocalBroker::port() const { return impl_->port; }

const std::vector<LocalBroker::Identity>& LocalBroker::clients() const { return impl_->clients; }

LocalBroker::Identity LocalBroker::new_identity() { return make_identity(*impl_->state); }

zu_node_client::NodeApi LocalBroker::client() { return client(zu_node_client::Timeouts{}); }

zu_node_client::NodeApi LocalBroker::client(zu_node_client::Timeouts timeouts) {
  Identity identity = new_identity();
  return zu_node_client::NodeApi(impl_->base_url, identity.token, timeouts);
}

bool LocalBroker::set_drop_requests(bool on) { return impl_->state->drop_requests.exchange(on); }

bool LocalBroker::set_stall(bool on) { return impl_->state->stall.exchange(on); }
bool LocalBroker::set_stall_advertise(bool on) { return impl_->state->stall_advertise.exchange(on); }

void LocalBroker::refuse_subscribes(std::size_t count) { impl_->state->subscribes_to_refuse = count; }

std::size_t LocalBroker::subscribes_refused() const { return impl_->state->subscribes_refused.load(); }

std::size_t LocalBroker::open_streams(const std::string& node_id) const {
  State& st = *impl_->state;
  std::lock_guard lock(st.nodes_mutex);
  auto it = st.nodes.find(node_id);
  return it == st.nodes.end() ? 0 : it->second.streams.size();
}

void LocalBroker::deliver(const std::string& node_id, AppMessage message) {
  asio::post(impl_->io, [st = impl_->state, node_id, message = std::move(message)]() mutable {
    std::lock_guard lock(st->nodes_mutex);
    (void)st->enqueue(st->nodes[node_id], std::move(message));
  });
}

void LocalBroker::set_revoked(std::vector<zu_node_client::R> revoked) {
  std::lock_guard lock(impl_->state->revoked_mutex);
  impl_->state->revoked = std::move(revoked);
}

void LocalBroker::refuse_revoked_lists(std::size_t count) { impl_->state->revoked_lists_to_refuse = count; }

std::vector<zu_node_client::R> LocalBroker::revoked() const {
  std::lock_guard lock(impl_->state->revoked_mutex);
  return impl_->state->revoked;
}

}  // namespace zu_coord
