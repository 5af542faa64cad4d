/*
 * Turns an answer's bytes into a value or JSON text and limits how many large answers are decoded
 * at the same time. Both public functions share by_result_type, which takes a slot from the
 * process-wide gate, picks the arm of a result type and sorts failures by kind.
 */
#include "bramble_native/dynwire/answer.hpp"

#include "zu_json/json.hpp"

namespace bramble_native::dynwire {
using zu_json::Value;

DecodeGate::DecodeGate(std::size_t at_once, std::size_t large) : free_(at_once), large_(large) {}

DecodeGate::Slot DecodeGate::enter(std::size_t answer_size) {
  // Answers up to and including the limit take no place, so small ones never wait behind large
  // ones.
  if (answer_size <= large_) return Slot(nullptr);
  std::unique_lock lock(mutex_);
  // The condition is checked again after each wake-up, since another thread may have taken the
  // place first.
  freed_.wait(lock, [this] { return free_ > 0; });
  --free_;
  return Slot(this);
}

// Does not wait: nullopt means that no place is free, while a slot without a gate means that none
// was needed.
std::optional<DecodeGate::Slot> DecodeGate::try_enter(std::size_t answer_size) {
  if (answer_size <= large_) return Slot(nullptr);
  const std::lock_guard lock(mutex_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Slot(this);
}

void DecodeGate::leave() {
  {
    const std::lock_guard lock(mutex_);
    ++free_;
  }
  // One place was freed, so one waiter is enough. Notifying after the unlock spares it from waking
  // into a held mutex.
  freed_.notify_one();
}

DecodeGate& DecodeGate::answers() {
  static DecodeGate gate(kLargeDecodesAtOnce, kLargeAnswer);
  return gate;
}

namespace {

// A value of `type`, or why the answer does not hold one.
CallAnswer decoded(const Api& api, const Value& type, AnswerReader& reader) {
  auto value = api.decode(type, reader);
  if (!value) return zu::unexpected(CallError::plain(CallError::Kind::Answer, std::move(value).error()));
  return std::move(*value);
}

CallText decoded_text(const Api& api, const Value& type, AnswerReader& reader) {
  auto text = api.decode_text(type, reader);
  if (!text) return zu::unexpected(CallError::plain(CallError::Kind::Answer, std::move(text).error()));
  return std::move(*text);
}

// Unwraps a {"res": [ok, err]} type: `ok` decodes the ok arm into the
// result; the error arm fails the call with its value.
template <class Result, class DecodeOk>
Result by_result_type(const Api& api, const Value& resp, zu::ByteView answer, DecodeOk ok) {
  // Held until the function returns, so the place covers the whole decoding, error arm included.
  const DecodeGate::Slot slot = DecodeGate::answers().enter(answer.size());
  AnswerReader reader(answer);
  const auto* arms = resp.member("res").if_array();
  if (arms == nullptr) return ok(api, resp, reader);
  if (arms->size() < 2) {
    return zu::unexpected(CallError::plain(
        CallError::Kind::Descriptor, "a result type needs an ok and an error type, got " + zu_json::to_compact(resp)));
  }
  auto tag = reader.varint();
  if (!tag) return zu::unexpected(CallError::plain(CallError::Kind::Answer, std::move(tag).error()));
  if (*tag == 0) return ok(api, (*arms)[0], reader);
  auto error = decoded(api, (*arms)[1], reader);
  if (!error) return zu::unexpected(std::move(error).error());
  // A well-formed error from the cell keeps its value, which sets it apart from the Answer kind
  // used for bytes that do not decode.
  return zu::unexpected(CallError::returned_value(std::move(*error)));
}

}  // namespace

CallAnswer decode_answer(const Api& api, const Value& resp, zu::ByteView answer) {
  return by_result_type<CallAnswer>(api, resp, answer, &decoded);
}

CallText decode_answer_text(const Api& api, const Value& resp, zu::ByteView answer) {
  return by_result_type<CallText>(api, resp, answer, &decoded_text);
}

}  // namespace bramble_native::dynwire
