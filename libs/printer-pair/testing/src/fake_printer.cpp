/*
 * Answers searches from one background thread that polls the group socket and sends through a
 * second, unbound socket. The constructor binds and joins the group before the thread starts, so a
 * search sent right after construction waits in the socket's queue. The thread shares the last
 * search text under a mutex, and the count and the stop flag as atomics. The destructor joins the
 * thread before it closes the sockets the thread uses.
 */
#include "printer_pair_testing/fake_printer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace printer_pair_testing {
namespace {

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace

FakeSsdpPrinter::FakeSsdpPrinter(std::string answer, std::vector<std::string> announcements,
                                 std::chrono::microseconds gap)
    : answer_(std::move(answer)), announcements_(std::move(announcements)), gap_(gap) {
  listen_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in group = v4("239.255.255.250", 1990);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0) {
    std::perror("fake printer bind");
    std::abort();
  }
  ip_mreq join{};
  join.imr_multiaddr = group.sin_addr;
  // INADDR_ANY leaves the interface to the routing table; in the private namespace the multicast
  // route leads to loopback.
  join.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(listen_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    std::perror("fake printer join");
    std::abort();
  }
  send_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  thread_ = std::thread([this] { loop(); });
}

FakeSsdpPrinter::~FakeSsdpPrinter() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  ::close(send_fd_);
}

std::string FakeSsdpPrinter::last_search() const {
  std::lock_guard lock(mu_);
  return last_search_;
}

void FakeSsdpPrinter::loop() {
  char buf[4096];
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for an idle loop to see the stop
    // flag.
    if (::poll(&pfd, 1, 50) != 1) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(listen_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string text(buf, static_cast<std::size_t>(n));
    // Searching backwards from position 0 can match only there, so this is a prefix test.
    if (text.rfind("M-SEARCH", 0) != 0) continue;
    {
      std::lock_guard lock(mu_);
      last_search_ = text;
    }
    // Counted after the text is stored and before the answer is sent, so a test that sees the
    // count rise, or gets the answer, also finds the text in last_search().
    ++searches_;
    ::sendto(send_fd_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in group = v4("239.255.255.250", 2021);
    for (const auto& a : announcements_) {
      // Without this check a long list would hold up the destructor: 5000 announcements with a gap
      // of 1000 microseconds take at least five seconds.
      if (stop_) break;
      ::sendto(send_fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
      if (gap_.count() > 0) ::usleep(static_cast<useconds_t>(gap_.count()));
    }
  }
}

std::string ssdp_answer(const std::string& serial, const std::string& model, const std::string& name,
                        const std::string& location) {
  std::string s = "HTTP/1.1 200 OK\r\n";
  s += "Server: UPnP/1.0\r\n";
  if (!location.empty()) s += "Location: " + location + "\r\n";
  s += "ST: urn:bambulab-com:device:3dprinter:1\r\n";
  s += "USN: " + serial + "\r\n";
  s += "Cache-Control: max-age=1800\r\n";
  s += "DevModel.bambu.com: " + model + "\r\n";
  s += "DevName.bambu.com: " + name + "\r\n";
  s += "DevSignal.bambu.com: -44\r\n";
  s += "DevConnect.bambu.com: lan\r\n";
  s += "DevBind.bambu.com: free\r\n";
  s += "\r\n";
  return s;
}

}  // namespace printer_pair_testing
