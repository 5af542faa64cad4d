#pragma once
// Shared pieces of the KV tests: grants from a root the host accepts, and a
// KV host served in-process on a mesh node. Coroutines run on a test's own
// io_context through zu_testing::run_async.

#include <utility>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zu/hex.hpp"
#include "zu_coord/local_broker.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_iam/kvhost/control.hpp"
#include "zu_iam/kvhost/kvhost.hpp"
#include "zu_iam/policy/documents.hpp"
#include "zu_identity/identity.hpp"
#include "zu_node_client/serve.hpp"
#include "zu_testing/run_async.hpp"
#include "zu_testing/scoped_env.hpp"

namespace zu_iam_kv_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using zu_testing::run_async;
using zu_testing::ScopedEnv;

// A hosting result as text: "started", "hosted already" or the error.
inline std::string hosting(const zu::Expected<bool, zu::Error>& result) {
  if (!result) return "error: " + result.error().message();
  return *result ? "started" : "hosted already";
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

inline zu_identity::Identity identity_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return zu_identity::Identity::from_secret_bytes(seed);
}

inline zu_iam::grant::NodeId key_of(const std::string& node_id_hex) {
  zu_iam::grant::NodeId key{};
  EXPECT_TRUE(zu::hex_decode_into(node_id_hex, key)) << node_id_hex;
  return key;
}

// A one-link grant from `root` to the node `audience_hex`.
inline std::string grant_for(const zu_identity::Identity& root, const std::string& audience_hex,
                             std::vector<std::string> abilities,
                             zu_iam::policy::ResourceMatch resource = zu_iam::policy::ResourceMatch::Any{},
                             zu_iam::policy::Conditions conditions = {}, std::uint64_t nonce = 1) {
  const auto policy = zu_iam::policy::Policy::single_allow(std::move(abilities), std::move(resource), conditions);
  auto minted = zu_iam::policy::mint_root({}, root, key_of(audience_hex), policy, nonce);
  EXPECT_TRUE(minted) << (minted ? "" : minted.error().display());
  return minted ? minted->second : std::string();
}

// One node of the mesh: its client and the node id the mesh gave it.
struct MeshNode {
  zu_node_client::NodeApi api;
  std::string id;
};

inline MeshNode mesh_node(zu_coord::LocalBroker& broker) {
  const auto identity = broker.new_identity();
  return MeshNode{zu_node_client::NodeApi(broker.base_url(), identity.token), identity.node_id};
}

// A KV host started on `node`, its control service served until `stop` fires.
inline std::shared_ptr<zu_iam::kvhost::KvHost> serve_host(asio::io_context& io, const MeshNode& node,
                                                          zu_iam::grant::GrantChecker checker,
                                                          const std::filesystem::path& iam_dir,
                                                          const zu_node_client::serve::StopSignal& stop) {
  auto started = run_async(io, zu_iam::kvhost::start(node.api, std::move(checker), iam_dir));
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  if (!started) return nullptr;
  auto host = *started;
  zu_node_client::serve::Handler handler = [host](std::string from, std::string,
                                                  zu::Bytes payload) -> asio::awaitable<zu::Bytes> {
    co_return co_await zu_iam::kvhost::handle_ctl(host, payload, from);
  };
  asio::co_spawn(io, zu_node_client::serve::serve(node.api, {std::string(zu_iam::kvhost::kControlTopic)}, handler, stop),
                 asio::detached);
  return host;
}

// The body of a plain GET to a loopback port (blocking; for looking at a
// mesh's own answers).
inline std::string http_get_body(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "<" + ec.message() + ">";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  std::array<char, 4096> chunk{};
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    answer.append(chunk.data(), n);
    if (ec) break;
  }
  const auto head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? answer : answer.substr(head_end + 4);
}

}  // namespace zu_iam_kv_test
