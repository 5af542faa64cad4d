#pragma once
// The answer of a dynamic cell call, decoded by its operation's "resp" type.
// A {"res": [ok, err]} type is unwrapped: the ok arm's value is the answer,
// the error arm's value fails the call (Returned). Large answers are decoded
// a few at a time (DecodeGate).

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "bramble_native/call_error.hpp"
#include "bramble_native/dynwire/codec.hpp"
#include "zu/bytes.hpp"
#include "zu_json/value.hpp"

namespace bramble_native::dynwire {

// The answer as a value, or why there is none.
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
