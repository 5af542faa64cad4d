/*
 * Checks how a link's state reads as a status line and survives serialisation, how long the waits
 * between tries grow, and that the millisecond clock agrees with the base library's. Each test
 * builds its own values and needs no socket or thread.
 */
#include "zu_wire/link.hpp"

#include <gtest/gtest.h>

#include "zu/clock.hpp"
#include "zu_wire/codec.hpp"

namespace zu_wire::link {
namespace {

using namespace std::chrono_literals;

TEST(WireLink, Lines) {
  EXPECT_EQ(LinkState{LinkState::Idle{}}.line(), "idle");
  EXPECT_EQ(LinkState{LinkState::Finding{}}.line(), "finding the cell");
  EXPECT_EQ(LinkState{LinkState::Live{123}}.line(), "live");
  // Elapsed time rounds down: 59999 ms shows as 59 s.
  EXPECT_EQ(LinkState{LinkState::Stale{59999}}.line(), "live, nothing for 59 s");
  // The wait rounds up instead, so 1001 ms shows as 2 s.
  EXPECT_EQ((LinkState{LinkState::Reconnecting{"closed", 1001, 2}}).line(), "reconnecting in 2 s (try 2): closed");
  EXPECT_EQ((LinkState{LinkState::Reconnecting{"x", 1000, 3}}).line(), "reconnecting in 1 s (try 3): x");
  EXPECT_EQ((LinkState{LinkState::Reconnecting{"x", 0, 1}}).line(), "reconnecting in 0 s (try 1): x");
  // Rounding up must not wrap at the top of the range: adding 999 before dividing by 1000 would
  // overflow here and show a tiny wait.
  EXPECT_EQ((LinkState{LinkState::Reconnecting{"x", UINT64_MAX, 1}}).line(),
            "reconnecting in 18446744073709552 s (try 1): x");
  EXPECT_EQ(LinkState{LinkState::Refused{"schema"}}.line(), "refused: schema");
  EXPECT_EQ(LinkState{LinkState::Failed{"gave up"}}.line(), "failed: gave up");
}

TEST(WireLink, Backoff) {
  const LinkCfg cfg{1s, 20s};
  // Try 0 waits as long as try 1; from there each try doubles the wait until the cap, so try 6
  // would be 32 s and gets 20 s.
  EXPECT_EQ(cfg.wait(0), 1s);
  EXPECT_EQ(cfg.wait(1), 1s);
  EXPECT_EQ(cfg.wait(2), 2s);
  EXPECT_EQ(cfg.wait(3), 4s);
  EXPECT_EQ(cfg.wait(5), 16s);
  EXPECT_EQ(cfg.wait(6), 20s);
  EXPECT_EQ(cfg.wait(1000), 20s);

  const LinkCfg wide{1ms, std::chrono::milliseconds::max()};
  // Doubling stops after 20 steps even when the cap is far off, which keeps a huge try number from
  // shifting out of range.
  EXPECT_EQ(wide.wait(21), std::chrono::milliseconds(1 << 20));
  EXPECT_EQ(wide.wait(4000000000u), std::chrono::milliseconds(1 << 20));
  const LinkCfg huge{std::chrono::milliseconds::max() / 2, std::chrono::milliseconds::max() - 1ms};
  EXPECT_EQ(huge.wait(5), std::chrono::milliseconds::max() - 1ms);  // overflow counts as longer
}

TEST(WireLink, StatesReadBackFromTheirSerialisedForm) {
  const LinkState states[] = {
      LinkState{LinkState::Idle{}},          LinkState{LinkState::Live{5}},
      LinkState{LinkState::Reconnecting{"why", 2000, 3}}, LinkState{LinkState::Failed{"f"}},
  };
  for (const auto& s : states) {
    auto back = codec::dec<LinkState>(codec::enc(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
}

TEST(WireLink, NowMs) {
  const std::uint64_t before = zu::unix_ms();
  const std::uint64_t now = now_ms();
  EXPECT_GE(now, before);
  // If the clock stepped back, this unsigned difference would wrap and fail as well.
  EXPECT_LE(now - before, 5000u);
}

}  // namespace
}  // namespace zu_wire::link
