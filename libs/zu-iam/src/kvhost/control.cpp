#include "zu_iam/kvhost/control.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "zu/clock.hpp"
#include "zu/text.hpp"
#include "zu_iam/main/device_namespace.hpp"
#include "zu_iam/main/open_roots.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::kvhost {
namespace asio = boost::asio;

namespace {

zu::Bytes reply_bytes(const zu_json::Value& reply) {
  const std::string text = zu_json::to_compact(reply);
  return zu::Bytes(text.begin(), text.end());
}

asio::awaitable<zu::Bytes> handle_shared(std::shared_ptr<KvHost> host, std::string from, zu::Bytes payload) {
  co_return co_await handle_ctl(std::move(host), payload, from);
}

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += zu::debug_quote(names[i]);
  }
  return out + "]";
}

}  // namespace

zu::Expected<void, std::string> check_remote_host(const KvHost& host, std::string_view sender,
                                                  std::string_view caps) {
  if (sender == host.node_id) return {};
  auto requester = grant::parse_principal(sender);
  if (!requester) return zu::unexpected("sender " + std::string(sender) + " is not a verifiable node id");
  const zu_cap::RevocationTest none = [](const grant::NodeId&, std::uint64_t) { return false; };
  auto verified = grant::verify(host.checker, host.node_key, {}, zu::unix_s(), *requester, kHostAbility, caps, none);
  if (!verified) {
    return zu::unexpected("remote host request needs a '" + std::string(kHostAbility) +
                          "' capability chain rooted at a root this node accepts: " + verified.error().display());
  }
  return {};
}

asio::awaitable<zu::Bytes> handle_ctl(std::shared_ptr<KvHost> host, zu::ByteView payload, std::string_view sender) {
  if (payload.size() > kMaxControlRequestBytes) {
    co_return reply_bytes(error_reply("bad kvhost request: request is " + std::to_string(payload.size()) +
                                      " bytes, exceeding the " + std::to_string(kMaxControlRequestBytes) +
                                      "-byte limit; ask `describe`"));
  }
  auto request = CtlReq::from_json(payload);
  if (!request) {
    co_return reply_bytes(error_reply("bad kvhost request: " + request.error().to_string() + "; ask `describe`"));
  }
  if (std::holds_alternative<CtlReq::Describe>(*request)) co_return reply_bytes(describe_reply());
  if (std::holds_alternative<CtlReq::Status>(*request)) {
    co_return reply_bytes(status_reply(host->hosted(), host->node_id));
  }
  const auto& ask = std::get<CtlReq::Host>(*request);
  if (auto allowed = check_remote_host(*host, sender, ask.caps); !allowed) {
    co_return reply_bytes(error_reply("host denied: " + allowed.error()));
  }
  auto started = co_await host_namespace(host, ask.ns);
  if (!started) co_return reply_bytes(error_reply(started.error().message()));
  co_return reply_bytes(host_reply(host->node_id, ask.ns, *started));
}

asio::awaitable<zu::Expected<void, zu::Error>> run(main::Cli cli, main::KvHostArgs args,
                                                   zu_node_client::serve::StopSignal stop) {
  std::optional<std::string> token = args.token ? args.token : zu_node_client::discover_token();
  zu_node_client::NodeApi api = zu_node_client::NodeApi::with_base(args.api, std::move(token));

  auto iam = store::iam_dir(cli.data_dir);
  if (!iam) co_return zu::unexpected(zu::Error(iam.error().display()));
  auto roots = main::open_roots(cli);
  if (!roots) co_return zu::unexpected(std::move(roots).error());
  const auto keys = roots->keys_valid_at(zu::unix_s());
  grant::GrantChecker checker = grant::GrantChecker::standard().with_roots(keys);

  auto started = co_await start(api, std::move(checker), *iam);
  if (!started) co_return zu::unexpected(std::move(started).error());
  std::shared_ptr<KvHost> host = std::move(*started);

  std::vector<std::string> boot = load_persisted(*iam);
  if (auto device = main::device_namespace(cli)) boot.push_back(std::move(*device));
  boot.insert(boot.end(), args.host_ns.begin(), args.host_ns.end());
  std::sort(boot.begin(), boot.end());
  boot.erase(std::unique(boot.begin(), boot.end()), boot.end());
  for (const auto& name : boot) {
    auto hosted = co_await host_namespace(host, name);
    if (!hosted) main::write_stderr("kv-host: cannot host " + zu::debug_quote(name) + ": " + hosted.error().message() + "\n");
  }
  const auto names = host->hosted();
  main::write_stderr("kv-host: serving " + std::to_string(names.size()) + " namespace(s) " + quoted_list(names) +
                     " + control on `" + std::string(kControlTopic) +
                     "` (host on demand; persisted across restarts)\n");

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, advertise_loop(host), asio::detached);
  zu_node_client::serve::Handler handler = [host](std::string from, std::string, zu::Bytes payload) {
    return handle_shared(host, std::move(from), std::move(payload));
  };
  std::vector<std::string> topics{std::string(kControlTopic)};
  co_await zu_node_client::serve::serve(host->api, std::move(topics), std::move(handler), std::move(stop));
  co_return zu::Expected<void, zu::Error>{};
}

}  // namespace zu_iam::kvhost
