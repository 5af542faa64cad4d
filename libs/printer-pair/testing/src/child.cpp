/*
 * Gets a program listening on loopback in three steps: free_port picks a number, logged_to builds
 * the options to start the program with, and wait_for_port polls until a connection succeeds.
 */
#include "printer_pair_testing/child.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace printer_pair_testing {

zu_testing::BackgroundOptions logged_to(const std::filesystem::path& log, std::optional<std::string> input) {
  zu_testing::BackgroundOptions options;
  options.input = std::move(input);
  options.out_path = log;
  options.err_path = log;
  // Lets several programs share one log, as mosquitto_passwd and the broker do.
  options.append = true;
  return options;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind choose an unused port, which getsockname then writes back into `a`.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    // A refused connection returns at once on loopback, so this pause keeps the loop from
    // spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace printer_pair_testing
