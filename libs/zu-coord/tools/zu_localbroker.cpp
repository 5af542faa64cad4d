// zu-localbroker: runs one in-process mesh on a loopback port, for black-box
// tests of the identity program and for developers without a node.
//
//   zu-localbroker [--port N] [--topic-filter] [--capabilities]
//                  [--revoked ISSUER:NONCE]... [--clients N] [--stall]
//
// Prints "listening {base url}", then one "client {token} {node id}" line per
// client asked for, and serves until SIGINT or SIGTERM.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "zu_coord/local_broker.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: zu-localbroker [--port N] [--topic-filter] [--capabilities] [--revoked ISSUER:NONCE]... "
    "[--clients N] [--stall]\n";

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

int usage_error(std::string_view message) {
  std::cerr << "zu-localbroker: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zu_coord::LocalBroker::Options options;
  std::vector<zu_node_client::R> revoked;
  bool stall = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      if (!parse_number(argv[++i], options.port)) return usage_error("--port takes a number 0-65535");
    } else if (arg == "--clients" && has_value) {
      if (!parse_number(argv[++i], options.clients)) return usage_error("--clients takes a number");
    } else if (arg == "--revoked" && has_value) {
      const std::string_view value = argv[++i];
      const auto colon = value.rfind(':');
      zu_node_client::R entry;
      if (colon == std::string_view::npos || !parse_number(value.substr(colon + 1), entry.nonce)) {
        return usage_error("--revoked takes ISSUER:NONCE");
      }
      entry.issuer = std::string(value.substr(0, colon));
      revoked.push_back(std::move(entry));
    } else if (arg == "--topic-filter") {
      options.topic_filter = true;
    } else if (arg == "--capabilities") {
      options.capabilities = true;
    } else if (arg == "--stall") {
      stall = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return usage_error("unexpected argument '" + std::string(arg) + "'");
    }
  }

  // Watched before anything is printed: whoever reads the lines may stop
  // the program at once, and that must end it cleanly.
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});

  auto broker = zu_coord::LocalBroker::start(options);
  if (!broker) {
    std::cerr << "zu-localbroker: " << broker.error().message();
    for (const auto& cause : broker.error().causes()) std::cerr << ": " << cause;
    std::cerr << "\n";
    return 1;
  }
  broker->set_revoked(std::move(revoked));
  broker->set_stall(stall);

  std::cout << "listening " << broker->base_url() << "\n";
  for (const auto& identity : broker->clients()) {
    std::cout << "client " << identity.token << " " << identity.node_id << "\n";
  }
  std::cout.flush();
  io.run();
  return 0;
}
