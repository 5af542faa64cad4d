#include "zu_wire/supervisor/events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "supervisor_fixture.hpp"
#include "zu/clock.hpp"

namespace zu_wire::name {
namespace {

using testing::parse_event;

TEST(SupervisorEvents, LineForm) {
  EXPECT_EQ(event_line(1718000000123, "start", "files", "./cell --port 0"),
            "1718000000123 start files ./cell --port 0");
  EXPECT_EQ(event_line(5, "build", "files", "a\nb\n"), "5 build files a b ");
  // Empty fields keep their separating spaces.
  EXPECT_EQ(event_line(5, "build", "files", ""), "5 build files ");
  EXPECT_EQ(event_line(0, "failed", "", "x"), "0 failed  x");
  // Only the detail is cleaned; nothing is escaped.
  EXPECT_EQ(event_line(7, "k", "n", "say \"hi\"\r\n"), "7 k n say \"hi\"\r ");
}

// An overlong detail keeps its first kMaxEventDetail bytes, cut back to a
// character's start, and says how much was left out.
TEST(SupervisorEvents, OverlongDetailIsCut) {
  const std::string kept(kMaxEventDetail - 1, 'a');
  EXPECT_EQ(event_line(1, "k", "n", kept + "\xE2\x82\xAC" "bc"), "1 k n " + kept + " ... (5 more bytes left out)");
  EXPECT_EQ(event_line(1, "k", "n", kept + "b"), "1 k n " + kept + "b");
}

// A name of megabytes (a manifest's API name, reached through another
// cell's needs) keeps its first kMaxEventName bytes, cut back to a
// character's start, and is marked without a blank.
TEST(SupervisorEvents, OverlongNameIsCut) {
  const std::string kept(kMaxEventName - 1, 'n');
  EXPECT_EQ(event_line(1, "k", kept + "\xE2\x82\xAC" + std::string(8 << 20, 'x'), "d"), "1 k " + kept + "... d");
  EXPECT_EQ(event_line(1, "k", kept + "m", "d"), "1 k " + kept + "m d");
}

TEST(SupervisorEvents, TimeIsWallClockMilliseconds) {
  EventLog log;
  const auto before = zu::unix_ms();
  log.emit("start", "files", "x");
  const auto after = zu::unix_ms();
  const auto lines = log.watch().first;
  ASSERT_EQ(lines.size(), 1u);
  const auto at = std::stoull(parse_event(lines[0]).time);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
}

TEST(SupervisorEvents, BacklogKeepsTheLast500) {
  EventLog log;
  for (int i = 1; i <= 501; ++i) log.emit("build", "files", std::to_string(i));
  const auto lines = log.watch().first;
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(parse_event(lines.front()).detail, "2");
  EXPECT_EQ(parse_event(lines.back()).detail, "501");
}

TEST(SupervisorEvents, SubscriberGetsLaterLinesInOrder) {
  EventLog log;
  log.emit("build", "a", "before");
  auto [backlog, receiver] = log.watch();
  ASSERT_EQ(backlog.size(), 1u);
  EXPECT_EQ(parse_event(backlog[0]).detail, "before");
  log.emit("build", "a", "one");
  log.emit("clone", "b", "two");
  EXPECT_EQ(parse_event(receiver.recv().value()).detail, "one");
  const auto second = parse_event(*receiver.recv_for(std::chrono::seconds(5)));
  EXPECT_EQ(second.kind, "clone");
  EXPECT_EQ(second.detail, "two");
  EXPECT_FALSE(receiver.try_recv());
}

// A wait too long to reach is none: the line that comes later still arrives.
// A negative wait is no wait.
TEST(SupervisorEvents, LongestWaitStillGetsALaterLine) {
  EventLog log;
  auto receiver = log.watch().second;
  EXPECT_FALSE(receiver.recv_for(std::chrono::milliseconds::min()));
  std::thread later([&log] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log.emit("build", "a", "late");
  });
  const auto line = receiver.recv_for(std::chrono::milliseconds::max());
  later.join();
  ASSERT_TRUE(line);
  EXPECT_EQ(parse_event(*line).detail, "late");
}

TEST(SupervisorEvents, DroppedSubscriberIsRemovedAtTheNextEmit) {
  EventLog log;
  auto kept = log.watch().second;
  {
    auto dropped = log.watch().second;
    EXPECT_EQ(log.subscriber_count(), 2u);
  }
  EXPECT_EQ(log.subscriber_count(), 2u);
  log.emit("start", "x", "1");
  EXPECT_EQ(log.subscriber_count(), 1u);
  EXPECT_EQ(parse_event(*kept.try_recv()).detail, "1");
  log.emit("start", "x", "2");
  // A new subscriber still sees the whole backlog.
  auto again = log.watch();
  ASSERT_EQ(again.first.size(), 2u);
  EXPECT_EQ(log.subscriber_count(), 2u);
}

TEST(SupervisorEvents, MovedReceiverKeepsTheSubscription) {
  EventLog log;
  auto first = log.watch().second;
  EventReceiver moved = std::move(first);
  log.emit("start", "x", "1");
  EXPECT_EQ(log.subscriber_count(), 1u);
  EXPECT_EQ(parse_event(*moved.try_recv()).detail, "1");
}

// A subscriber that stops reading is cut off at either bound, with a note
// in the log; one that keeps reading stays and sees the note.
TEST(SupervisorEvents, SubscriberThatFallsBehindIsCutOff) {
  struct Case {
    const char* name;
    std::size_t detail_bytes;
  };
  for (const auto& c : {Case{"lines", 1}, Case{"bytes", 64 * 1024}}) {
    EventLog log;
    auto stalled = log.watch().second;
    auto reading = log.watch().second;
    std::size_t emitted = 0;
    while (!stalled.cut_off() && emitted < kSubscriberLines + 10) {
      log.emit("build", "x", std::string(c.detail_bytes, 'd'));
      ++emitted;
      ASSERT_TRUE(reading.try_recv()) << c.name;
    }
    EXPECT_TRUE(stalled.cut_off()) << c.name;
    EXPECT_LE(emitted, kSubscriberLines + 1) << c.name;
    EXPECT_EQ(log.subscriber_count(), 1u) << c.name;
    EXPECT_FALSE(stalled.try_recv()) << c.name;
    EXPECT_FALSE(stalled.recv()) << c.name;  // ends at once rather than waiting for ever

    const auto note = parse_event(reading.try_recv().value());
    EXPECT_EQ(note.kind, "dropped") << c.name;
    EXPECT_EQ(note.name, "events") << c.name;
    EXPECT_EQ(note.detail, "1 subscriber(s) fell more than 4096 lines or 8388608 bytes behind and were cut off");
    EXPECT_EQ(parse_event(log.watch().first.back()).kind, "dropped") << c.name;
  }
}

// Each line is seen exactly once: in the backlog copy or through the
// channel, whatever emits run while watch is called.
TEST(SupervisorEvents, WatchSeesEveryLineExactlyOnceUnderConcurrentEmits) {
  EventLog log;
  constexpr int kLines = 3000;
  std::atomic<int> emitted{0};
  std::thread emitter([&] {
    for (int i = 0; i < kLines; ++i) {
      log.emit("build", "x", std::to_string(i));
      emitted.store(i + 1);
    }
  });
  while (emitted.load() < 1000) std::this_thread::yield();
  auto [backlog, receiver] = log.watch();
  emitter.join();
  std::vector<int> seen;
  for (const auto& line : backlog) seen.push_back(std::stoi(parse_event(line).detail));
  while (auto line = receiver.try_recv()) seen.push_back(std::stoi(parse_event(*line).detail));
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(backlog.size(), kEventBacklog);
  EXPECT_EQ(seen.back(), kLines - 1);
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "at " << i;
}

TEST(SupervisorEvents, ProcessWideLog) {
  const std::string name = testing::unique_api("events");
  testing::EventTap tap(name);
  emit("update", name, "/apps/x");
  const auto events = tap.until("update");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "/apps/x");
  EXPECT_NE(watch().first.back().find(" update " + name + " /apps/x"), std::string::npos);
}

}  // namespace
}  // namespace zu_wire::name
