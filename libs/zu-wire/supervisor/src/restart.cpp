/*
 * Reads a cell's restart delays from its manifest and computes the wait before a given attempt.
 * restart_backoff_in() yields the first and largest delay in milliseconds, which restart_wait()
 * doubles and caps. A missing or unusable setting gives no value.
 */
#include "zu_wire/supervisor/restart.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "zu/text.hpp"
#include "zu_wire/supervisor/manifest_checks.hpp"

namespace zu_wire::name {
namespace {

constexpr std::string_view kRestartKey = "restart_backoff_ms";
constexpr std::uint32_t kMaxDoublings = 30;

// Anything but a digit separates numbers, so "[250, 8000]" gives 250 and 8000, while "1_000" gives
// 1 and 0.
std::vector<std::uint64_t> numbers_in(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool fits = true;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      // Tests before multiplying, as unsigned overflow would wrap unnoticed. A number too large is
      // still read to its last digit, then left out.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
      if (fits) value = value * 10 + digit;
    }
    if (fits) out.push_back(value);
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> restart_backoff_in(std::string_view manifest) {
  for (std::string_view raw : zu::split_lines(manifest)) {
    const std::string_view line = zu::trim_unicode(raw);
    if (!line.starts_with(kRestartKey)) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto numbers = numbers_in(line.substr(eq + 1));
    if (numbers.empty() || numbers[0] == 0) return std::nullopt;
    // A single number is both first and largest, so the delay stays constant.
    if (numbers.size() == 1) return std::pair{numbers[0], numbers[0]};
    if (numbers[1] < numbers[0]) return std::nullopt;
    return std::pair{numbers[0], numbers[1]};
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> restart_backoff(const std::filesystem::path& manifest) {
  const auto text = read_manifest(manifest);
  if (!text) return std::nullopt;
  return restart_backoff_in(*text);
}

std::uint64_t restart_wait(std::uint64_t first_ms, std::uint64_t largest_ms, std::uint32_t attempt) {
  const std::uint32_t shift = std::min(attempt, kMaxDoublings);
  // The largest value that can be shifted without losing bits; a larger `first_ms` saturates. With
  // 250 and 8000, attempt 3 waits 2000 and attempt 6 is capped from 16000 to 8000.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() >> shift;
  const std::uint64_t wait = first_ms > limit ? std::numeric_limits<std::uint64_t>::max() : first_ms << shift;
  return std::min(largest_ms, wait);
}

}  // namespace zu_wire::name
