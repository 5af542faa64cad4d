// Host names the system's resolver cannot answer in time. The program moves
// into private user, mount and network namespaces before any test runs,
// where /etc/resolv.conf names a DNS server of the test's own on the
// namespace's 127.0.0.1, which answers only when the test lets it. Where the
// namespaces cannot be made the tests skip; no lookup leaves the namespace.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire_ws_client/connect.hpp"
#include "wire_ws_testing/run.hpp"
#include "zu/error.hpp"

namespace wire_ws_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string& unavailable() {
  static std::string why = "not entered";
  return why;
}

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string os(const std::string& what) { return what + ": " + zu::os_error_text(errno); }

// Enters the namespaces; lookups then go to 127.0.0.1:53, with one try that
// waits 30 s for its answer.
std::string enter() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return os("unshare");
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return os("user namespace maps");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return os("private mounts");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  ::close(fd);
  if (!up) return os("loopback up");
  char conf[] = "/tmp/silent-resolver-XXXXXX";
  const int conf_fd = ::mkstemp(conf);
  if (conf_fd < 0) return os("mkstemp");
  ::close(conf_fd);
  if (!write_text(conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")) return os(conf);
  const bool bound = ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const std::string why = bound ? std::string() : os("bind /etc/resolv.conf");
  ::unlink(conf);
  return why;
}

// A DNS server on 127.0.0.1:53 that keeps every question until release(),
// then answers each, those kept and those to come, "no such name".
class SilentDns {
 public:
  SilentDns() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 53)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentDns() {
    release();
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    thread_.join();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (auto& [from, question] : kept_) answer(from, question);
    kept_.clear();
  }
  std::size_t questions() const { return questions_; }

 private:
  void serve() {
    for (;;) {
      std::vector<std::uint8_t> question(512);
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = socket_.receive_from(asio::buffer(question), from, 0, ec);
      if (ec) return;
      if (n < 12) continue;
      question.resize(n);
      ++questions_;
      std::lock_guard lock(mutex_);
      if (released_) {
        answer(from, question);
      } else {
        kept_.emplace_back(from, std::move(question));
      }
    }
  }
  // The question back with the answer flags and NXDOMAIN.
  void answer(const asio::ip::udp::endpoint& to, std::vector<std::uint8_t> message) {
    message[2] = static_cast<std::uint8_t>(0x80 | (message[2] & 0x01));
    message[3] = 0x83;
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(message), to, 0, ignored);
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::thread thread_;
  std::mutex mutex_;
  bool released_ = false;
  std::vector<std::pair<asio::ip::udp::endpoint, std::vector<std::uint8_t>>> kept_;
  std::atomic<std::size_t> questions_{0};
};

class WsSilentResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unavailable().empty()) GTEST_SKIP() << "no private namespaces: " << unavailable();
  }
  ~WsSilentResolver() override { pool.join(); }
  asio::thread_pool pool{2};
};

// The open limit covers the lookup: a name the resolver sits on ends in
// Timeout at the limit, not when the resolver gives up.
TEST_F(WsSilentResolver, ALookupThatIsNotAnsweredEndsAtTheOpenLimit) {
  SilentDns dns;
  Options options;
  options.open_limit = 200ms;
  auto opened =
      wire_ws_testing::start(pool.get_executor(), connect("wss://quiet.example/report", {}, zu::Bytes{1}, options));
  // Far beyond the limit, far short of the resolver's own 30 s.
  const auto status = opened.wait_for(10s);
  const std::size_t asked = dns.questions();
  dns.release();
  EXPECT_EQ(status, std::future_status::ready);
  EXPECT_GE(asked, 1u);
  auto r = opened.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Timeout");
}

}  // namespace
}  // namespace wire_ws_client

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) wire_ws_client::unavailable() = wire_ws_client::enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
