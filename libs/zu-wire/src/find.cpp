/*
 * Asks a list of finders, one after another, which replicas serve a named API, and paces the
 * retries of such lookups. The finder list comes from the environment or falls back to the local
 * door port, and each hello carries a proof taken from a slot that can be filled once. One
 * deadline bounds the waits for hellos and calls across all finders. Replies are then filtered by
 * schema and ordered by replicas_for, while retry_wait and remote_wait tell a caller how long to
 * pause or that its budget is spent.
 */
#include "zu_wire/find.hpp"

#include <algorithm>
#include <string>

#include "deadline.hpp"
#include "zu/env.hpp"
#include "zu/text.hpp"
#include "zu_wire/name.hpp"

namespace zu_wire::find {
namespace {

constexpr std::chrono::milliseconds kRetryBudget{12'000};
constexpr std::chrono::milliseconds kFirstRetryWait{250};
constexpr std::chrono::seconds kRemoteWait{1};
constexpr std::chrono::seconds kRemoteBudget{30};

// Digits with one optional leading '+', as an unsigned 64-bit count.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a digit 5 still fits
    // and gives UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The variable is read anew on each call. Unset or malformed text gives the default, but "0" is a
// valid budget that allows no retry.
std::chrono::milliseconds retry_budget() {
  const auto text = zu::env_var("ZU_WIRE_RETRY_MS");
  if (!text) return kRetryBudget;
  const auto ms = parse_count(*text);
  if (!ms) return kRetryBudget;
  // Beyond a few decades the budget is as good as endless; the cap keeps
  // the nanosecond comparison below from overflowing.
  constexpr std::uint64_t kLongest = 1'000'000'000'000;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*ms, kLongest)));
}

}  // namespace

ProofSlot MESH_TOKEN;

ProofSlot::~ProofSlot() { delete source_.load(std::memory_order_acquire); }

// The first source stored wins and stays until the slot is destroyed, which is why proof() can use
// the pointer without a lock. A later call deletes its own copy and returns false. The release
// half of the exchange makes the finished object visible to the acquiring load in proof().
bool ProofSlot::set(ProofSource source) {
  auto* stored = new ProofSource(std::move(source));
  const ProofSource* empty = nullptr;
  if (source_.compare_exchange_strong(empty, stored, std::memory_order_acq_rel)) return true;
  delete stored;
  return false;
}

// Runs the source on every call and keeps no result, so a changing token is picked up. Threads may
// be inside the source at the same time. No source, or an empty function, gives an empty proof.
zu::Bytes ProofSlot::proof() const {
  const ProofSource* source = source_.load(std::memory_order_acquire);
  if (source == nullptr || !*source) return {};
  return (*source)();
}

void set_mesh_token(ProofSource source) { (void)MESH_TOKEN.set(std::move(source)); }

zu::Bytes mesh_token() { return MESH_TOKEN.proof(); }

// A non-blank ZU_NET_FIND replaces the default. Pieces that do not parse are dropped, so the list
// can end up empty; the loopback address is not added then, and find_with gives nullopt.
std::vector<tcp::SockAddr> finders() {
  const auto value = zu::env_var("ZU_NET_FIND");
  if (value && !zu::trim_unicode(*value).empty()) {
    std::vector<tcp::SockAddr> out;
    std::string_view rest = *value;
    for (;;) {
      const auto comma = rest.find(',');
      if (auto addr = tcp::SockAddr::parse(zu::trim_unicode(rest.substr(0, comma)))) out.push_back(*addr);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  return {tcp::SockAddr(tcp::IpAddr::v4({127, 0, 0, 1}), name::door_port())};
}

std::optional<FindAnswer> find_blocking(std::string_view name, std::uint16_t major, blocking::HelloForm form) {
  return find_with(finders(), [] { return mesh_token(); }, name, major, form);
}

// Tries the finders in order, and the first that answers ends the search, whatever its reply
// holds. A failed hello or call moves on to the next one.
std::optional<FindAnswer> find_with(const std::vector<tcp::SockAddr>& finders, const ProofSource& proof,
                                    std::string_view name, std::uint16_t major, blocking::HelloForm form,
                                    const LookupLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const auto api = blocking::ApiInfo::of<NetFind>();
  // Fixed once for the whole list, so a slow finder uses up time that later ones would have had.
  const auto until = detail::deadline_after(limits.whole);
  for (const auto& finder : finders) {
    const std::chrono::nanoseconds left = until - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    // One hello only: the long second hello for a still-updating server
    // would outlast the lookup's limit.
    auto client = blocking::Client::connect_hello(api, finder, proof ? proof() : zu::Bytes{}, false,
                                                  std::min(limits.hello, left), form);
    if (!client) continue;
    // Measured again because the hello has used part of the time; the call gets its own limit or
    // what is left, whichever is shorter.
    const std::chrono::nanoseconds call_left = until - Clock::now();
    if (call_left <= std::chrono::nanoseconds::zero()) break;
    client->set_deadline(std::min(limits.call, call_left));
    auto answer = client->call<Find>(FindReq{std::string(name), major});
    if (answer) return std::move(*answer);
  }
  return std::nullopt;
}

// Only an exact schema hash is kept, possibly none. The lowest healthy_ms comes first, and the
// stable sort leaves equal ones in the reply's order.
std::vector<Replica> replicas_for(const FindReply& reply, std::uint64_t schema) {
  std::vector<Replica> kept;
  for (const auto& replica : reply.replicas) {
    if (replica.schema_hash == schema) kept.push_back(replica);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Replica& a, const Replica& b) { return a.healthy_ms < b.healthy_ms; });
  return kept;
}

std::optional<std::chrono::milliseconds> retry_wait(std::chrono::steady_clock::time_point start,
                                                    std::uint32_t attempt) {
  const auto wait = kFirstRetryWait * (1 << std::min<std::uint32_t>(attempt, 3));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed + wait < retry_budget()) return wait;
  return std::nullopt;
}

// The pause is a constant second with no growth, granted only while less than 29 s have passed
// since start.
std::optional<std::chrono::milliseconds> remote_wait(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed + kRemoteWait < kRemoteBudget) return std::chrono::milliseconds(kRemoteWait);
  return std::nullopt;
}

}  // namespace zu_wire::find
