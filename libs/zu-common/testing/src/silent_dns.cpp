#include "zu_testing/silent_dns.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "zu/error.hpp"

namespace zu_testing {
namespace {

namespace asio = boost::asio;

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The flush forces the write to happen here, so a refusal by the kernel, as for the id maps,
  // shows in the result.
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
  // The bind mount holds the file itself, so unlinking took away only its name in /tmp.
  return why;
}

// The dotted name a DNS question asks for, lower case; empty when malformed.
std::string question_name(const std::vector<std::uint8_t>& m, std::size_t& end) {
  std::string name;
  // The question follows the 12-byte header. With the bytes 1 'a' 2 'b' 'c' 0 from there, `at`
  // goes 12, 14, 17, the name is "a.bc" and end is 22.
  std::size_t at = 12;
  while (at < m.size() && m[at] != 0) {
    const std::size_t len = m[at];
    // A length above 63 is not a plain label (compression pointers have the top two bits set). The
    // second test leaves room for the label and at least one byte after it.
    if (len > 63 || at + 1 + len >= m.size()) return {};
    if (!name.empty()) name += '.';
    for (std::size_t i = 1; i <= len; ++i) name += static_cast<char>(std::tolower(m[at + i]));
    at += 1 + len;
  }
  end = at + 1 + 4;  // the root label, type and class
  return end <= m.size() ? name : std::string();
}

std::string& unavailable() {
  static std::string why = "not entered";
  return why;
}

// Enters the namespaces; empty on success, else why it could not.
std::string enter() {
  // Both ids are read before unshare: in the new user namespace they have no mapping until the
  // maps are written.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // A new user namespace is refused to a process with several threads, so this has to run before
  // any thread starts.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return os("unshare");
  // The order matters: without privilege, the kernel accepts gid_map only after setgroups is
  // denied.
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return os("user namespace maps");
  }
  // Makes every mount private first, so that the binds below do not spread to other mount
  // namespaces.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return os("private mounts");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A new network namespace starts with its loopback down. The current flags are read first so
  // that only IFF_UP is added.
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  ::close(fd);
  if (!up) return os("loopback up");
  if (auto why = bind_file("/etc/hosts", ""); !why.empty()) return why;
  // One attempt of 30 seconds: an unanswered lookup hangs instead of being retried soon.
  return bind_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
}

}  // namespace

int run_in_private_network(int argc, char** argv) {
  bool listing = false;
  // Looks for the flag before InitGoogleTest, which takes the flags it knows out of argv. Listing
  // tests needs no namespaces.
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) unavailable() = enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

void PrivateNetworkTest::SetUp() {
  if (!unavailable().empty()) GTEST_SKIP() << "no private namespaces: " << unavailable();
}

SilentDns::SilentDns(std::map<std::string, std::array<std::uint8_t, 4>> addresses)
    : addresses_(std::move(addresses)), socket_(io_, Endpoint(asio::ip::make_address("127.0.0.1"), 53)) {
  thread_ = std::thread([this] { serve(); });
}

SilentDns::~SilentDns() {
  release();
  // Set before the shutdown, so that the woken thread leaves its loop whatever the receive
  // returned.
  stopping_ = true;
  // Wakes the receive; the socket is closed only once the thread is gone,
  // since closing it under a receive changes what the receive reads.
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  thread_.join();
  socket_.close(ignored);
}

void SilentDns::release() {
  // serve() tests released_ under the same lock, so a question is either kept in time to be
  // answered here or finds released_ set.
  std::lock_guard lock(mutex_);
  released_ = true;
  for (auto& [from, question] : kept_) answer(from, std::move(question), 0x83);
  kept_.clear();
}

void SilentDns::serve() {
  for (;;) {
    std::vector<std::uint8_t> question(512);
    Endpoint from;
    boost::system::error_code ec;
    const std::size_t n = socket_.receive_from(asio::buffer(question), from, 0, ec);
    if (ec || stopping_) return;
    question.resize(n);
    std::size_t end = 0;
    const std::string name = n < 12 ? std::string() : question_name(question, end);
    if (name.empty()) continue;
    ++questions_;
    // Cuts off whatever follows the question, such as an EDNS record; the additional count must
    // then be zeroed to match.
    question.resize(end);
    question[10] = question[11] = 0;  // no additional records
    if (auto known = addresses_.find(name); known != addresses_.end()) {
      // The type is the first two of the last four bytes: 18 and 19 when end is 22. For another
      // type, such as AAAA, a known name gets a reply without records.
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
void SilentDns::answer(const Endpoint& to, std::vector<std::uint8_t> message, std::uint8_t flags) {
  // Sets the response bit and keeps only the "recursion desired" bit of the question: 0x01 becomes
  // 0x81.
  message[2] = static_cast<std::uint8_t>(0x80 | (message[2] & 0x01));
  message[3] = flags;
  boost::system::error_code ignored;
  socket_.send_to(asio::buffer(message), to, 0, ignored);
}

}  // namespace zu_testing
