// Answers from a peer through the descriptor-driven decoder, and values
// through the encoder. Input: a descriptor (JSON), a line feed, then the
// answer bytes. Every operation's "resp" type decodes the bytes, into a value
// and into text (the walk's value and text sinks), and the two must agree;
// every "req" type encodes whatever was decoded. Nothing may crash, hang or
// allocate ahead of the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bramble_native/dynwire/codec.hpp"
#include "zu_json/json.hpp"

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
    zu::Bytes out;
    (void)api.encode(op.member("req"), value ? *value : zu_json::Value(), out);
  }
  return 0;
}
