// Answers from a peer through the descriptor-driven decoder, and values
// through the encoder. Input: a descriptor (JSON), a line feed, then the
// answer bytes. Every operation's "resp" type decodes the bytes, into a value
// and into text (the walk's value and text sinks), and the two must agree;
// every "req" type encodes whatever was decoded. The answer as a call takes
// it (decode_answer, decode_answer_text: a result type unwrapped) must give
// the same value or error both ways, and without a result type what the walk
// gives. Nothing may crash, hang or allocate ahead of the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bramble_native/dynwire/answer.hpp"
#include "bramble_native/dynwire/codec.hpp"
#include "zu_json/json.hpp"

namespace {

bool same_error(const bramble_native::CallError& a, const bramble_native::CallError& b) {
  return a.kind == b.kind && a.cause == b.cause && a.returned == b.returned;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  auto descriptor = zu_json::parse(input.substr(0, split));
  if (!descriptor) return 0;
  const zu::ByteView answer(data + split + 1, size - split - 1);

  bramble_native::dynwire::Api api;
  api.name = "fuzz";
  api.descriptor = std::move(*descriptor);
  const auto* ops = api.descriptor.member("ops").if_object();
  if (ops == nullptr) return 0;
  for (const auto& [name, op] : *ops) {
    bramble_native::dynwire::AnswerReader reader(answer);
    auto value = api.decode(op.member("resp"), reader);
    if (reader.position() > answer.size()) __builtin_trap();
    bramble_native::dynwire::AnswerReader text_reader(answer);
    auto text = api.decode_text(op.member("resp"), text_reader);
    if (value.has_value() != text.has_value()) __builtin_trap();
    if (value ? *text != zu_json::to_compact(*value) || text_reader.position() != reader.position()
              : text.error() != value.error()) {
      __builtin_trap();
    }

    const auto& resp = op.member("resp");
    auto answer_value = bramble_native::dynwire::decode_answer(api, resp, answer);
    auto answer_text = bramble_native::dynwire::decode_answer_text(api, resp, answer);
    if (answer_value.has_value() != answer_text.has_value()) __builtin_trap();
    if (answer_value ? *answer_text != zu_json::to_compact(*answer_value)
                     : !same_error(answer_value.error(), answer_text.error())) {
      __builtin_trap();
    }
    if (resp.member("res").if_array() == nullptr) {
      if (answer_value.has_value() != value.has_value()) __builtin_trap();
      if (value ? *answer_value != *value : answer_value.error().cause != value.error()) __builtin_trap();
    }
    zu::Bytes out;
    (void)api.encode(op.member("req"), value ? *value : zu_json::Value(), out);
  }
  return 0;
}
