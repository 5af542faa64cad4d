#pragma once
// How fast a cell is restarted after it ends, from its manifest:
//   restart_backoff_ms = [500, 30000]   # first wait, largest wait
// The line counts in any section (or none), and a longer key that begins
// with these letters counts too. When to restart is the caller's decision.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace zu_wire::name {

// (first wait, largest wait) in ms from the first line that begins with
// "restart_backoff_ms": the runs of ASCII digits after its first "=" (runs
// too large for 64 bits dropped). One number a gives (a, a); two or more
// give (a, b). Nothing when a is 0, b is below a, there is no number, the
// line has no "=" or the manifest cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> restart_backoff(const std::filesystem::path& manifest);
std::optional<std::pair<std::uint64_t, std::uint64_t>> restart_backoff_in(std::string_view manifest);

// min(largest, first * 2^min(attempt, 30)), the product saturating at the
// largest 64-bit value.
std::uint64_t restart_wait(std::uint64_t first_ms, std::uint64_t largest_ms, std::uint32_t attempt);

}  // namespace zu_wire::name
