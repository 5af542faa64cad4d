// The notes cell's listeners under load: a process out of descriptors and
// many connections that come and go.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "notes_cell.hpp"
#include "zu_wire/blocking.hpp"
#include "zu_wire/find.hpp"
#include "zu_wire/tcp.hpp"

namespace zu_examples::notes {
namespace {

using namespace std::chrono_literals;

const std::string kDoorNodeId(64, 'a');

std::chrono::nanoseconds cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::size_t mapped_regions() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// While on, accept() or socket() fails as in a process out of descriptors,
// and the accepts are counted. (Taking the descriptors for real also
// starves the sanitizers, which need some for their checks.)
std::atomic<bool> g_accept_fails{false};
std::atomic<bool> g_no_new_sockets{false};
std::atomic<int> g_refused_accepts{0};

}  // namespace
}  // namespace zu_examples::notes

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  using zu_examples::notes::g_accept_fails;
  static const auto next = reinterpret_cast<int (*)(int, sockaddr*, socklen_t*)>(::dlsym(RTLD_NEXT, "accept"));
  if (g_accept_fails.load()) {
    ++zu_examples::notes::g_refused_accepts;
    errno = EMFILE;
    return -1;
  }
  return next(fd, addr, len);
}

extern "C" int socket(int domain, int type, int protocol) {
  static const auto next = reinterpret_cast<int (*)(int, int, int)>(::dlsym(RTLD_NEXT, "socket"));
  if (zu_examples::notes::g_no_new_sockets.load()) {
    errno = EMFILE;
    return -1;
  }
  return next(domain, type, protocol);
}

namespace zu_examples::notes {
namespace {

bool door_finds_the_cell(const NotesCell& cell) {
  const auto door = zu_wire::tcp::SockAddr::parse(cell.door_addr());
  if (!door) return false;
  // Limits for a loaded machine: what is checked is whether the door serves.
  const zu_wire::find::LookupLimits limits{10s, 10s, 30s};
  auto found = zu_wire::find::find_with({*door}, {}, "notes", 1, zu_wire::blocking::HelloForm::Current, limits);
  return found && *found;
}

TEST(ExampleNotesDoorLoad, WaitsOutALackOfDescriptorsWithoutSpinningAndServesAfter) {
  NotesCell cell({kDoorNodeId, {}, {}});
  const auto door = zu_wire::tcp::SockAddr::parse(cell.door_addr());
  ASSERT_TRUE(door);
  ASSERT_TRUE(door_finds_the_cell(cell));
  g_accept_fails = true;
  // The door takes this one; its next accept finds no descriptor.
  auto taken = zu_wire::tcp::Socket::connect(*door, 5s);
  ASSERT_TRUE(taken) << taken.error().message();
  const auto cpu_before = cpu_time();
  std::this_thread::sleep_for(500ms);
  const auto cpu_used = cpu_time() - cpu_before;
  g_accept_fails = false;
  EXPECT_LT(g_refused_accepts.load(), 500) << "the door retries without a pause";
  EXPECT_LT(cpu_used, 200ms) << "the door spins while it cannot accept";
  EXPECT_TRUE(door_finds_the_cell(cell));
}

TEST(ExampleNotesDoorLoad, KeepsNothingOfConnectionsThatEnded) {
  NotesCell cell({kDoorNodeId, {}, {}});
  const auto door = zu_wire::tcp::SockAddr::parse(cell.door_addr());
  ASSERT_TRUE(door);
  // One connection after another, each ended by both sides before the next.
  const auto visit = [&](int times) {
    for (int i = 0; i < times; ++i) {
      auto gone = zu_wire::tcp::Socket::connect(*door, 5s);
      ASSERT_TRUE(gone) << gone.error().message();
      ::shutdown(gone->fd(), SHUT_WR);
      ASSERT_FALSE(gone->set_read_timeout(5s));
      std::array<std::uint8_t, 1> byte{};
      auto got = gone->read_some(byte);
      ASSERT_TRUE(got && *got == 0);
    }
  };
  visit(20);
  const std::size_t before = mapped_regions();
  visit(300);
  EXPECT_LT(mapped_regions(), before + 100) << "each connection that ended still holds memory";
}

// In a process that may start no thread, the door's connection ends
// (closed, not left waiting) and the door serves once threads come back.
// Exits 0 when so. The thread limit does not bind root: as root it first
// becomes nobody.
[[noreturn]] void door_without_threads() {
  NotesCell cell({kDoorNodeId, {}, {}});
  const auto door = zu_wire::tcp::SockAddr::parse(cell.door_addr());
  if (!door) ::_exit(10);
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
  rlimit saved{};
  ::getrlimit(RLIMIT_NPROC, &saved);
  rlimit none = saved;
  none.rlim_cur = 1;  // this process's own threads are past it
  ::setrlimit(RLIMIT_NPROC, &none);
  auto refused = zu_wire::tcp::Socket::connect(*door, 5s);
  if (!refused || refused->set_read_timeout(5s)) ::_exit(11);
  std::array<std::uint8_t, 1> byte{};
  auto got = refused->read_some(byte);
  if (!got || *got != 0) ::_exit(12);
  ::setrlimit(RLIMIT_NPROC, &saved);
  ::_exit(door_finds_the_cell(cell) ? 0 : 13);
}

// Whether a child of this process could give up root for nobody (a root
// without that capability cannot, and the limit would not bind it).
bool root_can_become_nobody() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::setgid(65534) == 0 && ::setuid(65534) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ExampleNotesDoorLoad, ClosesAConnectionItCannotStartAThreadForAndServesAfter) {
  if (::geteuid() == 0 && !root_can_become_nobody()) GTEST_SKIP() << "root here cannot become nobody";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(door_without_threads(), ::testing::ExitedWithCode(0), "");
}

TEST(ExampleNotesDoorLoad, StopsWhileTheProcessIsOutOfDescriptors) {
  NotesCell cell({kDoorNodeId, {}, {}});
  const auto door = zu_wire::tcp::SockAddr::parse(cell.door_addr());
  const auto at_cell = zu_wire::tcp::SockAddr::parse(cell.cell_addr());
  ASSERT_TRUE(door && at_cell);
  std::promise<void> stopped;
  // Should the stop hang, descriptors and a connection to each listener
  // come back after a while, so the test ends (failed).
  std::thread rescue([&, done = stopped.get_future()] {
    if (done.wait_for(3s) == std::future_status::ready) return;
    g_no_new_sockets = false;
    (void)zu_wire::tcp::Socket::connect(*door, 1s);
    (void)zu_wire::tcp::Socket::connect(*at_cell, 1s);
  });
  g_no_new_sockets = true;
  const auto started = std::chrono::steady_clock::now();
  cell.stop();
  const auto took = std::chrono::steady_clock::now() - started;
  g_no_new_sockets = false;
  stopped.set_value();
  rescue.join();
  EXPECT_LT(took, 2s) << "the stop waited for a connection that could not be made";
}

}  // namespace
}  // namespace zu_examples::notes
