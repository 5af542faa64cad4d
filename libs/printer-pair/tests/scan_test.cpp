// Scans, run only inside the private network namespace that main entered:
// the search goes to the SSDP group and the broadcast address there, and
// fake printers answer on the namespace's loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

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

TEST(PrinterPairSsdpScan, FindsAPrinterOnTheNetwork) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  FakeSsdpPrinter printer(ssdp_answer("01P00A000000001", "C12", "Workshop"));
  auto seen = run_sync(scan(1));
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front(), (Seen{"01P00A000000001", "C12", "P1S", "Workshop", "127.0.0.1", "lan", "free"}));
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
  EXPECT_EQ((*seen)[0].serial, "A");
  EXPECT_EQ((*seen)[0].model_name, "C14");
  EXPECT_EQ((*seen)[1].serial, "A2");
  EXPECT_EQ((*seen)[1].ip, "192.168.1.20");
  EXPECT_EQ((*seen)[2].serial, "B");
  EXPECT_EQ((*seen)[2].name, "first");
}

TEST(PrinterPairSsdpScan, AFloodOfSerialsListsTheFirstRowsOnly) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  std::vector<std::string> flood;
  for (std::size_t i = 0; i < 3 * kMaxScanRows; ++i) {
    flood.push_back(ssdp_answer("F" + std::to_string(100000 + i), "C12", "flood"));
  }
  auto printer = std::make_unique<FakeSsdpPrinter>(ssdp_answer("S1", "C12", "Workshop"), std::move(flood),
                                                   std::chrono::microseconds(100));
  ::testing::internal::CaptureStderr();
  auto seen = run_sync(scan(2));
  printer.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), kMaxScanRows);
  EXPECT_EQ(seen->back().serial, "S1") << "the first answer is listed";
  EXPECT_TRUE(
      std::is_sorted(seen->begin(), seen->end(), [](const Seen& a, const Seen& b) { return a.serial < b.serial; }));
  EXPECT_EQ(err, "printer-pair: more than 1024 printers answered; only the first 1024 are listed\n");
}

TEST(PrinterPairSsdpScan, NoPrinterGivesAnEmptyList) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  auto seen = run_sync(scan(1));
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->empty());
}

TEST(PrinterPairSsdpScan, GoesOnWhenPort2021IsTaken) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  // A socket without address reuse holds the port.
  int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(2021);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  FakeSsdpPrinter printer(ssdp_answer("S1", "C12", "Workshop"));

  ::testing::internal::CaptureStderr();
  auto seen = run_sync(scan(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::close(blocker);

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
  for (int fd : blockers) ::close(fd);
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(seen.error(), PairError::failed("could not listen on UDP 2021 or 1990"));
}

TEST(PrinterPairPrivateNetwork, OnlyLoopbackIsThere) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  EXPECT_TRUE(printer_pair_testing::only_loopback());
}

}  // namespace
}  // namespace printer_pair
