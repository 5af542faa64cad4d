#pragma once
// Where a long-lived wire connection stands, for a user interface: the state,
// its one-line text and the wait between reconnection attempts.

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

namespace zu_wire::link {

// The variants of LinkState, named as LinkState::Idle, ...
namespace link_state {

struct Idle {
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const Idle&) const = default;
};
struct Finding {
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const Finding&) const = default;
};
struct Live {
  std::uint64_t since_ms = 0;  // wall clock
  static constexpr auto wire_fields() { return std::tuple{&Live::since_ms}; }
  bool operator==(const Live&) const = default;
};
struct Stale {
  std::uint64_t quiet_ms = 0;  // nothing arrived for this long
  static constexpr auto wire_fields() { return std::tuple{&Stale::quiet_ms}; }
  bool operator==(const Stale&) const = default;
};
struct Reconnecting {
  std::string why;
  std::uint64_t wait_ms = 0;
  std::uint32_t attempt = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&Reconnecting::why, &Reconnecting::wait_ms, &Reconnecting::attempt};
  }
  bool operator==(const Reconnecting&) const = default;
};
struct Refused {
  std::string why;  // retrying will not change it
  static constexpr auto wire_fields() { return std::tuple{&Refused::why}; }
  bool operator==(const Refused&) const = default;
};
struct Failed {
  std::string why;
  static constexpr auto wire_fields() { return std::tuple{&Failed::why}; }
  bool operator==(const Failed&) const = default;
};

}  // namespace link_state

struct LinkState {
  using Idle = link_state::Idle;
  using Finding = link_state::Finding;
  using Live = link_state::Live;
  using Stale = link_state::Stale;
  using Reconnecting = link_state::Reconnecting;
  using Refused = link_state::Refused;
  using Failed = link_state::Failed;

  std::variant<Idle, Finding, Live, Stale, Reconnecting, Refused, Failed> value;

  // Serialised in the compact encoding (variant index, then its fields).
  static constexpr auto wire_fields() { return std::tuple{&LinkState::value}; }

  // "idle", "finding the cell", "live", "live, nothing for {s} s",
  // "reconnecting in {s, rounded up} s (try {n}): {why}", "refused: {why}", "failed: {why}".
  std::string line() const;
  bool operator==(const LinkState&) const = default;
};

struct LinkCfg {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{20000};

  // first * 2^(attempt - 1) (attempts 0 and 1 alike, exponent at most 20), capped at longest.
  std::chrono::milliseconds wait(std::uint32_t attempt) const;
};

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace zu_wire::link
