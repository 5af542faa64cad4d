#include "zu_iam/main/service_modes.hpp"

#include <csignal>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "zu/text.hpp"
#include "zu_coord/async_queue.hpp"
#include "zu_iam/kvhost/control.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/main/secret_helpers.hpp"
#include "zu_iam/nodeauth/responder.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_node_client/events.hpp"

namespace zu_iam::main {
namespace asio = boost::asio;
using zu_node_client::serve::StopSignal;
using Result = zu::Expected<void, zu::Error>;

struct CtrlC::Impl {
  explicit Impl(asio::any_io_executor executor) : signals(std::move(executor)) {}
  asio::signal_set signals;
  StopSignal stop;
};

zu::Expected<CtrlC, zu::Error> CtrlC::watch(asio::any_io_executor executor) {
  return watch(std::move(executor), {SIGINT, SIGTERM});
}

zu::Expected<CtrlC, zu::Error> CtrlC::watch(asio::any_io_executor executor, std::vector<int> signals) {
  auto impl = std::make_shared<Impl>(std::move(executor));
  for (int number : signals) {
    boost::system::error_code ec;
    impl->signals.add(number, ec);
    if (ec) {
      return zu::unexpected(zu::Error(ec.message())
                                .context("cannot watch for signal " + std::to_string(number) +
                                         ", so Ctrl-C could not stop the service; not starting it"));
    }
  }
  impl->signals.async_wait([impl](const boost::system::error_code& error, int) {
    if (!error) impl->stop.fire();
  });
  return CtrlC(std::move(impl));
}

CtrlC::~CtrlC() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
}

const StopSignal& CtrlC::signal() const { return impl_->stop; }

namespace {

// A service that serves on past a failure (a journal or list file it could
// not write, a node it cannot reach) says so only by a warning event, which
// goes nowhere without a sink: each is a line on standard error, escaped.
void show_warnings() {
  namespace events = zu_node_client::events;
  events::set_sink([](const events::Event& event) {
    if (event.level != events::Level::Warn) return;
    std::string line = "warning: " + zu::escape_label(event.message);
    for (std::size_t i = 0; i < event.fields.size(); ++i) {
      line += (i == 0 ? " (" : "; ") + zu::escape_label(event.fields[i].first) + ": " +
              zu::escape_label(event.fields[i].second);
    }
    write_stderr(line + (event.fields.empty() ? "\n" : ")\n"));
  });
}

}  // namespace

asio::awaitable<Result> node_auth_half(std::optional<std::filesystem::path> data_dir, NodeAuthArgs args,
                                       StopSignal stop) {
  show_warnings();
  auto identity = store::load_identity(data_dir);
  if (!identity) co_return zu::unexpected(std::move(identity).error());
  const std::string node_id = identity->node_id_hex();
  std::optional<std::string> token = args.token ? args.token : zu_node_client::discover_token();
  zu_node_client::NodeApi api(args.api, std::move(token));
  std::string label = args.label.empty() ? node_id.substr(0, 8) : args.label;
  nodeauth::Config config(std::move(api), *identity, grant::GrantChecker{}, std::move(label), args.owner,
                          !args.no_approve, args.grant_prefixes);
  write_stderr("node-auth responder for node " + node_id +
               " — announcing on `zu-iam/nodes/announce`, vouching on requests. Ctrl-C to stop.\n");
  co_return co_await nodeauth::run(config, std::move(stop));
}

namespace {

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

asio::awaitable<Result> kv_host_half(std::optional<std::filesystem::path> data_dir, KvHostArgs args,
                                     StopSignal stop) {
  show_warnings();
  // Named first: g++ 12 misplaces a braced temporary inside a co_await.
  kvhost::HostOptions options{std::move(args.api), std::move(args.token), data_dir, std::move(args.host_ns), {}};
  // Made on a first run (with its line on standard error); a key that can
  // be neither read nor made leaves the device namespace out, silently.
  options.device_ns = [data_dir]() -> std::optional<std::string> {
    auto key = device_key(data_dir);
    if (!key) return std::nullopt;
    return key->id;
  };
  // The start gives way to a stop: a node that hangs must not hold up Ctrl-C
  // for a call's whole time limit, nor turn it into a failure. A start cut
  // short is dropped with the program.
  auto booting = kvhost::boot(std::move(options));
  auto started = co_await zu_node_client::serve::unless_stopped(stop, std::move(booting));
  if (!started) co_return Result{};
  auto& booted = *started;
  if (!booted) co_return zu::unexpected(std::move(booted).error());
  for (const auto& [name, why] : booted->refused) {
    // The name may come from a planted list file, and the reason repeats it.
    write_stderr("kv-host: cannot host " + zu::debug_quote(name) + ": " + zu::escape_label(why.message()) +
                 "\n");
  }
  const auto names = booted->host->hosted();
  write_stderr("kv-host: serving " + std::to_string(names.size()) + " namespace(s) " + quoted_list(names) +
               " + control on `" + std::string(kvhost::kControlTopic) +
               "` (host on demand; persisted across restarts)\n");
  co_await kvhost::serve(booted->host, std::move(stop));
  // A clean stop leaves each map file current, its change log folded in.
  for (const auto& [name, why] : kvhost::fold_journals(*booted->host)) {
    write_stderr("kv-host: cannot fold the change log of " + zu::debug_quote(name) + " into its map file: " + why +
                 "\n");
  }
  co_return Result{};
}

asio::awaitable<Result> node_auth_command(const Cli& cli, const NodeAuthArgs& args) {
  auto ctrl_c = CtrlC::watch(co_await asio::this_coro::executor);
  if (!ctrl_c) co_return zu::unexpected(std::move(ctrl_c).error());
  co_return co_await node_auth_half(cli.data_dir, args, ctrl_c->signal());
}

asio::awaitable<Result> kv_host_command(const Cli& cli, const KvHostArgs& args) {
  auto ctrl_c = CtrlC::watch(co_await asio::this_coro::executor);
  if (!ctrl_c) co_return zu::unexpected(std::move(ctrl_c).error());
  co_return co_await kv_host_half(cli.data_dir, args, ctrl_c->signal());
}

namespace {

enum class Half { Kv, NodeAuth };

struct Ended {
  Half half;
  Result result;
};

asio::awaitable<void> kv_half(std::optional<std::filesystem::path> data_dir, KvHostArgs args, StopSignal stop,
                              zu_coord::AsyncQueue<Ended> ended) {
  Result result = co_await kv_host_half(std::move(data_dir), std::move(args), std::move(stop));
  ended.push(Ended{Half::Kv, std::move(result)});
}

asio::awaitable<void> auth_half(std::optional<std::filesystem::path> data_dir, NodeAuthArgs args, StopSignal stop,
                                zu_coord::AsyncQueue<Ended> ended) {
  Result result = co_await node_auth_half(std::move(data_dir), std::move(args), std::move(stop));
  ended.push(Ended{Half::NodeAuth, std::move(result)});
}

}  // namespace

asio::awaitable<Result> daemon(const Cli& cli, const DaemonArgs& args) {
  auto executor = co_await asio::this_coro::executor;
  // Each half has its own interrupt wait; firing it is also how the half
  // that is left over is stopped.
  auto kv_stop = CtrlC::watch(executor);
  if (!kv_stop) co_return zu::unexpected(std::move(kv_stop).error());
  auto auth_stop = CtrlC::watch(executor);
  if (!auth_stop) co_return zu::unexpected(std::move(auth_stop).error());
  zu_coord::AsyncQueue<Ended> ended(executor);
  // The halves own copies of what they read: the one left over may still
  // reach its next wait after this frame is gone.
  const KvHostArgs kv_args{args.node_auth.api, args.node_auth.token, args.host_ns};
  auto start_kv = [&] {
    asio::co_spawn(executor, kv_half(cli.data_dir, kv_args, kv_stop->signal(), ended), asio::detached);
  };
  auto start_auth = [&] {
    asio::co_spawn(executor, auth_half(cli.data_dir, args.node_auth, auth_stop->signal(), ended), asio::detached);
  };
  // Neither half is favoured: they start in a random order.
  if (std::random_device{}() % 2 == 0) {
    start_kv();
    start_auth();
  } else {
    start_auth();
    start_kv();
  }
  Ended first = co_await ended.pop();
  StopSignal left_over = (first.half == Half::Kv ? *auth_stop : *kv_stop).signal();
  left_over.fire();
  // The KV half stops at its next wait and then folds its journals: a
  // clean stop waits for that rather than cut it off.
  if (first.half == Half::NodeAuth) (void)co_await ended.pop();
  if (first.result) co_return Result{};
  co_return zu::unexpected(std::move(first.result)
                               .error()
                               .context(first.half == Half::Kv ? "kv-host half exited" : "node-auth half exited"));
}

}  // namespace zu_iam::main
