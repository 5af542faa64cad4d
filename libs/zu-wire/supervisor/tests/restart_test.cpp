/*
 * Checks the delay between restarts in two steps: reading a first and a largest wait from the
 * manifest, then working out the wait for a given attempt. The reader scans lines for the key and
 * collects runs of digits after the equals sign, so it accepts text that is not valid TOML. Both
 * steps are pure functions tested by table; only the file variant touches the disk.
 */
#include "zu_wire/supervisor/restart.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "supervisor_fixture.hpp"

namespace zu_wire::name {
namespace {

using Pair = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

TEST(SupervisorRestart, BackoffSettingTable) {
  struct Case {
    std::string manifest;
    Pair pair;
  };
  // One number serves as both first and largest wait. A first wait of zero, or a largest below the
  // first, gives no setting at all. A minus sign is not a digit, so -5 reads as 5.
  const Case cases[] = {
      {"restart_backoff_ms = [500, 30000]\n", Pair{{500, 30000}}},
      {"restart_backoff_ms = 1000\n", Pair{{1000, 1000}}},
      {"restart_backoff_ms = [0, 100]\n", std::nullopt},
      {"restart_backoff_ms = [500, 100]\n", std::nullopt},
      {"restart_backoff_ms = [500, 500]\n", Pair{{500, 500}}},
      // Digits in a comment count; later numbers are ignored.
      {"restart_backoff_ms = 500 # at most 60000\n", Pair{{500, 60000}}},
      {"restart_backoff_ms = [1, 2, 0]\n", Pair{{1, 2}}},
      // Any section or none; a longer key counts; indentation is trimmed.
      {"[cell]\napi = \"x\"\n[other]\n  restart_backoff_ms_v2 = 7\r\n", Pair{{7, 7}}},
      // The first such line decides, even without "=".
      {"restart_backoff_ms\nrestart_backoff_ms = 5\n", std::nullopt},
      {"restart_backoff_ms = none\n", std::nullopt},
      {"# restart_backoff_ms = 5\n", std::nullopt},
      {"x = 1\n", std::nullopt},
      // A run too large for 64 bits is dropped; the next one moves up.
      {"restart_backoff_ms = [99999999999999999999, 7, 9]\n", Pair{{7, 9}}},
      {"restart_backoff_ms = 18446744073709551615\n",
       Pair{{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}}},
      {"restart_backoff_ms = -5\n", Pair{{5, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_backoff_in(c.manifest), c.pair) << c.manifest;
}

TEST(SupervisorRestart, BackoffFromTheManifestFile) {
  zu_testing::TempDir dir;
  testing::write_file(dir / "cell.toml", "[cell]\nrestart_backoff_ms = [250, 4000]\n");
  EXPECT_EQ(restart_backoff(dir / "cell.toml"), (Pair{{250, 4000}}));
  EXPECT_EQ(restart_backoff(dir / "missing.toml"), std::nullopt);
}

TEST(SupervisorRestart, WaitTable) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t first;
    std::uint64_t largest;
    std::uint32_t attempt;
    std::uint64_t wait;
  };
  // The wait is the first one doubled per attempt and capped at the largest: 500 at attempt 3 is
  // 500 * 8 = 4000, and at attempt 10 it would be 512000, so 30000 is returned. Doubling stops
  // after 30 attempts. A product beyond 64 bits, such as 2^40 * 2^30, must give the largest wait
  // and not wrap round to a short one.
  const Case cases[] = {
      {500, 30000, 0, 500},
      {500, 30000, 1, 1000},
      {500, 30000, 3, 4000},
      {500, 30000, 10, 30000},
      {1, kMax, 30, 1ull << 30},
      {1, kMax, 100, 1ull << 30},
      {1, kMax, std::numeric_limits<std::uint32_t>::max(), 1ull << 30},
      {1ull << 40, 30000, 30, 30000},
      {1ull << 40, kMax, 30, kMax},
      {kMax, kMax, 1, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restart_wait(c.first, c.largest, c.attempt), c.wait) << c.first << " " << c.attempt;
  }
  EXPECT_EQ(restart_wait(500, 30000, 100), restart_wait(500, 30000, 30));
}

}  // namespace
}  // namespace zu_wire::name
