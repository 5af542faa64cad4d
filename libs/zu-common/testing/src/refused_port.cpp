/*
 * Finds a TCP port that refuses connections by binding a socket to it and never listening; returns
 * 0 on failure.
 */
#include "zu_testing/refused_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zu_testing {

std::uint16_t refused_port(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // sin_port stays 0, so bind picks a free port and getsockname writes the chosen one back here.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  socklen_t len = sizeof where;
  if (::inet_pton(AF_INET, ip, &where.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &len) != 0) {
    ::close(fd);
    return 0;
  }
  return ntohs(where.sin_port);  // the socket is kept open on purpose
}

}  // namespace zu_testing
