// Scans, run only inside the private network namespace that main entered:
// the search goes to the SSDP group and the broadcast address there, and
// fake printers answer on the namespace's loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "printer_pair/ssdp.hpp"
#include "printer_pair_testing/fake_printer.hpp"
#include "printer_pair_testing/netns_main.hpp"
#include "printer_pair_testing/private_network.hpp"
#include "printer_pair_testing/run.hpp"

namespace printer_pair {
namespace {

using printer_pair_testing::FakeSsdpPrinter;
using printer_pair_testing::run_sync;
using printer_pair_testing::ssdp_answer;
using Scanned = zu::Expected<std::vector<Seen>, PairError>;
using Clock = std::chrono::steady_clock;

// The count of open descriptors; none when listing them fails (it needs one).
std::optional<std::size_t> open_fds() {
  std::error_code ec;
  std::size_t n = 0;
  // The iterator's own descriptor is in the listing, so every count is one too high; comparing two
  // counts cancels that. A failed increment turns the iterator into the end, which is why `ec` is
  // looked at again after the loop.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  if (ec) return std::nullopt;
  return n;
}

// Lowers the soft limit on open files for one test, as a process that
// reached its limit sees it.
class FileLimit {
 public:
  // Only the soft limit changes. The hard limit keeps its value, so the destructor can raise the
  // soft one again without privileges.
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit a second time, at the end of its own life.
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;

 private:
  rlimit saved_{};
};

// Starts `secs` scans on `io` after `delay`; `out` gets the result and
// `took` the time from the start of the scan to its end.
void start_scan(boost::asio::io_context& io, std::chrono::milliseconds delay, std::uint32_t secs,
                std::optional<Scanned>& out, Clock::duration& took) {
  // The coroutine first runs inside io.run(), after this function has returned, so `delay` and
  // `secs` are captured by value. `io`, `out` and `took` refer to the caller's objects, which must
  // outlive that run.
  boost::asio::co_spawn(
      io,
      [&, delay, secs]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer wait(io, delay);
        co_await wait.async_wait(boost::asio::use_awaitable);
        const auto start = Clock::now();
        // `out` is filled only when the scan returns, so an empty one afterwards means a scan that
        // did not end.
        out.emplace(co_await scan(secs));
        took = Clock::now() - start;
      },
      [](std::exception_ptr e) {
        // Rethrown here, the exception leaves io.run() and fails the test instead of being lost.
        if (e) std::rethrow_exception(e);
      });
}

TEST(PrinterPairSsdpScan, FindsAPrinterOnTheNetwork) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  FakeSsdpPrinter printer(ssdp_answer("01P00A000000001", "C12", "Workshop"));
  auto seen = run_sync(scan(1));
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front(), (Seen{"01P00A000000001", "C12", "P1S", "Workshop", "127.0.0.1", "lan", "free"}));
  // At least one, not exactly one: a search goes out to both the group and the broadcast address,
  // so the printer may hear it more than once.
  EXPECT_GE(printer.searches(), 1);
  EXPECT_EQ(printer.last_search(), kSearchRequest);
}

TEST(PrinterPairSsdpScan, ListsEachSerialOnceSortedByBytes) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  // Printer B answers, then announces itself again with another name.
  FakeSsdpPrinter b(ssdp_answer("B", "N1", "first"), {ssdp_answer("B", "N1", "second")});
  FakeSsdpPrinter a2(ssdp_answer("A2", "C11", "two", "192.168.1.20"));
  FakeSsdpPrinter a(ssdp_answer("A", "C14", ""));
  auto seen = run_sync(scan(1));
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 3u);
  // "A" sorts before "A2" as its prefix, and B comes last although its printer was started first.
  EXPECT_EQ((*seen)[0].serial, "A");
  // A model code without a known name is shown as it is.
  EXPECT_EQ((*seen)[0].model_name, "C14");
  EXPECT_EQ((*seen)[1].serial, "A2");
  EXPECT_EQ((*seen)[1].ip, "192.168.1.20");
  EXPECT_EQ((*seen)[2].serial, "B");
  // A later announcement under a serial already seen does not replace the first row.
  EXPECT_EQ((*seen)[2].name, "first");
}

TEST(PrinterPairSsdpScan, AFloodOfSerialsListsTheFirstRowsOnly) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  std::vector<std::string> flood;
  // Three times the bound, with numbers that all have six digits, from F100000 on.
  for (std::size_t i = 0; i < 3 * kMaxScanRows; ++i) {
    flood.push_back(ssdp_answer("F" + std::to_string(100000 + i), "C12", "flood"));
  }
  auto printer = std::make_unique<FakeSsdpPrinter>(ssdp_answer("S1", "C12", "Workshop"), std::move(flood),
                                                   std::chrono::microseconds(100));
  ::testing::internal::CaptureStderr();
  auto seen = run_sync(scan(2));
  // The printer goes before the captured text is collected, so nothing of its flood runs on into
  // the checks.
  printer.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), kMaxScanRows);
  // Rows are kept by arrival and sorted afterwards. S1 sorts after every F serial, so it stands
  // last if it was kept; cutting after the sort would have dropped it.
  EXPECT_EQ(seen->back().serial, "S1") << "the first answer is listed";
  EXPECT_TRUE(
      std::is_sorted(seen->begin(), seen->end(), [](const Seen& a, const Seen& b) { return a.serial < b.serial; }));
  // The warning comes once for the whole scan, not once for each answer beyond the bound.
  EXPECT_EQ(err, "printer-pair: more than 1024 printers answered; only the first 1024 are listed\n");
}

TEST(PrinterPairSsdpScan, NoPrinterGivesAnEmptyList) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  auto seen = run_sync(scan(1));
  // Silence on the network is a successful scan with no rows, not an error.
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->empty());
}

TEST(PrinterPairSsdpScan, GoesOnWhenPort2021IsTaken) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  // A socket without address reuse holds the port.
  int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The zeroed address is INADDR_ANY, so the port is taken on every local IPv4 address.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(2021);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  FakeSsdpPrinter printer(ssdp_answer("S1", "C12", "Workshop"));

  ::testing::internal::CaptureStderr();
  auto seen = run_sync(scan(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::close(blocker);

  // The whole of stderr is compared: one line for the port that failed and none for the other. 98
  // is EADDRINUSE on Linux.
  EXPECT_EQ(err, "printer-pair: udp 2021: Address already in use (os error 98)\n");
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front().serial, "S1");
}

TEST(PrinterPairSsdpScan, FailsWhenNeitherPortOpens) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  std::vector<int> blockers;
  for (std::uint16_t port : {2021, 1990}) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    blockers.push_back(fd);
  }
  ::testing::internal::CaptureStderr();
  auto seen = run_sync(scan(1));
  (void)::testing::internal::GetCapturedStderr();
  // Closed before the assertions, so that a failing one cannot leave the ports taken for later
  // tests.
  for (int fd : blockers) ::close(fd);
  ASSERT_FALSE(seen.has_value());
  // One port is enough for a scan, as the test above shows; only losing both is an error.
  EXPECT_EQ(seen.error(), PairError::failed("could not listen on UDP 2021 or 1990"));
}

// A page may start any number of scans at once: they share two sockets, so
// the process's other opens go on working.
TEST(PrinterPairSsdpScan, ManyScansAtOnceShareTwoSockets) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  constexpr std::size_t kScans = 200;
  FakeSsdpPrinter printer(ssdp_answer("S1", "C12", "Workshop"));
  boost::asio::io_context io;
  // An io_context opens its reactor's descriptors when the first timer or socket needs them. This
  // timer makes that happen before the count below, which would otherwise blame them on the scans.
  boost::asio::steady_timer opens_the_event_loops_descriptors(io);
  const std::size_t before = open_fds().value();
  // Room for 64 more descriptors is far less than 200 scans would need with a socket each, but
  // plenty for two shared ones.
  FileLimit limit(before + 64);

  // Sized before the loop, because each coroutine holds references to its own elements and a
  // growing vector would move them.
  std::vector<std::optional<Scanned>> seen(kScans);
  std::vector<Clock::duration> took(kScans);
  for (std::size_t i = 0; i < kScans; ++i) start_scan(io, std::chrono::milliseconds(0), 2, seen[i], took[i]);
  std::optional<std::size_t> during;
  bool opened = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // One second falls in the middle of the two-second scans, when all of them are listening.
        boost::asio::steady_timer wait(io, std::chrono::seconds(1));
        co_await wait.async_wait(boost::asio::use_awaitable);
        during = open_fds();
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        opened = fd >= 0;
        if (fd >= 0) ::close(fd);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();

  EXPECT_TRUE(opened) << "a file open while the scans run";
  ASSERT_TRUE(during.has_value()) << "listing the open descriptors while the scans run";
  // One socket for each of the two ports, however many scans run.
  EXPECT_LE(*during, before + 2) << "open descriptors while " << kScans << " scans run";
  for (std::size_t i = 0; i < kScans; ++i) {
    ASSERT_TRUE(seen[i].has_value()) << "scan " << i << " did not end";
    ASSERT_TRUE(seen[i]->has_value()) << "scan " << i << ": " << seen[i]->error().message;
    ASSERT_EQ((*seen[i])->size(), 1u) << "scan " << i;
    EXPECT_EQ((*seen[i])->front().serial, "S1");
  }
  EXPECT_EQ(open_fds(), before) << "every socket is closed after the scans";
}

// Scans that overlap each listen for their own length and each list the
// printer, also one that starts after the printer answered.
TEST(PrinterPairSsdpScan, OverlappingScansEachListenTheirOwnLength) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  FakeSsdpPrinter printer(ssdp_answer("S1", "C12", "Workshop"));
  boost::asio::io_context io;
  struct Case {
    std::chrono::milliseconds delay;
    std::uint32_t secs;
  };
  // On a common clock the scans run from 0 to 3 s, 0 to 1 s and 1.5 to 2.5 s, so the last one
  // begins after the short one has ended and while the long one still listens.
  const std::vector<Case> cases = {{std::chrono::milliseconds(0), 3},
                                   {std::chrono::milliseconds(0), 1},
                                   {std::chrono::milliseconds(1500), 1}};
  std::vector<std::optional<Scanned>> seen(cases.size());
  std::vector<Clock::duration> took(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) start_scan(io, cases[i].delay, cases[i].secs, seen[i], took[i]);
  io.run();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(seen[i].has_value() && seen[i]->has_value()) << "scan " << i;
    ASSERT_EQ((*seen[i])->size(), 1u) << "scan " << i;
    EXPECT_EQ((*seen[i])->front().serial, "S1");
    EXPECT_GE(took[i], std::chrono::seconds(cases[i].secs)) << "scan " << i;
  }
  // The two lengths are compared with each other rather than with a fixed limit, which a slow
  // machine could overrun.
  EXPECT_LT(took[1], took[0]) << "the short scan does not wait for the long one";
}

TEST(PrinterPairPrivateNetwork, OnlyLoopbackIsThere) {
  // The scans above send to a broadcast address, so this checks that the namespace has no
  // interface through which they could reach a real network.
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  EXPECT_TRUE(printer_pair_testing::only_loopback());
}

}  // namespace
}  // namespace printer_pair
