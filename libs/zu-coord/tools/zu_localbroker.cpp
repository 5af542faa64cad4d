// zu-localbroker: runs one in-process mesh on a loopback port, for black-box
// tests of the identity program and for developers without a node.
//
//   zu-localbroker [--port N] [--topic-filter] [--capabilities]
//                  [--revoked ISSUER:NONCE]... [--clients N] [--stall]
//
// Prints "listening {base url}", then one "client {token} {node id}" line per
// client asked for, and serves until SIGINT or SIGTERM. Lines that cannot be
// written end it at once with status 1: nobody would know where it serves.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "zu/unique_fd.hpp"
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

enum class Printed { Whole, Stopped, Failed };

// Writes `text` to standard output whole. A stop signal that interrupts the
// write ends it (the reader may stop us at once, and stop reading).
Printed print(std::string_view text, boost::asio::io_context& io, const bool& stopped) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno != EINTR) {
      std::cerr << "zu-localbroker: writing to standard output: " << zu::Error::from_errno(errno).message() << "\n";
      return Printed::Failed;
    }
    io.poll();
    if (stopped) return Printed::Stopped;
  }
  return Printed::Whole;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output stays closed: the broker's first socket must
  // not take its number and get the lines.
  if (auto filled = zu::fill_closed_standard_streams(); !filled) {
    std::cerr << "zu-localbroker: " << filled.error().message() << "\n";
    return 1;
  }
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
      boost::asio::io_context unused;
      return print(kUsage, unused, false) == Printed::Whole ? 0 : 1;
    } else {
      return usage_error("unexpected argument '" + std::string(arg) + "'");
    }
  }

  // Watched before anything is printed: whoever reads the lines may stop
  // the program at once, and that must end it cleanly.
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  bool stopped = false;
  signals.async_wait([&stopped](const boost::system::error_code& error, int) { stopped = !error; });

  auto broker = zu_coord::LocalBroker::start(options);
  if (!broker) {
    std::cerr << "zu-localbroker: " << broker.error().message();
    for (const auto& cause : broker.error().causes()) std::cerr << ": " << cause;
    std::cerr << "\n";
    return 1;
  }
  broker->set_revoked(std::move(revoked));
  broker->set_stall(stall);

  std::string lines = "listening " + broker->base_url() + "\n";
  for (const auto& identity : broker->clients()) {
    lines += "client " + identity.token + " " + identity.node_id + "\n";
  }
  const Printed printed = print(lines, io, stopped);
  if (printed == Printed::Failed) return 1;
  if (printed == Printed::Whole) io.run();
  return 0;
}
