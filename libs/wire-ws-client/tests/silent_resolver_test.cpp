// Host names as a hostile or silent name service answers them. The program
// moves into private user, mount and network namespaces before any test
// runs, where /etc/hosts is empty and /etc/resolv.conf names a DNS server of
// the test's own on the namespace's 127.0.0.1. Where the namespaces cannot
// be made the tests skip; no lookup and no connection leaves the namespace.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire_ws_client/connect.hpp"
#include "wire_ws_testing/run.hpp"
#include "wire_ws_testing/ws_server.hpp"
#include "zu/error.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/hello.hpp"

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

// Binds a new file holding `text` over `target`.
std::string bind_file(const char* target, const std::string& text) {
  char file[] = "/tmp/silent-resolver-XXXXXX";
  const int fd = ::mkstemp(file);
  if (fd < 0) return os("mkstemp");
  ::close(fd);
  std::string why;
  if (!write_text(file, text)) {
    why = os(file);
  } else if (::mount(file, target, nullptr, MS_BIND, nullptr) != 0) {
    why = os(std::string("bind ") + target);
  }
  ::unlink(file);
  return why;
}

// Enters the namespaces; every lookup then goes to 127.0.0.1:53, with one try
// that waits 30 s for its answer.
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
  if (auto why = bind_file("/etc/hosts", ""); !why.empty()) return why;
  return bind_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
}

// The dotted name a DNS question asks for, lower case; empty when malformed.
std::string question_name(const std::vector<std::uint8_t>& m, std::size_t& end) {
  std::string name;
  std::size_t at = 12;
  while (at < m.size() && m[at] != 0) {
    const std::size_t len = m[at];
    if (len > 63 || at + 1 + len >= m.size()) return {};
    if (!name.empty()) name += '.';
    for (std::size_t i = 1; i <= len; ++i) name += static_cast<char>(std::tolower(m[at + i]));
    at += 1 + len;
  }
  end = at + 1 + 4;  // the root label, type and class
  return end <= m.size() ? name : std::string();
}

// A DNS server on 127.0.0.1:53. A question for a name in `addresses` gets
// that IPv4 address (and no IPv6 one); every other question is kept until
// release(), then answered "no such name", as are those after it.
class SilentDns {
 public:
  explicit SilentDns(std::map<std::string, std::array<std::uint8_t, 4>> addresses = {})
      : addresses_(std::move(addresses)),
        socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 53)) {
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
    for (auto& [from, question] : kept_) answer(from, std::move(question), 0x83);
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
      question.resize(n);
      std::size_t end = 0;
      const std::string name = n < 12 ? std::string() : question_name(question, end);
      if (name.empty()) continue;
      ++questions_;
      question.resize(end);
      question[10] = question[11] = 0;  // no additional records
      if (auto known = addresses_.find(name); known != addresses_.end()) {
        const bool a = question[end - 4] == 0 && question[end - 3] == 1;
        if (a) {
          question[7] = 1;  // one answer: the name (a pointer to the question's), A, IN, 60 s, 4 bytes
          const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
          question.insert(question.end(), std::begin(record), std::end(record));
          question.insert(question.end(), known->second.begin(), known->second.end());
        }
        answer(from, std::move(question), 0x80);
        continue;
      }
      std::lock_guard lock(mutex_);
      if (released_) {
        answer(from, std::move(question), 0x83);
      } else {
        kept_.emplace_back(from, std::move(question));
      }
    }
  }
  // The message as an answer with the given low flag byte (0x80: no error,
  // 0x83: no such name).
  void answer(const asio::ip::udp::endpoint& to, std::vector<std::uint8_t> message, std::uint8_t flags) {
    message[2] = static_cast<std::uint8_t>(0x80 | (message[2] & 0x01));
    message[3] = flags;
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(message), to, 0, ignored);
  }

  std::map<std::string, std::array<std::uint8_t, 4>> addresses_;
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

// The system's lookups are made one after the other: an address written as
// such does not wait behind a name the resolver sits on.
TEST_F(WsSilentResolver, AnAddressDoesNotWaitBehindAnUnansweredLookup) {
  SilentDns dns;
  Options patient;
  patient.open_limit = 60s;
  auto held = wire_ws_testing::start(pool.get_executor(), connect("wss://quiet.example/", {}, zu::Bytes{1}, patient));
  for (int i = 0; i < 1000 && dns.questions() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(dns.questions(), 1u);

  wire_ws_testing::WsServerConfig config;
  config.on_message = [](wire_ws_testing::WsConn& conn, const wire_ws_testing::WsMessage&) {
    conn.send_binary(zu_wire::codec::frame(zu_wire::K_HELLO, 0, 0, zu_wire::codec::ok_payload(5, 3, {})));
  };
  wire_ws_testing::WsServer server(config);
  Options options;
  options.open_limit = 10s;
  options.deadline = 10s;
  auto opened = wire_ws_testing::run_on(pool.get_executor(), connect(server.url(), {}, zu::Bytes{1}, options));
  dns.release();
  EXPECT_TRUE(opened.has_value()) << opened.error().debug();
  EXPECT_FALSE(held.get().has_value());
}

// A plain websocket may go to this machine only, whatever the name service
// says "localhost" is: an address elsewhere is not tried.
TEST_F(WsSilentResolver, LocalhostThatNamesAnotherMachineIsNotReached) {
  SilentDns dns({{"localhost", {10, 9, 8, 7}}});
  Options options;
  options.open_limit = 10s;
  const std::string url = "ws://localhost:9/report";
  auto r = wire_ws_testing::run_on(pool.get_executor(), connect(url, {}, zu::Bytes{1}, options));
  EXPECT_GE(dns.questions(), 1u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Io(\"" + url + ": localhost has no loopback address here\")");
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
