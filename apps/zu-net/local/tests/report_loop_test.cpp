// The report loop with a destination, against a report-receiving cell on
// 127.0.0.1: retries of one reading and their back-off, the six-hour cadence
// of readings, the bounded keeping of undelivered readings, and a consent
// withdrawn while a reading waits. The loop's waits are injected: they only
// add up a virtual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bramble_native/local/report.hpp"
#include "printer_pair_testing/run.hpp"
#include "printer_report/consent.hpp"
#include "printer_report_testing/receiver.hpp"
#include "report_fixture.hpp"

namespace bramble_native::local {
namespace {

namespace receive = printer_report_receive_api;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using printer_pair_testing::run_sync;
using printer_report_testing::KeepSeen;
using printer_report_testing::Receiver;
using printer_report_testing::ReceiverConfig;
using testing_report::ask;
using testing_report::grant_for_this_node;
using testing_report::json;
using Resp = receive::Keep::Resp;

Resp kept(const KeepSeen& k) {
  return Resp(receive::Kept{k.node, k.report.at_ms, k.report.at_ms + 1,
                            static_cast<std::uint32_t>(k.report.machines.size()),
                            static_cast<std::uint32_t>(k.report.printers.size())});
}
Resp refused(receive::ReceiveError::Variant variant, std::string text) {
  return Resp(zu::unexpected(receive::ReceiveError{variant, std::move(text)}));
}
Resp busy() { return refused(receive::ReceiveError::Variant::Unavailable, "busy"); }

const std::string kBusyLine = "printer.report: the receiver refused the report: Unavailable(\"busy\")\n";

// The loop's parts: a wait that only moves a virtual clock (and 1 ms of
// real time, so that two readings differ in their time), and the lines printed.
struct LoopProbe {
  std::atomic<std::int64_t> now_ms{0};  // the sum of the waits so far
  std::vector<milliseconds> waits;
  std::vector<std::string> printed;

  ReportLoop loop(std::string url, std::uint64_t rounds, double random, milliseconds interval = kReportInterval) {
    ReportLoop l;
    l.settings.destination = std::move(url);
    l.interval = interval;
    l.rounds = rounds;
    l.random = [random] { return random; };
    l.wait = [this](milliseconds d) -> boost::asio::awaitable<void> {
      waits.push_back(d);
      now_ms += d.count();
      std::this_thread::sleep_for(1ms);
      co_return;
    };
    l.print = [this](const std::string& line) { printed.push_back(line); };
    return l;
  }
  milliseconds now() const { return milliseconds(now_ms.load()); }
};

class ZuNetReportLoopTest : public testing_report::ZuNetLocalReport {
 protected:
  void SetUp() override { ASSERT_TRUE(ask("SetConsent", json(R"({"yes":true})")).has_value()); }

  zu_testing::ScopedEnv grant{"PRINTER_REPORT_GRANT", grant_for_this_node()};
};

TEST_F(ZuNetReportLoopTest, AFailedDeliveryIsRetriedWithTheSameSignedReading) {
  std::atomic<int> seen{0};
  ReceiverConfig config;
  config.on_keep = [&](const KeepSeen& k) -> std::optional<Resp> { return seen++ < 2 ? busy() : kept(k); };
  Receiver receiver(config);
  LoopProbe probe;
  run_sync(report_loop(probe.loop(receiver.url(), 1, 0.0)));

  EXPECT_EQ(probe.waits, (std::vector<milliseconds>{6h, 30s, 60s}));  // half of 1 min, then of 2 min
  EXPECT_EQ(probe.printed, std::vector<std::string>(2, kBusyLine));
  const auto keeps = receiver.keeps();
  ASSERT_EQ(keeps.size(), 3u);
  EXPECT_EQ(keeps[1].report, keeps[0].report);  // the same time and lists: one reading
  EXPECT_EQ(keeps[2].report, keeps[0].report);
}

// The receiver keeps the report but the answer is lost: the retry carries
// the same time, the receiver refuses it as a replay, and the loop stops
// there instead of sending a new report for the same reading.
TEST_F(ZuNetReportLoopTest, AReadingWhoseAnswerWasLostIsNotKeptTwice) {
  std::mutex mu;
  std::optional<std::uint64_t> held;
  std::vector<std::uint64_t> accepted;
  ReceiverConfig config;
  config.on_keep = [&](const KeepSeen& k) -> std::optional<Resp> {
    std::lock_guard lock(mu);
    if (held && k.report.at_ms <= *held) return refused(receive::ReceiveError::Variant::Replay, "not newer");
    held = k.report.at_ms;
    accepted.push_back(k.report.at_ms);
    if (accepted.size() == 1) return std::nullopt;  // kept, then the connection drops before the answer
    return kept(k);
  };
  Receiver receiver(config);
  LoopProbe probe;
  run_sync(report_loop(probe.loop(receiver.url(), 1, 0.0)));

  EXPECT_EQ(probe.waits, (std::vector<milliseconds>{6h, 30s}));
  EXPECT_EQ(probe.printed, (std::vector<std::string>{
                               "printer.report: " + receiver.url() + ": Closed\n",
                               "printer.report: the receiver refused the report: Replay(\"not newer\")\n"}));
  const auto keeps = receiver.keeps();
  ASSERT_EQ(keeps.size(), 2u);
  EXPECT_EQ(keeps[1].report, keeps[0].report);
  EXPECT_EQ(accepted.size(), 1u);
}

// Retries wait half of the back-off plus a random part of the other half;
// the back-off doubles from 1 minute to its cap of 1 hour; and readings
// still come six hours apart: the second one is taken, and the first is
// delivered, exactly 12 hours in.
TEST_F(ZuNetReportLoopTest, RetriesBackOffWithJitterAndKeepTheSixHourCadence) {
  for (const double random : {0.0, 0.5}) {
    LoopProbe probe;
    std::mutex mu;
    std::vector<std::pair<milliseconds, std::uint64_t>> attempts;  // virtual time, reading time
    ReceiverConfig config;
    config.on_keep = [&](const KeepSeen& k) -> std::optional<Resp> {
      std::lock_guard lock(mu);
      attempts.emplace_back(probe.now(), k.report.at_ms);
      return probe.now() < 12h ? busy() : kept(k);
    };
    Receiver receiver(config);
    run_sync(report_loop(probe.loop(receiver.url(), 2, random)));

    const double share = 0.5 + 0.5 * random;
    const auto of = [share](milliseconds backoff) {
      return milliseconds(static_cast<milliseconds::rep>(static_cast<double>(backoff.count()) * share));
    };
    const auto& w = probe.waits;
    ASSERT_GE(w.size(), 10u);
    EXPECT_EQ(w[0], 6h);
    EXPECT_EQ(std::vector<milliseconds>(w.begin() + 1, w.begin() + 5), (std::vector<milliseconds>{
                                                                           of(1min), of(2min), of(4min), of(8min)}))
        << random;
    EXPECT_EQ(*std::max_element(w.begin() + 1, w.end()), of(1h)) << random;

    ASSERT_GE(attempts.size(), 3u);
    const std::uint64_t first = attempts.front().second;
    const auto delivered = std::vector<std::pair<milliseconds, std::uint64_t>>(attempts.end() - 2, attempts.end());
    for (auto it = attempts.begin(); it != attempts.end() - 2; ++it) {
      EXPECT_LT(it->first, 12h);
      EXPECT_EQ(it->second, first) << "a retry carries the reading it retries";
    }
    EXPECT_EQ(delivered[0], std::make_pair(milliseconds(12h), first)) << random;
    EXPECT_EQ(delivered[1].first, 12h) << random;
    EXPECT_GT(delivered[1].second, first) << random;
  }
}

TEST_F(ZuNetReportLoopTest, UndeliveredReadingsAreBoundedTheOldestDroppedWithANote) {
  constexpr milliseconds kInterval = 10min;
  constexpr std::uint64_t kRounds = kKeptReadings + 2;
  LoopProbe probe;
  std::mutex mu;
  std::vector<std::uint64_t> failed;  // reading times, in order, each once
  std::vector<std::uint64_t> delivered;
  ReceiverConfig config;
  config.on_keep = [&](const KeepSeen& k) -> std::optional<Resp> {
    std::lock_guard lock(mu);
    if (probe.now() < kInterval * kRounds) {
      if (failed.empty() || failed.back() != k.report.at_ms) failed.push_back(k.report.at_ms);
      return busy();
    }
    delivered.push_back(k.report.at_ms);
    return kept(k);
  };
  Receiver receiver(config);
  run_sync(report_loop(probe.loop(receiver.url(), kRounds, 0.0, kInterval)));

  // The first two readings fell out, each with a note; the latest four went, oldest first.
  ASSERT_EQ(failed.size(), 2u);
  std::vector<std::string> notes;
  for (const auto& line : probe.printed) {
    if (line != kBusyLine) notes.push_back(line);
  }
  std::vector<std::string> want;
  for (const std::uint64_t at : failed) {
    want.push_back("printer.report: dropped the undelivered reading of " + std::to_string(at) +
                   " ms: only the latest 4 are kept\n");
  }
  EXPECT_EQ(notes, want);
  ASSERT_EQ(delivered.size(), kKeptReadings);
  EXPECT_GT(delivered.front(), failed.back());
  EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end());
}

// Only the owner can mend a missing grant: no retries, the reading waits,
// and once this computer has joined both readings go, oldest first.
TEST_F(ZuNetReportLoopTest, WithoutAGrantReadingsWaitForTheNextWakeUp) {
  Receiver receiver;
  const std::string joined = grant_for_this_node();
  zu_testing::ScopedEnv not_yet("PRINTER_REPORT_GRANT", std::nullopt);
  LoopProbe probe;
  ReportLoop loop = probe.loop(receiver.url(), 2, 0.0);
  loop.wait = [&probe, &joined, counted = std::move(loop.wait)](milliseconds d) -> boost::asio::awaitable<void> {
    if (probe.waits.size() == 1) ::setenv("PRINTER_REPORT_GRANT", joined.c_str(), 1);  // joined after the first
    co_await counted(d);
  };
  run_sync(report_loop(std::move(loop)));

  EXPECT_EQ(probe.waits, (std::vector<milliseconds>{6h, 6h}));
  EXPECT_EQ(probe.printed,
            std::vector<std::string>{"printer.report: this computer has not joined zu-net yet (sign in first)\n"});
  const auto keeps = receiver.keeps();
  ASSERT_EQ(keeps.size(), 2u);
  EXPECT_LT(keeps[0].report.at_ms, keeps[1].report.at_ms);
}

// A no from the owner while a reading waits for its retry: nothing more is
// sent, and the waiting reading is dropped rather than kept for later.
TEST_F(ZuNetReportLoopTest, AConsentWithdrawnStopsTheRetriesAndDropsWhatWasKept) {
  std::atomic<std::uint64_t> reading{0};
  ReceiverConfig config;
  config.on_keep = [&](const KeepSeen& k) -> std::optional<Resp> {
    reading = k.report.at_ms;
    EXPECT_TRUE(printer_report::set_consent(false).has_value());
    return busy();
  };
  Receiver receiver(config);
  LoopProbe probe;
  run_sync(report_loop(probe.loop(receiver.url(), 2, 0.0)));

  const std::string no = "the owner has not said yes to sending reports";
  EXPECT_EQ(probe.printed,
            (std::vector<std::string>{kBusyLine, "printer.report: " + no + "\n",
                                      "printer.report: dropped the undelivered reading of " +
                                          std::to_string(reading.load()) + " ms: " + no + "\n",
                                      "printer.report: " + no + "\n"}));
  EXPECT_EQ(probe.waits, (std::vector<milliseconds>{6h, 30s, 6h - 30s}));
  EXPECT_EQ(receiver.server().connections(), 1u);
}

}  // namespace
}  // namespace bramble_native::local
