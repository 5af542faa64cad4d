#pragma once
// The dynamic cell call: one operation of a cell known only from its API
// descriptor. The request is encoded by the descriptor's types, then the
// addresses are tried in order, each with one raw call, until one answers or
// fails finally:
//
//   pass 1  the local door        127.0.0.1:<door port>
//           net.find's replicas   those of the descriptor's schema, most recently healthy first
//           the mesh candidates   <peer ip>:<door port>
//   pass 2  (spawn flag set) the door and the mesh candidates again
//
// Of net.find's replicas at most Limits::replicas are tried. The whole
// search, the lookup included, ends within Limits::search: every attempt's
// limits are cut to what is left, and once it has passed no further address
// is tried. When every address failed softly the call fails Unreachable, its
// text "{api} unreachable: {failures joined by "; "}". Blocking: runs on a
// worker.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bramble_native/call_error.hpp"
#include "bramble_native/dynwire/codec.hpp"
#include "bramble_native/dynwire/raw_call.hpp"
#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace bramble_native {

// Calls `op` of the API whose descriptor is wire/<api>.json. `schema`, when
// given, is the API identifier the page was built against and must match
// the descriptor's. Answers the decoded answer, or why there is none.
CallAnswer cell_call(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                     const zu_json::Value& req);

// The same with other time limits for each attempt (tests).
CallAnswer cell_call_with(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                          const zu_json::Value& req, const dynwire::Limits& limits);

// The answer as the page gets it: compact JSON text, written straight from
// the answer's bytes (the text of cell_call's value, or the same failure).
using CallText = zu::Expected<std::string, CallError>;
CallText cell_call_text(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                        const zu_json::Value& req);
CallText cell_call_text_with(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                             const zu_json::Value& req, const dynwire::Limits& limits);

}  // namespace bramble_native

namespace bramble_native::dynwire {

// How long a self-issued chain behind a caller proof stays valid.
inline constexpr std::uint64_t kProofLifetimeS = 300;

// Proofs for calls of `api`: this node's identity, a chain of one
// self-issued link for "{api}:*" valid for kProofLifetimeS, all made afresh
// on every call of the provider.
ProofProvider caller_proofs(const Api& api);

// Decodes an answer by the operation's "resp" type. A {"res": [ok, err]}
// type is unwrapped: the ok arm's value is the answer, the error arm's
// value fails the call (Returned). Large answers pass DecodeGate::answers().
CallAnswer decode_answer(const Api& api, const zu_json::Value& resp, zu::ByteView answer);
// The same with the ok arm written as compact JSON text.
CallText decode_answer_text(const Api& api, const zu_json::Value& resp, zu::ByteView answer);

// Answers above this size are large: decoding one takes memory in
// proportion to it (the text, about 4 bytes per byte of a byte list).
inline constexpr std::size_t kLargeAnswer = std::size_t{1} << 20;
// Large answers decoded at the same time; the others wait their turn. Two
// frame-sized answers take about 150 MB while decoding.
inline constexpr std::size_t kLargeDecodesAtOnce = 2;

// Bounds how many large answers are decoded at once. Small answers pass
// without waiting; a large one waits for a free place, it never fails.
class DecodeGate {
 public:
  // Holds a place until destroyed (none for a small answer).
  class Slot {
   public:
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    friend class DecodeGate;
    explicit Slot(DecodeGate* gate) : gate_(gate) {}
    DecodeGate* gate_;
  };

  DecodeGate(std::size_t at_once, std::size_t large);

  // Waits for a place when `answer_size` is above `large`.
  Slot enter(std::size_t answer_size);
  // None when a large answer would have to wait.
  std::optional<Slot> try_enter(std::size_t answer_size);

  // The gate every answer decode passes.
  static DecodeGate& answers();

 private:
  void leave();

  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
  const std::size_t large_;
};

}  // namespace bramble_native::dynwire
