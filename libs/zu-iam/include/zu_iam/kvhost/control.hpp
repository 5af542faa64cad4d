#pragma once
// The KV host's control service on "zu-iam/kvhost/ctl" and the `kv-host`
// command that runs the whole host.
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

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/kvhost/kvhost.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_node_client/serve.hpp"

namespace zu_iam::kvhost {

inline constexpr std::string_view kHostAbility = "kv:host";
// Control requests are a few hundred bytes; a capability chain is at most
// the checker's token limit.
inline constexpr std::size_t kMaxControlRequestBytes = 512 * 1024;

// This node passes whatever it presents; another node needs "kv:host" here.
zu::Expected<void, std::string> check_remote_host(const KvHost& host, std::string_view sender,
                                                  std::string_view caps);

// Every request gets an answer: compact JSON with its keys in byte order.
boost::asio::awaitable<zu::Bytes> handle_ctl(std::shared_ptr<KvHost> host, zu::ByteView payload,
                                             std::string_view sender);

// The `kv-host` command: the host's checker (the full action universe and
// the accepted roots valid now), start-up, the boot list (persisted names,
// this device's vault namespace when known, --host-ns), the serving line,
// the advertise task and the control service until `stop` fires.
boost::asio::awaitable<zu::Expected<void, zu::Error>> run(main::Cli cli, main::KvHostArgs args,
                                                          zu_node_client::serve::StopSignal stop);

}  // namespace zu_iam::kvhost
