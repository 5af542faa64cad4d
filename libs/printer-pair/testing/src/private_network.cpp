/*
 * Detaches the process from the machine's network, then prepares the new namespace's loopback with
 * ioctls. The order is fixed: enter the namespace, map the user if a user namespace was needed,
 * check the interfaces, bring loopback up, and add the multicast route, which needs the interface
 * up. The first failing step ends the sequence with an error.
 */
#include "printer_pair_testing/private_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace printer_pair_testing {
namespace {

std::string os(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as failure and is not
  // continued.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

bool only_loopback() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return false;
  bool ok = true;
  // The array ends with an entry whose index is 0.
  for (auto* n = names; n->if_index != 0; ++n) ok = ok && std::strcmp(n->if_name, "lo") == 0;
  ::if_freenameindex(names);
  return ok;
}

zu::Expected<void, std::string> enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) return zu::unexpected(os("unshare(CLONE_NEWNET)"));
    // Read before unshare, because an unmapped user in a new user namespace sees the overflow id
    // instead of its own.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return zu::unexpected(os("unshare(CLONE_NEWUSER | CLONE_NEWNET)"));
    // setgroups must be denied before an unprivileged process may write gid_map. For user 1000 the
    // uid map reads "0 1000 1": root inside is user 1000 outside, for one id.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return zu::unexpected(os("user namespace maps"));
    }
  }
  if (!only_loopback()) return zu::unexpected(std::string("the new namespace has more than loopback"));

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zu::unexpected(os("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    ::close(fd);
    return zu::unexpected(os("SIOCGIFFLAGS lo"));
  }
  // Loopback starts down in a new namespace; the flags read above are kept and only IFF_UP is
  // added.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
    ::close(fd);
    return zu::unexpected(os("SIOCSIFFLAGS lo up"));
  }
  rtentry route{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  dst->sin_family = AF_INET;
  ::inet_pton(AF_INET, "224.0.0.0", &dst->sin_addr);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  ::inet_pton(AF_INET, "240.0.0.0", &mask->sin_addr);
  route.rt_flags = RTF_UP;
  char dev[] = "lo";
  route.rt_dev = dev;
  if (::ioctl(fd, SIOCADDRT, &route) != 0) {
    ::close(fd);
    return zu::unexpected(os("multicast route on lo"));
  }
  ::close(fd);
  return {};
}

}  // namespace printer_pair_testing
