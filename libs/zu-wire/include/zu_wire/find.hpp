#pragma once
// The client side of net.find: the list of finders, the blocking lookup,
// the process-wide source of caller proofs for its hellos, and the waits a
// caller may use between attempts. The records are in find_records.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "zu/bytes.hpp"
#include "zu_wire/blocking.hpp"
#include "zu_wire/find_records.hpp"
#include "zu_wire/tcp.hpp"

namespace zu_wire::find {

// Gives the proof bytes for one net.find hello, made at the moment of the call.
using ProofSource = std::function<zu::Bytes()>;

// A set-once slot for a proof source. Safe from any thread; only the first
// registration counts. The stored source lives as long as the slot.
class ProofSlot {
 public:
  ProofSlot() = default;
  ~ProofSlot();
  ProofSlot(const ProofSlot&) = delete;
  ProofSlot& operator=(const ProofSlot&) = delete;

  // False (and `source` dropped) when a source is already registered.
  bool set(ProofSource source);
  bool is_set() const { return source_.load(std::memory_order_acquire) != nullptr; }
  // The source's bytes, fresh on each call; empty when nothing is registered.
  zu::Bytes proof() const;

 private:
  std::atomic<const ProofSource*> source_{nullptr};
};

// The slot every net.find lookup asks; the desktop program fills it at start-up.
extern ProofSlot MESH_TOKEN;

// Registers `source` in MESH_TOKEN unless one is already there.
void set_mesh_token(ProofSource source);
// MESH_TOKEN's bytes, or empty bytes when nothing is registered.
zu::Bytes mesh_token();

// ZU_NET_FIND when it is set and not blank: its comma-separated socket
// addresses that parse, in order (possibly none); otherwise 127.0.0.1 at the
// door port.
std::vector<tcp::SockAddr> finders();

inline constexpr std::chrono::seconds kHelloDeadline{1};
inline constexpr std::chrono::seconds kFindDeadline{10};
inline constexpr std::chrono::seconds kLookupLimit{12};

// How long a lookup may take: each finder's hello and Find call, each as a
// whole exchange, and the whole lookup over all finders, connecting
// included. A finder's limits are cut to what is left of the whole.
struct LookupLimits {
  std::chrono::nanoseconds hello = kHelloDeadline;
  std::chrono::nanoseconds call = kFindDeadline;
  std::chrono::nanoseconds whole = kLookupLimit;
};

// Asks the finders in order; the first that answers ends the lookup, with
// its reply or its FindError. Nothing when no finder answered in time.
// Finders that cannot be reached, refuse (a still-updating one included:
// there is no second, longer hello), time out or send something unreadable
// are skipped without a message. Each finder gets a fresh proof from
// MESH_TOKEN. The desktop program's lookup speaks the bare hello (form 1).
std::optional<FindAnswer> find_blocking(std::string_view name, std::uint16_t major,
                                        blocking::HelloForm form = blocking::HelloForm::Bare);

// The same over a given finder list and proof source.
std::optional<FindAnswer> find_with(const std::vector<tcp::SockAddr>& finders, const ProofSource& proof,
                                    std::string_view name, std::uint16_t major, blocking::HelloForm form,
                                    const LookupLimits& limits = {});

// The replicas of `reply` that serve `schema`, most recently healthy first
// (smallest healthy_ms; equal ones keep the finder's order).
std::vector<Replica> replicas_for(const FindReply& reply, std::uint64_t schema);

// The wait before retry `attempt` (250 ms doubling to at most 2 s), or
// nothing when it would reach the budget since `start` (ZU_WIRE_RETRY_MS,
// default 12 s).
std::optional<std::chrono::milliseconds> retry_wait(std::chrono::steady_clock::time_point start,
                                                    std::uint32_t attempt);

// 1 s while less than 30 s would have passed since `start` after it.
std::optional<std::chrono::milliseconds> remote_wait(std::chrono::steady_clock::time_point start);

}  // namespace zu_wire::find
