/*
 * Client for a key-value namespace that some node of the mesh hosts, reached through the HTTP
 * interface of one node. get, put, del and list_page each build a JSON request for request(),
 * which finds the host, sends the request through /mesh/request and unpacks the reply.
 * resolve_host uses a known host first, then tries discovery, self-provisioning and the relay
 * variable, and holds the result against the pinned host. remember_host records the host only
 * after it has answered. Const methods update the shared State under host_mutex, which is not held
 * across a co_await.
 */
#include "zu_iam/kv_store/kv_store.hpp"

#include <mutex>

#include "zu/env.hpp"
#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_iam/authkv/kv_records.hpp"
#include "zu_iam/kvhost/ctl_records.hpp"
#include "zu_iam/kvhost/kvhost.hpp"
#include "zu_http/client.hpp"
#include "zu_json/json.hpp"
#include "zu_node_client/node_api.hpp"

namespace zu_iam::kv_store {
namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Time a node gets beyond a directed request's own timeout_ms, and for the
// calls that have none.
constexpr milliseconds kTransportLimit{10'000};
constexpr milliseconds kConnectLimit{10'000};
// Largest answer body read into memory.
constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;

// One exchange with the node: "{METHOD} {url}: {step}: {cause}" when it
// fails (an answer of any status is not a failure).
asio::awaitable<zu::Expected<zu_http::Answer, zu::Error>> exchange_with_node(zu_http::Method method, std::string url,
                                                                            std::optional<std::string> authorization,
                                                                            std::optional<std::string> json_body,
                                                                            milliseconds limit) {
  zu_http::Request request;
  request.method = method;
  request.url = std::move(url);
  if (authorization) request.headers.emplace_back("Authorization", std::move(*authorization));
  if (json_body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json_body);
  const zu_http::Limits limits{limit, kConnectLimit, kMaxBodyBytes};
  auto answer = co_await zu_http::exchange(std::move(request), limits);
  if (!answer) co_return zu::unexpected(answer.error().error());
  co_return std::move(*answer);
}

std::string status_text(unsigned status) { return zu_node_client::status_text(status); }

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

// A non-blank override variable, trimmed.
std::optional<std::string> override_var(const char* name) {
  auto value = zu::env_var(name);
  if (!value) return std::nullopt;
  const auto trimmed = zu::trim_unicode(*value);
  // A variable that is set but blank counts as not set.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A node id in the form the mesh addresses: 64 hexadecimal digits, written
// in lower case; none for anything else.
std::optional<std::string> node_id_of(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string id;
  id.reserve(64);
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      id += c;
    } else if (c >= 'a' && c <= 'f') {
      id += c;
    } else if (c >= 'A' && c <= 'F') {
      // Ids are compared as plain strings with pins and discovery results, so one spelling is
      // needed: 'C' - 'A' + 'a' gives 'c'.
      id += static_cast<char>(c - 'A' + 'a');
    } else {
      return std::nullopt;
    }
  }
  return id;
}

// The value goes through the JSON writer so that it appears quoted, with control characters
// escaped.
std::string not_a_node_id(const char* name, std::string_view value) {
  return std::string(name) + " env override: " + zu_json::to_compact(zu_json::Value(std::string(value))) +
         " is not a 64-hex node id (fix or unset it)";
}

}  // namespace

std::optional<std::string> discovery_provider(const zu_json::Value& body,
                                              const std::optional<std::string>& preferred) {
  // The list is either the body itself or a member of it. The first of the three names that holds
  // an array wins; a member of another type is passed over.
  const zu_json::Array* candidates = body.if_array();
  if (candidates == nullptr) {
    for (const char* name : {"providers", "nodes", "node_ids"}) {
      if (const auto* list = body.find(name); list != nullptr && list->is_array()) {
        candidates = list->if_array();
        break;
      }
    }
  }
  if (candidates == nullptr) return std::nullopt;
  // Only a 64-hex node id is used; anything else is passed over.
  std::optional<std::string> first;
  for (const auto& candidate : *candidates) {
    const std::string* text = candidate.if_string();
    if (text == nullptr && candidate.is_object()) {
      // node_id takes precedence over id: when node_id is present but is not a string, the entry
      // is skipped without looking at id.
      if (const auto* node_id = candidate.find("node_id")) {
        text = node_id->if_string();
      } else if (const auto* id = candidate.find("id")) {
        text = id->if_string();
      }
    }
    if (text == nullptr) continue;
    auto id = node_id_of(*text);
    if (!id) continue;
    // Without a preference the first usable id is returned at once. With one, the walk goes on and
    // `first` is the fallback: preferring b, the list {a, b} gives b and {a, c} gives a. *id is in
    // lower case here, so *preferred must be too in order to match.
    if (!preferred || *id == *preferred) return id;
    if (!first) first = std::move(id);
  }
  return first;
}

namespace {
std::string compact(const zu_json::Value& value) { return zu_json::to_compact(value); }
}  // namespace

std::string NoKvHost::message() const {
  std::string text = "no zu-kv host serves namespace " + ns + " (service " + service + ").\nTried, in order:\n";
  for (const auto& line : tried) text += "  - " + line + "\n";
  text +=
      "Fix (any one):\n"
      "  1. run the zu-iam daemon on this node so it hosts vault namespaces on demand:\n"
      "       zu app install zu-iam    (its daemon serves zu-iam/kvhost/ctl)\n"
      "  2. point at an explicit host:  export ZU_KV_NODE=<64-hex node id>\n"
      "This vault operation DID NOT run.";
  return text;
}

std::string NoKvHost::debug_text() const {
  std::string tried_text;
  for (const auto& line : tried) tried_text += (tried_text.empty() ? "" : ", ") + zu::debug_quote(line);
  return "NoKvHost { ns: " + zu::debug_quote(ns) + ", service: " + zu::debug_quote(service) + ", tried: [" +
         tried_text + "] }";
}

// Flattens a NoKvHost into its full help text, so callers that only know zu::Error still show
// every step that was tried.
zu::Error KvError::to_error() const {
  if (const auto* none = no_host()) return zu::Error(none->message());
  return std::get<zu::Error>(value_);
}

std::string KvError::message() const { return to_error().message(); }

// What a KvStore knows of its node, namespace and host. It sits behind a shared_ptr, so const
// methods can update the host and the pin flags.
struct KvStore::State {
  std::string node;
  std::string topic;
  std::string service;
  std::optional<std::string> token;
  std::optional<std::string> caps;
  // Taken around host, pin, pin_settled and ask_override once the store is in use; the other
  // members are set while the store is built and then read without it. It is mutable because
  // resolve_host locks it through a const State.
  mutable std::mutex host_mutex;
  std::optional<std::string> host;
  std::optional<std::string> bad_override;  // why ZU_KV_NODE cannot be used
  std::optional<HostPin> pin;
  bool pin_settled = false;  // the pin names the host in use (or was just written)
  bool ask_override = false;  // ZU_KV_NODE names a host the pin does not: ask it to host first

  // "Bearer {token}" for a plain-http node; none otherwise, and none for a
  // token that could not travel in a header line.
  std::optional<std::string> authorization() const {
    if (!token || token->empty() || !node.starts_with("http://")) return std::nullopt;
    for (char ch : *token) {
      // Without the cast, a byte such as 0xE9 would be -23 where char is signed, and would be
      // refused as a control character.
      const auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    }
    return "Bearer " + *token;
  }

  asio::awaitable<zu::Expected<zu_http::Answer, zu::Error>> get(std::string path) const {
    co_return co_await exchange_with_node(zu_http::Method::Get, node + path, authorization(), std::nullopt,
                                         kTransportLimit);
  }

  asio::awaitable<zu::Expected<zu_http::Answer, zu::Error>> mesh_request(std::string to, std::string on_topic,
                                                                        const std::string& payload,
                                                                        std::uint64_t timeout_ms) const {
    zu_json::Value body;
    // Hex lets any payload bytes travel inside a JSON string.
    body["payload_hex"] = zu::hex_encode(zu::as_bytes(payload));
    body["timeout_ms"] = timeout_ms;
    body["to"] = std::move(to);
    body["topic"] = std::move(on_topic);
    // The node gets timeout_ms for the mesh request, and this side waits 10 seconds longer, so the
    // node can still report its own timeout. A timeout_ms of 5000 gives a limit of 15000 ms.
    co_return co_await exchange_with_node(zu_http::Method::Post, node + "/mesh/request", authorization(),
                                          compact(body), milliseconds(timeout_ms) + kTransportLimit);
  }

  // Asks the kv-host manager of node `to` to host namespace `ns`: none when
  // it took it on, else why not.
  asio::awaitable<std::optional<std::string>> ask_to_host(const std::string& to, const std::string& ns) const {
    zu_json::Value ask;
    ask["op"] = "host";
    ask["ns"] = ns;
    auto answer = co_await mesh_request(to, std::string(kControlTopic), compact(ask), kProvisionTimeoutMs);
    // Each failure comes back as a line ready for the `tried` list, never as an error, so
    // resolve_host can move on to its next step.
    if (!answer) co_return "self-provision: " + answer.error().message();
    if (!is_2xx(answer->status)) {
      co_return "self-provision: no kv-host manager answered on this node (HTTP " + status_text(answer->status) +
          " \xE2\x80\x94 is the zu-iam daemon running?)";
    }
    // The reply is wrapped three deep: a JSON body, hex in payload_hex, and JSON again inside
    // that. A failure at any layer leaves `reply` empty and ends in the one message below.
    std::optional<zu_json::Value> reply;
    if (auto body = zu_json::parse(answer->body)) {
      if (const auto* hex = body->find("payload_hex"); hex != nullptr && hex->is_string()) {
        if (auto bytes = zu::hex_decode(*hex->if_string())) {
          if (auto value = zu_json::parse(zu::as_text(*bytes))) reply = std::move(*value);
        }
      }
    }
    if (!reply) co_return "self-provision: kv-host reply undecodable";
    const auto verdict = kvhost::ControlAnswer::from_value(*reply);
    if (verdict.accepted) co_return std::nullopt;
    co_return "self-provision: kv-host answered but refused: " + verdict.reason;
  }
};

KvStore::KvStore(std::string_view ns, std::string node, std::optional<std::string> token)
    : state_(std::make_shared<State>()) {
  state_->node = std::move(node);
  state_->topic = kv_topic(ns);
  state_->service = discovery_key(ns);
  state_->token = std::move(token);
  if (auto value = override_var("ZU_KV_NODE")) {
    // The override goes into the same slot as a resolved host, so resolve_host returns it without
    // any discovery. A bad value cannot be reported from a constructor; it is kept and returned by
    // the first resolve_host.
    state_->host = node_id_of(*value);
    if (!state_->host) state_->bad_override = not_a_node_id("ZU_KV_NODE", *value);
  }
}

KvStore KvStore::with_host_pin(HostPin pin) && {
  std::lock_guard lock(state_->host_mutex);
  // With ZU_KV_NODE naming A: a pin on A is settled at once, while a pin on B, or a pin with no
  // host yet, leaves A to be asked and then remembered. Both flags must be worked out before `pin`
  // is moved from below.
  state_->pin_settled = pin.host && state_->host && *pin.host == *state_->host;
  // A host only ZU_KV_NODE names is accepted by the user: asked to host the
  // namespace, as self-provisioning would ask it, since only a node that
  // already hosts it could answer otherwise.
  state_->ask_override = state_->host && !state_->pin_settled;
  state_->pin = std::move(pin);
  return std::move(*this);
}

KvStore KvStore::with_caps(std::string_view caps) && {
  // Blank caps clear the stored ones, so no "caps" member is sent; other text is kept untrimmed.
  if (zu::trim_unicode(caps).empty()) {
    state_->caps.reset();
  } else {
    state_->caps = std::string(caps);
  }
  return std::move(*this);
}

const std::string& KvStore::node() const { return state_->node; }
const std::string& KvStore::topic() const { return state_->topic; }
const std::string& KvStore::service() const { return state_->service; }
const std::optional<std::string>& KvStore::caps() const { return state_->caps; }

std::string KvStore::ns() const {
  const std::string& topic = state_->topic;
  // The prefix takes 6 characters and the suffix 2, so "zu-kv/vault/1" (13) gives substr(6, 5),
  // "vault". The size test matters for "zu-kv/1": prefix and suffix both match there by sharing a
  // slash, and 7 - 8 would wrap around.
  if (topic.size() >= 8 && topic.starts_with("zu-kv/") && topic.ends_with("/1")) {
    return topic.substr(6, topic.size() - 8);
  }
  return topic;
}

std::optional<std::string> KvStore::cached_host() const {
  std::lock_guard lock(state_->host_mutex);
  return state_->host;
}

asio::awaitable<KvResult<std::string>> KvStore::resolve_host() const {
  if (auto host = cached_host()) {
    bool ask = false;
    {
      std::lock_guard lock(state_->host_mutex);
      // Taking the flag by swap means only one caller sends the request to host, even when several
      // resolve at once. The lock is dropped before the co_await below.
      std::swap(ask, state_->ask_override);
    }
    // Best effort: the request that follows tells whether the node serves it.
    if (ask) (void)co_await state_->ask_to_host(*host, ns());
    co_return *host;
  }
  const State& st = *state_;
  // An override the user set but that names no node is an error, not a
  // reason to look elsewhere.
  if (st.bad_override) co_return zu::unexpected(KvError(zu::Error(*st.bad_override)));
  // True whenever this line is reached: a usable override would have been returned as the cached
  // host, and an unusable one as an error.
  std::vector<std::string> tried{"ZU_KV_NODE env override: not set"};
  std::optional<std::string> found;
  std::string found_by = "discovery";

  std::optional<std::string> pinned;
  {
    std::lock_guard lock(st.host_mutex);
    // Copied out, because the lock cannot be kept over the network calls that follow.
    if (st.pin) pinned = st.pin->host;
  }

  // Discovery: the pinned host when it is among the providers (any node may
  // advertise the key), else the first.
  {
    // No outcome of discovery ends the search; each failure only adds its line to `tried` for the
    // final message.
    auto answer = co_await st.get("/discovery/find/" + st.service);
    const std::string head = "DHT discovery of " + st.service + ": ";
    if (!answer) {
      tried.push_back(head + answer.error().message());
    } else if (!is_2xx(answer->status)) {
      tried.push_back(head + "HTTP " + status_text(answer->status));
    } else {
      auto body = zu_json::parse(answer->body);
      if (body) found = discovery_provider(*body, pinned);
      if (!found) tried.push_back(head + "no providers");
    }
  }

  // Self-provisioning on the node that carries the requests. A local node
  // that is not the pinned host is not asked: it would host an empty copy,
  // list it and advertise it before the pin refuses it. It is named only
  // when the relay names nothing either.
  std::optional<std::string> unasked_local;
  if (!found) {
    std::optional<std::string> local_id;
    auto status = co_await st.get("/status");
    if (status && is_2xx(status->status)) {
      if (auto body = zu_json::parse(status->body)) {
        // The node's own id is needed because a mesh request is addressed by id, not by the HTTP
        // address in st.node.
        if (const auto* id = body->find("node_id"); id != nullptr && id->is_string()) {
          local_id = node_id_of(*id->if_string());
        }
      }
    }
    if (!local_id) {
      tried.push_back("self-provision: local node /status unreachable");
    } else if (pinned && *pinned != *local_id) {
      // `tried` gets no line for this case, because an unasked local node is always put forward
      // below if nothing else turns up.
      unasked_local = *local_id;
    } else if (auto refused = co_await st.ask_to_host(*local_id, ns())) {
      tried.push_back(std::move(*refused));
    } else {
      // An empty answer from ask_to_host means that the node agreed, so this branch is the
      // success.
      found = *local_id;
      found_by = "self-provisioning on the local node";
    }
  }

  if (!found) {
    if (auto relay = override_var("ZU_NET_RELAY")) {
      // A relay value that is not a node id does not stop the search, unlike a bad ZU_KV_NODE; it
      // is only noted in `tried`.
      found = node_id_of(*relay);
      found_by = "ZU_NET_RELAY";
      if (!found) tried.push_back(not_a_node_id("ZU_NET_RELAY", *relay));
    } else {
      tried.push_back("ZU_NET_RELAY env override: not set");
    }
  }
  if (!found && unasked_local) {
    // This node differs from the pinned one, so the check below refuses it. The caller then reads
    // which node was pinned and which was found, instead of the general NoKvHost text.
    found = std::move(unasked_local);
    found_by = "self-provisioning on the local node";
  }
  if (!found) co_return zu::unexpected(KvError(NoKvHost{ns(), st.service, std::move(tried)}));
  {
    std::lock_guard lock(st.host_mutex);
    // A namespace that already has a pinned host must not move silently to another node. The
    // refusal comes before the host is stored, so nothing is cached and the next call resolves
    // afresh.
    if (st.pin && st.pin->host && *st.pin->host != *found) {
      co_return zu::unexpected(KvError(zu::Error(
          "the vault namespace " + ns() + " was first used from this device on host node " + *st.pin->host +
          ", but " + found_by + " now names node " + *found +
          ". Nothing was sent to it. If " + *found +
          " is the namespace's new host, accept it by running this command once with ZU_KV_NODE=" + *found)));
    }
    // A pinned host that reaches this line matches *found and need not be written again. A pin
    // without a host stays unsettled, so remember_host records this one after the first good
    // answer.
    state_->pin_settled = st.pin && st.pin->host;
    state_->host = *found;
  }
  co_return std::move(*found);
}

zu::Expected<void, zu::Error> KvStore::remember_host(const std::string& host) const {
  std::function<zu::Expected<void, zu::Error>(const std::string&)> remember;
  {
    std::lock_guard lock(state_->host_mutex);
    // Nothing to do without a pin, with the pin already settled, or with no function to store it.
    if (!state_->pin || state_->pin_settled || !state_->pin->remember) return {};
    // The flag is set under the lock, before the call, so of several requests finishing together
    // only one writes the pin. The function is copied and run after the lock is released, so slow
    // storage does not hold up other requests.
    state_->pin_settled = true;
    remember = state_->pin->remember;
  }
  if (auto kept = remember(host); !kept) {
    return zu::unexpected(std::move(kept).error().context("remembering node " + host + " as the host of " + ns()));
  }
  return {};
}

asio::awaitable<KvResult<zu_json::Value>> KvStore::request(zu_json::Value req) const {
  // Checked before resolve_host, so an invalid name causes no network traffic at all.
  if (const std::string name = ns(); !kvhost::valid_namespace(name)) {
    co_return zu::unexpected(KvError(zu::Error(
        "namespace " + zu_json::to_compact(zu_json::Value(name)) +
        " is not valid: use 1 to 64 of a-z, 0-9, ':', '.', '_' and '-'. Nothing was sent")));
  }
  auto host = co_await resolve_host();
  if (!host) co_return zu::unexpected(std::move(host).error());
  const State& st = *state_;
  // Added here once for every operation; it replaces any "caps" the caller put in the request.
  if (req.is_object() && st.caps) req["caps"] = *st.caps;
  // Used only to name the operation in error messages.
  std::string op = "?";
  if (const auto* name = req.find("op"); name != nullptr && name->is_string()) op = *name->if_string();

  auto answer = co_await st.mesh_request(*host, st.topic, compact(req), kRequestTimeoutMs);
  if (!answer) {
    co_return zu::unexpected(KvError(std::move(answer).error().context("mesh kv " + op + " on " + st.topic +
                                                                        " (host " + *host + "): request failed")));
  }
  if (is_2xx(answer->status)) {
    // Only a 2xx answer lets a host be remembered, so a node that merely turned up in discovery is
    // not pinned. If storing it fails, the call ends here with that error and the reply is not
    // decoded.
    if (auto kept = remember_host(*host); !kept) co_return zu::unexpected(KvError(std::move(kept).error()));
  } else {
    co_return zu::unexpected(KvError(zu::Error(
        "mesh kv " + op + " on " + st.topic + " failed: host " + *host + " answered HTTP " +
        status_text(answer->status) +
        ". If that node is gone, clear the override/cache and retry — resolution will re-run the "
        "self-provisioning ladder.")));
  }
  // Unpacks the layers mesh_request and the host put on: JSON body, payload_hex, bytes, then the
  // host's own JSON. Each layer has its own error text, so a message shows how far decoding got.
  auto body = zu_json::parse(answer->body);
  if (!body) co_return zu::unexpected(KvError(body.error().to_error().context("decode /mesh/request reply")));
  const auto* hex = body->find("payload_hex");
  if (hex == nullptr || !hex->is_string()) {
    co_return zu::unexpected(KvError(zu::Error("mesh kv " + op + ": empty reply")));
  }
  auto bytes = zu::hex_decode(*hex->if_string());
  if (!bytes) {
    co_return zu::unexpected(KvError(zu::Error(bytes.error().message()).context("decode reply payload_hex")));
  }
  auto reply = zu_json::parse(zu::as_text(*bytes));
  if (!reply) co_return zu::unexpected(KvError(reply.error().to_error().context("parse kv reply")));
  // The host reports its own failures inside a 2xx answer, so HTTP status alone does not mean the
  // operation worked.
  if (const auto* error = reply->find("error"); error != nullptr && error->is_string()) {
    co_return zu::unexpected(KvError(zu::Error("mesh kv " + op + ": " + *error->if_string())));
  }
  co_return std::move(*reply);
}

asio::awaitable<KvResult<std::optional<zu_json::Value>>> KvStore::get(std::string key) const {
  zu_json::Value req;
  req["op"] = "get";
  req["key"] = std::move(key);
  auto reply = co_await request(std::move(req));
  if (!reply) co_return zu::unexpected(std::move(reply).error());
  co_return authkv::KvReply::from_value(*reply).value;
}

asio::awaitable<KvResult<void>> KvStore::put(std::string key, zu_json::Value value) const {
  zu_json::Value req;
  req["op"] = "put";
  req["key"] = std::move(key);
  req["value"] = std::move(value);
  auto reply = co_await request(std::move(req));
  if (!reply) co_return zu::unexpected(std::move(reply).error());
  // The reply's content is not needed: request() has already turned an "error" member into a
  // failure.
  co_return KvResult<void>{};
}

asio::awaitable<KvResult<void>> KvStore::del(std::string key) const {
  zu_json::Value req;
  req["op"] = "del";
  req["key"] = std::move(key);
  auto reply = co_await request(std::move(req));
  if (!reply) co_return zu::unexpected(std::move(reply).error());
  co_return KvResult<void>{};
}

asio::awaitable<KvResult<ItemsPage>> KvStore::list_page(std::string prefix) const {
  zu_json::Value req;
  req["op"] = "list";
  req["prefix"] = std::move(prefix);
  // The host may return fewer entries than this; `more` tells the caller whether the list was cut.
  req["limit"] = kListLimit;
  auto reply = co_await request(std::move(req));
  if (!reply) co_return zu::unexpected(std::move(reply).error());
  auto read = authkv::KvReply::from_value(*reply);
  co_return ItemsPage{std::move(read.items), read.more};
}

asio::awaitable<KvResult<Items>> KvStore::list(std::string prefix) const {
  // Kept for the error message, since `prefix` is moved into the coroutine below.
  const std::string req_prefix = prefix;
  auto page = co_await list_page(std::move(prefix));
  if (!page) co_return zu::unexpected(std::move(page).error());
  // A cut list becomes an error, so a caller cannot mistake part of the entries for all of them.
  // Callers that can handle a partial answer use list_page and read `more` themselves.
  if (page->more) {
    // The host cuts at the count asked for, or earlier when the values
    // would not fit one answer.
    const std::string matched = page->items.size() >= kListLimit
                                    ? "more than " + std::to_string(kListLimit) + " entries match"
                                    : "more entries match than one answer holds (" +
                                          std::to_string(page->items.size()) + " came)";
    co_return zu::unexpected(KvError(zu::Error("mesh kv list of prefix " +
                                               zu_json::to_compact(zu_json::Value(req_prefix)) + " on " +
                                               state_->topic + ": " + matched +
                                               ", and the host cut the list there; list a longer prefix")));
  }
  co_return std::move(page->items);
}

}  // namespace zu_iam::kv_store
