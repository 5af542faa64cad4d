#pragma once
// The KV host's control service on "zu-iam/kvhost/ctl", and the start and
// serving of a whole host as the `kv-host` command runs it.
//
//   {"op":"describe"}  what the service is; anyone may ask
//   {"op":"status"}    {"max":256,"namespaces":[...],"node":id,"ok":true}; anyone
//   {"op":"host","ns":n,"caps":t}
//                      {"node":id,"ns":n,"ok":true,"started":b}. A caller on
//                      this node is trusted; any other needs a chain granting
//                      "kv:host" on this node, checked before anything about
//                      the namespace is looked at.
//
// Refusals answer {"error": text}. Requests are answered one at a time.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/kvhost/kvhost.hpp"
#include "zu_node_client/serve.hpp"

namespace zu_iam::kvhost {

inline constexpr std::string_view kHostAbility = "kv:host";
// Control requests are a few hundred bytes; a capability chain is at most
// the checker's token limit.
inline constexpr std::size_t kMaxControlRequestBytes = 512 * 1024;

// This node passes whatever it presents; another node needs "kv:host" here,
// by a chain with no link the node lists as revoked.
zu::Expected<void, std::string> check_remote_host(const KvHost& host, std::string_view sender,
                                                  std::string_view caps);

// Every request gets an answer: compact JSON with its keys in byte order.
boost::asio::awaitable<zu::Bytes> handle_ctl(std::shared_ptr<KvHost> host, zu::ByteView payload,
                                             std::string_view sender);

// Where a host starts from.
struct HostOptions {
  std::string api;                                // the local node's API base
  std::optional<std::string> token;               // discovered when absent
  std::optional<std::filesystem::path> data_dir;  // the default data directory when absent
  std::vector<std::string> host_ns;               // hosted at start besides the persisted names
  // Finds or makes this device's vault key once the host has started, and
  // names its namespace (none: left out). Without it, the id of an existing
  // device key file is used and none is created.
  std::function<std::optional<std::string>()> device_ns;
};

// A started host and the boot names it could not host, in boot order.
struct Booted {
  std::shared_ptr<KvHost> host;
  std::vector<std::pair<std::string, zu::Error>> refused;
};

// The host's checker (the full action universe and the accepted roots valid
// now), start-up and the boot list: the persisted names, this device's vault
// namespace when known and `host_ns`, sorted and each once. A name that cannot
// be hosted is reported, not fatal; but a `host_ns` name that no host could
// ever take refuses the boot before anything starts.
boost::asio::awaitable<zu::Expected<Booted, zu::Error>> boot(HostOptions options);

// The advertise task and the control service, until `stop` fires.
boost::asio::awaitable<void> serve(std::shared_ptr<KvHost> host, zu_node_client::serve::StopSignal stop);

}  // namespace zu_iam::kvhost
