/*
 * Renders wire errors as text, answers questions about a caller's rights, and makes session keys.
 * Rights are one flat list of strings in which prefixes mark abilities and caveats, and each query
 * scans it from the start. Session keys hash a process-wide counter and the time under random keys
 * held per thread.
 */
#include "zu_wire/proto.hpp"

#include <atomic>
#include <chrono>
#include <random>

#include "zu/error.hpp"
#include "zu/random.hpp"
#include "zu_wire/debug.hpp"
#include "zu_wire/siphash.hpp"

namespace zu_wire::proto {
namespace {

std::atomic<std::uint64_t> g_sessions{0};

struct HashKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

HashKeys draw_keys() {
  auto k0 = zu::random_u64();
  auto k1 = zu::random_u64();
  if (k0 && k1) return {*k0, *k1};
  // The library's source failed; the kernel's is still good enough for keys
  // that only keep session numbers apart.
  std::random_device rd;
  // Each draw gives 32 bits, so two are joined into one 64-bit word.
  const auto word = [&rd] { return static_cast<std::uint64_t>(rd()) << 32 | rd(); };
  return {word(), word()};
}

}  // namespace

std::string WireError::debug() const {
  switch (value.index()) {
    case 0: return "Timeout";
    case 1: return "Closed";
    case 2: return debug_tuple("Io", quoted(std::get<Io>(value).text));
    case 3: return debug_tuple("Refused", std::get<Refused>(value).refusal.debug());
    case 4: return debug_tuple("Decode", quoted(std::get<Decode>(value).text));
    default: return debug_tuple("Unreachable", std::get<Unreachable>(value).record.debug());
  }
}

std::string WireError::display() const {
  if (const auto* u = std::get_if<Unreachable>(&value)) return u->record.display();
  return debug();
}

WireError io(const std::error_code& error) {
  // Codes of these two categories are system error numbers and get their text from
  // zu::os_error_text; others use their category's own message.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return WireError{WireError::Io{zu::os_error_text(error.value())}};
  }
  return WireError{WireError::Io{error.message()}};
}

bool Caller::has(std::string_view right) const {
  for (const auto& r : rights) {
    if (r == right || r == "*") return true;
  }
  return false;
}

// Only "ability:" entries count, so a bare "*", which satisfies has(), grants nothing here.
// "ability:fs:*" leaves the prefix "fs:", which covers "fs:read" but neither "fs" nor "fs:"
// itself.
bool Caller::grants(std::string_view ability) const {
  constexpr std::string_view kAbility = "ability:";
  for (const auto& r : rights) {
    std::string_view rest = r;
    if (!rest.starts_with(kAbility)) continue;
    rest.remove_prefix(kAbility.size());
    if (rest == ability || rest == "*") return true;
    if (rest.size() >= 2 && rest.ends_with(":*")) {
      const std::string_view prefix = rest.substr(0, rest.size() - 1);
      if (ability.size() > prefix.size() && ability.starts_with(prefix)) return true;
    }
  }
  return false;
}

// The first matching caveat wins. The view points into `rights`, so it must not outlive that list
// or a change to it.
std::optional<std::string_view> Caller::path_prefix() const {
  constexpr std::string_view kCaveat = "caveat:path_prefix=";
  for (const auto& r : rights) {
    if (std::string_view(r).starts_with(kCaveat)) return std::string_view(r).substr(kCaveat.size());
  }
  return std::nullopt;
}

std::uint64_t session_key() {
  thread_local HashKeys keys = draw_keys();
  // Copied before the increment, so this call hashes with the old keys and the next one on this
  // thread with k0 one higher.
  const HashKeys key = keys;
  keys.k0 += 1;  // no two sessions of a thread share a key

  // The shared counter keeps inputs apart when two threads read the same time.
  const std::uint64_t counter = g_sessions.fetch_add(1);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const unsigned __int128 nanos = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;

  std::uint8_t input[24];
  for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  // The shifts reach 120 bits, which is why the time is held in a 128-bit type. Counter and time
  // fill the 24 bytes exactly.
  for (int i = 0; i < 16; ++i) input[8 + i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  // Setting the lowest bit means a session key is never 0.
  return siphash13(key.k0, key.k1, input) | 1;
}

}  // namespace zu_wire::proto
