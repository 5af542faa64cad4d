// zu-example-notes: the example notes cell behind a door of its own, for
// scripts/run.sh. It asks the node for its id, starts both listeners on
// 127.0.0.1, advertises "wire:notes" on the node so the node lists it as a
// provider, and serves until SIGINT or SIGTERM.
//
//   zu-example-notes --node BASE_URL --token TOKEN
//
// Prints "door {addr}", "cell {addr}" and "node {id}", one line each, once
// both listen; every answer the door or the cell gives is one line on
// standard error.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "notes_cell.hpp"
#include "zu_node_client/node_api.hpp"

namespace {

namespace asio = boost::asio;
using zu_examples::notes::NotesCell;

constexpr std::string_view kUsage = "usage: zu-example-notes --node BASE_URL --token TOKEN\n";
constexpr std::string_view kService = "wire:notes";

int usage_error(std::string_view message) {
  std::cerr << "zu-example-notes: " << message << "\n" << kUsage;
  return 2;
}

asio::awaitable<zu::Expected<std::string, zu::Error>> node_id(zu_node_client::NodeApi node) {
  auto status = co_await node.status();
  if (!status) co_return zu::unexpected(std::move(status.error()));
  co_return std::move(status->node_id);
}

asio::awaitable<zu::Expected<void, zu::Error>> advertise(zu_node_client::NodeApi node) {
  co_return co_await node.advertise(std::string(kService));
}

// Runs one node call on `io` to its end; the calls carry their own time limits.
template <class T>
zu::Expected<T, zu::Error> run(asio::io_context& io, asio::awaitable<zu::Expected<T, zu::Error>> call) {
  std::optional<zu::Expected<T, zu::Error>> result;
  asio::co_spawn(io, std::move(call), [&](std::exception_ptr failure, zu::Expected<T, zu::Error> value) {
    if (failure) {
      result.emplace(zu::unexpected(zu::Error("the node call ended abnormally")));
    } else {
      result.emplace(std::move(value));
    }
  });
  io.restart();
  io.run();
  return std::move(*result);
}

int node_error(std::string_view step, const std::string& base, const zu::Error& error) {
  std::cerr << "zu-example-notes: " << step << " at " << base << ": " << error.message();
  for (const auto& cause : error.causes()) std::cerr << ": " << cause;
  std::cerr << "\nIs the node (zu-localbroker) running there, and is the token one it gave out?\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  std::string token;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--node" && has_value) {
      base = argv[++i];
    } else if (arg == "--token" && has_value) {
      token = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return usage_error("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (base.empty() || token.empty()) return usage_error("both --node and --token are needed");

  asio::io_context io;
  const zu_node_client::NodeApi node(base, token);
  auto id = run(io, node_id(node));
  if (!id) return node_error("ask the node for its id", base, id.error());

  std::mutex log_mu;
  NotesCell cell(NotesCell::Options{*id, zu_examples::notes::first_notes(), [&log_mu](const std::string& line) {
                                      std::lock_guard lock(log_mu);
                                      std::cerr << line << "\n";
                                    }});
  if (auto advertised = run(io, advertise(node)); !advertised) {
    return node_error("advertise " + std::string(kService), base, advertised.error());
  }

  std::cout << "door " << cell.door_addr() << "\n"
            << "cell " << cell.cell_addr() << "\n"
            << "node " << *id << "\n";
  std::cout.flush();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  io.restart();
  io.run();
  cell.stop();
  return 0;
}
