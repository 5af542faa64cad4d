#pragma once
// The three commands that serve until Ctrl-C: `node-auth` (the login
// responder), `kv-host` (the vault KV host) and `daemon` (both, as two halves
// of one command that ends as soon as either half does; the other is
// stopped, and a KV half given the time to fold its journals).

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_node_client/serve.hpp"

namespace zu_iam::main {

// Ctrl-C as a stop signal: SIGINT or SIGTERM fires it. Listening starts in
// watch() and ends with the object. A listener the system refuses is an
// error: a service that cannot be stopped cleanly must not start. Every
// live CtrlC sees the same interrupt.
class CtrlC {
 public:
  static zu::Expected<CtrlC, zu::Error> watch(boost::asio::any_io_executor executor);
  // The same for the given signals (tests name one that cannot be caught).
  static zu::Expected<CtrlC, zu::Error> watch(boost::asio::any_io_executor executor, std::vector<int> signals);

  ~CtrlC();
  CtrlC(CtrlC&&) noexcept = default;
  CtrlC& operator=(CtrlC&&) noexcept = default;
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

  const zu_node_client::serve::StopSignal& signal() const;

  struct Impl;  // opaque

 private:
  explicit CtrlC(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The responder with the node key of `data_dir`, until `stop` fires. Prints
// its banner on standard error once the identity is loaded.
boost::asio::awaitable<zu::Expected<void, zu::Error>> node_auth_half(std::optional<std::filesystem::path> data_dir,
                                                                     NodeAuthArgs args,
                                                                     zu_node_client::serve::StopSignal stop);

// The KV host of `data_dir`, until `stop` fires; then it folds every change
// log into its map file. Prints the names it could not host and its serving
// line on standard error once it has started, and each failed fold. A stop
// while it starts ends it at once, without an error.
boost::asio::awaitable<zu::Expected<void, zu::Error>> kv_host_half(std::optional<std::filesystem::path> data_dir,
                                                                   KvHostArgs args,
                                                                   zu_node_client::serve::StopSignal stop);

// The command arms, each with its own Ctrl-C wait (the daemon: one per half).
boost::asio::awaitable<zu::Expected<void, zu::Error>> node_auth_command(const Cli& cli, const NodeAuthArgs& args);
boost::asio::awaitable<zu::Expected<void, zu::Error>> kv_host_command(const Cli& cli, const KvHostArgs& args);
boost::asio::awaitable<zu::Expected<void, zu::Error>> daemon(const Cli& cli, const DaemonArgs& args);

}  // namespace zu_iam::main
