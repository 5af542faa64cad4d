#pragma once
// The client of one vault namespace's key-value service.
//
// The namespace lives on one node of the mesh, its host. The store never
// talks to the host itself: every operation is one directed mesh request
// (8,000 ms at the node) through the HTTP API of the node it was given,
// normally the local one, addressed to the host's node id on "zu-kv/<ns>/1".
// The host is found once per store, by the first step that names one:
//
//   1. ZU_KV_NODE, read when the store is made (trimmed; must be 64 hex digits);
//   2. the node's discovery:  GET {node}/discovery/find/zu-kv-<ns>;
//   3. self-provisioning: the node's own id from GET {node}/status, asked
//      {"op":"host","ns":<ns>} on "zu-iam/kvhost/ctl" (6,000 ms);
//   4. ZU_NET_RELAY, read at that moment (trimmed; must be 64 hex digits).
//
// Every host used is a 64-hex node id, written in lower case: discovered
// candidates of another form are passed over, and a ZU_KV_NODE of another
// form fails every operation. A namespace the host would refuse is refused
// before anything is sent.
//
// A failed search is a NoKvHost listing every step tried; nothing is sent to
// a host before one is found, and no operation is retried.
//
// With a host pin (the host this device first used for the namespace), a
// search that finds another node is refused before anything is sent: a node
// that merely advertises the namespace does not receive its requests. Only
// ZU_KV_NODE moves the pin. The first host that answers a request is
// remembered when nothing was pinned, and so is a ZU_KV_NODE host. The node's token
// goes along only to a node address that begins with "http://".
//
// What a vault relies on: get of an absent key succeeds with no value; put
// and del succeed exactly when the host answered without an "error" (it
// answers after applying the change); list yields at most 1,000 entries, in
// ascending key order, and fails when the host says it cut the list there.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/authkv/kv_records.hpp"
#include "zu_iam/kvhost/ctl_records.hpp"
#include "zu_json/value.hpp"

namespace zu_iam::kv_store {

inline constexpr std::string_view kDefaultNode = "http://127.0.0.1:8844";
// The host's control topic, named once with its records.
using kvhost::kControlTopic;
inline constexpr std::uint64_t kRequestTimeoutMs = 8'000;
inline constexpr std::uint64_t kProvisionTimeoutMs = 6'000;
inline constexpr std::uint64_t kListLimit = 1'000;

// The service's names for a namespace, as the client reaches it.
using authkv::discovery_key;
using authkv::kv_topic;

// The host a discovery answer names: the candidates are the body when it is
// an array, else the first of "providers", "nodes", "node_ids" that is an
// array; the first string, or object with a string "node_id" (or, lacking
// "node_id" altogether, "id"), that is a 64-hex node id wins, in lower case;
// `preferred` (lower case) wins over the others when it is among them.
std::optional<std::string> discovery_provider(const zu_json::Value& body,
                                              const std::optional<std::string>& preferred = std::nullopt);

// No step of the search found a host.
struct NoKvHost {
  std::string ns;
  std::string service;
  std::vector<std::string> tried;  // one line per step, in order

  // The multi-line text that tells the user how to fix it.
  std::string message() const;
  // For debugging: NoKvHost { ns: "a", service: "zu-kv-a", tried: ["x"] }
  std::string debug_text() const;
};

// A failure of the store: NoKvHost, told apart by type, or any other error.
class KvError {
 public:
  KvError(NoKvHost no_host) : value_(std::move(no_host)) {}
  KvError(zu::Error error) : value_(std::move(error)) {}

  const NoKvHost* no_host() const { return std::get_if<NoKvHost>(&value_); }
  // The error as the program reports it (NoKvHost as a plain message).
  zu::Error to_error() const;
  std::string message() const;

 private:
  std::variant<NoKvHost, zu::Error> value_;
};

template <class T>
using KvResult = zu::Expected<T, KvError>;

using Items = std::vector<std::pair<std::string, zu_json::Value>>;

// The first entries of a listing, and whether the host cut it at its limit.
struct ItemsPage {
  Items items;
  bool more = false;
};

// The host this device first used for a namespace (none before that first
// use), and how a host is remembered.
struct HostPin {
  std::optional<std::string> host;
  std::function<zu::Expected<void, zu::Error>(const std::string&)> remember;
};

class KvStore {
 public:
  // `node` is used as given (paths are appended to it). Reads ZU_KV_NODE.
  KvStore(std::string_view ns, std::string node, std::optional<std::string> token);

  // The capability sent with every request; blank text clears it.
  KvStore with_caps(std::string_view caps) &&;
  KvStore with_host_pin(HostPin pin) &&;

  const std::string& node() const;
  const std::string& topic() const;
  const std::string& service() const;
  const std::optional<std::string>& caps() const;
  // The namespace named by the topic ("zu-kv/<ns>/1"), else the whole topic.
  std::string ns() const;
  // The host found so far, if any.
  std::optional<std::string> cached_host() const;

  // The host's node id: the cached one, else the search above (cached on success).
  boost::asio::awaitable<KvResult<std::string>> resolve_host() const;

  // Sends one request object ("caps" set from the store when it has one)
  // and returns the host's reply; a reply with an "error" text is a failure
  // "mesh kv {op}: {text}".
  boost::asio::awaitable<KvResult<zu_json::Value>> request(zu_json::Value req) const;

  boost::asio::awaitable<KvResult<std::optional<zu_json::Value>>> get(std::string key) const;
  boost::asio::awaitable<KvResult<void>> put(std::string key, zu_json::Value value) const;
  boost::asio::awaitable<KvResult<void>> del(std::string key) const;
  // Fails when the host cut the list at its limit.
  boost::asio::awaitable<KvResult<Items>> list(std::string prefix) const;
  boost::asio::awaitable<KvResult<ItemsPage>> list_page(std::string prefix) const;

  struct State;  // opaque; copies of a store share it, the host cache included

 private:
  // Calls the pin's `remember` once, when the host in use is not the pinned one.
  zu::Expected<void, zu::Error> remember_host(const std::string& host) const;

  std::shared_ptr<State> state_;
};

}  // namespace zu_iam::kv_store
