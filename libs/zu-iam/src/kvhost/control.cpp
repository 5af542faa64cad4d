/*
 * Answers control requests sent to this node and brings the KV host up. boot gathers the trusted
 * roots and the namespace names, calls start, then hosts the names one after another; serve runs
 * the host's two background loops beside the control topic's handler. Each request goes through
 * handle_ctl, which parses it and, for a host request, asks check_remote_host before
 * host_namespace. The host is shared by pointer between the loops and the handlers, so each keeps
 * it alive.
 */
#include "zu_iam/kvhost/control.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "zu/clock.hpp"
#include "zu/text.hpp"
#include "zu_iam/account/open_roots.hpp"
#include "zu_iam/kvhost/device_namespace.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::kvhost {
namespace asio = boost::asio;

namespace {

zu::Bytes reply_bytes(const zu_json::Value& reply) {
  const std::string text = zu_json::to_compact(reply);
  return zu::Bytes(text.begin(), text.end());
}

// handle_ctl takes the payload and the sender as views, so this coroutine owns both by value and
// keeps them in its frame until the awaited call is over. Returning handle_ctl's awaitable
// directly from the handler would leave those views dangling.
asio::awaitable<zu::Bytes> handle_shared(std::shared_ptr<KvHost> host, std::string from, zu::Bytes payload) {
  co_return co_await handle_ctl(std::move(host), payload, from);
}

}  // namespace

// Decides whether a sender may have a namespace hosted here. The node itself passes without a
// chain; another sender must be a parsable principal and present caps that verify for
// kHostAbility, for this node's key and at the current time.
zu::Expected<void, std::string> check_remote_host(const KvHost& host, std::string_view sender,
                                                  std::string_view caps) {
  if (sender == host.node_id) return {};
  auto requester = grant::parse_principal(sender);
  if (!requester) return zu::unexpected("sender " + std::string(sender) + " is not a verifiable node id");
  // Tested before the chain because LinkRevocations counts each link as revoked while no list has
  // been fetched. Without this test the refusal would blame the caller's chain for a state of this
  // node.
  if (!host.revoked->known()) return zu::unexpected(std::string(authkv::kRevocationsUnknown));
  // The node's revocations, as the namespaces' write checks consult them.
  const zu_cap::RevocationTest revoked = revocation_test(host.revoked);
  auto verified =
      grant::verify(host.checker, host.node_key, {}, zu::unix_s(), *requester, kHostAbility, caps, revoked);
  if (!verified) {
    return zu::unexpected("remote host request needs a '" + std::string(kHostAbility) +
                          "' capability chain rooted at a root this node accepts: " + verified.error().display());
  }
  return {};
}

// Failures are answered as an error reply, never as an empty payload. The size is tested before
// parsing so that an oversized request costs no JSON work, and describe and status are answered
// without looking at the sender.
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
  // A namespace that is already hosted is a success with started false, so repeating a host
  // request is harmless to the caller.
  auto started = co_await host_namespace(host, ask.ns);
  if (!started) co_return reply_bytes(error_reply(started.error().message()));
  co_return reply_bytes(host_reply(host->node_id, ask.ns, *started));
}

asio::awaitable<zu::Expected<Booted, zu::Error>> boot(HostOptions options) {
  // A name that can never be hosted is refused before anything starts, so
  // it is neither tried nor kept in the list file.
  for (const auto& name : options.host_ns) {
    if (auto hostable = check_namespace(name); !hostable) {
      co_return zu::unexpected(std::move(hostable).error().context("--host-ns " + zu::debug_quote(name) +
                                                                   " can never be hosted; nothing was started"));
    }
  }
  // A token in the options wins; discovery runs only when none was given.
  std::optional<std::string> token = options.token ? options.token : zu_node_client::discover_token();
  zu_node_client::NodeApi api = zu_node_client::NodeApi::with_base(options.api, std::move(token));

  auto iam = store::iam_dir(options.data_dir);
  if (!iam) co_return zu::unexpected(zu::Error(iam.error().display()));
  auto roots = account::open_roots(options.data_dir);
  if (!roots) co_return zu::unexpected(std::move(roots).error());
  // Roots valid now; one that ends while the host runs stops being trusted
  // then.
  const std::uint64_t now = zu::unix_s();
  grant::GrantChecker checker = grant::GrantChecker::standard();
  // An entry with not_after 0 is added without an end. One with not_after 2000, still valid when
  // read at 1900, is added with 2000 as its end, so the checker drops it without a restart.
  for (const auto& [hex, entry] : roots->entries()) {
    if (!entry.valid_at(now)) continue;
    checker = entry.not_after == 0 ? std::move(checker).with_roots({&entry.key, 1})
                                   : std::move(checker).with_root_until(entry.key, entry.not_after);
  }

  auto started = co_await start(api, std::move(checker), *iam);
  if (!started) co_return zu::unexpected(std::move(started).error());
  Booted booted{std::move(*started), {}};

  std::vector<std::string> names = load_persisted(*iam);
  // When the device_ns callback is set it replaces the file lookup entirely: if it yields nothing,
  // the device file is not read either.
  if (options.device_ns) {
    if (auto device = options.device_ns()) names.push_back(std::move(*device));
  } else if (auto device = device_namespace(options.data_dir)) {
    names.push_back(std::move(*device));
  }
  names.insert(names.end(), options.host_ns.begin(), options.host_ns.end());
  // The saved list, the device name and the options can repeat a name. Sorting first puts equal
  // names side by side, which std::unique needs to remove them.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Every name stays listed while the others start: each start saves the
  // list, and a save must not drop names not reached yet, nor one refused
  // after the last save.
  for (const auto& name : names) booted.host->keep_listed(name);
  for (auto& name : names) {
    // The name is passed as a copy because the refusal below still needs it. One refused namespace
    // is recorded with its error and the rest still start.
    auto hosted = co_await host_namespace(booted.host, name);
    if (!hosted) {
      booted.refused.emplace_back(std::move(name), std::move(hosted).error());
    }
  }
  co_return booted;
}

asio::awaitable<void> serve(std::shared_ptr<KvHost> host, zu_node_client::serve::StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  // Both loops run detached with their own pointer to the host, so they go on independently of the
  // await on the control topic below.
  asio::co_spawn(executor, advertise_loop(host), asio::detached);
  asio::co_spawn(executor, revocation_loop(host), asio::detached);
  zu_node_client::serve::Handler handler = [host](std::string from, std::string, zu::Bytes payload) {
    return handle_shared(host, std::move(from), std::move(payload));
  };
  std::vector<std::string> topics{std::string(kControlTopic)};
  co_await zu_node_client::serve::serve(host->api, std::move(topics), std::move(handler), std::move(stop));
}

}  // namespace zu_iam::kvhost
