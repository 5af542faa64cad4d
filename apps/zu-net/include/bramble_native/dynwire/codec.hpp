#pragma once
// Wire encoding driven by API descriptors: JSON values to the compact
// encoding's bytes and back, for cells this program was not built with.
//
// A descriptor is wire/<api>.json beside faces.toml:
//
//   { "api": "notes", "version": 1, "schema": "0x9f3a...",
//     "types": { "Note": { "struct": {"named": [["id", "u64"], ["title", "str"]]} },
//                "Kind": { "enum": [["Plain", "unit"], ["Remind", {"tuple": ["u32"]}],
//                                   ["Link", {"named": [["url", "str"]]}]] } },
//     "ops":   { "Get": { "id": 1, "req": "u64", "resp": {"res": [{"named": "Note"}, "str"]} } } }
//
// Type expressions: a primitive name ("u8" "i8" "u16" "u32" "u64" "u128" "i16"
// "i32" "i64" "i128" "f32" "f64" "bool" "str" "bytes" "unit"), or an object
// whose first key (byte order) is one of "vec" (element), "opt" (inner),
// "arr" ([count, element]), "fixed" (byte count), "tup" ([types]), "res"
// ([ok, err]) or "named" (a "types" entry). A shape (struct or variant body)
// is "unit", {"tuple": [types]} or {"named": [[field, type], ...]}.
//
// Every failure is a text; encoder failures inside a named field read as a
// path ("tags: expected array, got 5"). Integers are checked against their
// type's width when encoding; an encoding stops once it outgrows one frame
// or writes more than kMaxEmptyItems values without bytes. Decoding never trusts a count or length from
// the answer: lists grow only as their items' bytes arrive, values that take
// no bytes are budgeted, and types nest at most kMaxDepth deep.

#include <cstdint>
#include <string>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace bramble_native::dynwire {

using u128 = unsigned __int128;

// How deep type expressions may nest while one value is encoded or decoded
// (named types that refer to themselves would recurse for ever otherwise).
inline constexpr int kMaxDepth = 128;
// Values that take no bytes (unit, empty shapes, lists of them) allowed in
// one answer, or one request.
inline constexpr std::uint64_t kMaxEmptyItems = 1u << 16;
// The longest unsigned variable-length integer read.
inline constexpr std::size_t kMaxVarintBytes = 19;

// Reads an answer from the front; the position only moves forward. Its own
// reader rather than zu_wire::codec::Reader: of an answer's 19th varint byte
// only the two lowest bits count where the codec refuses the others, and
// failures read as the descriptor call's texts.
class AnswerReader {
 public:
  explicit AnswerReader(zu::ByteView bytes) : bytes_(bytes) {}

  // One unsigned variable-length integer: 7 bits per byte, least significant
  // group first. Of a 19th byte only the two lowest bits count; a 19th byte
  // with the high bit set is "varint too long".
  zu::Expected<u128, std::string> varint() {
    u128 value = 0;
    if (next_varint(value)) return value;
    return varint_failure();
  }
  // The next `count` bytes, or "response ended early" without moving.
  zu::Expected<zu::ByteView, std::string> take(u128 count) {
    zu::ByteView out;
    if (next_bytes(count, out)) return out;
    return ended_early();
  }

  // The same without the failure's text, for loops over many small values:
  // false where the forms above fail, and nothing moved. Always inlined: a
  // call costs as much as reading a short integer.
  [[gnu::always_inline]] bool next_varint(u128& out) {
    // Up to 63 bits here, inline: the longer forms below.
    std::uint64_t value = 0;
    const std::size_t n = remaining() < 9 ? remaining() : 9;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t byte = bytes_[pos_ + i];
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        pos_ += i + 1;
        out = value;
        return true;
      }
    }
    return next_long_varint(out);
  }
  [[gnu::always_inline]] bool next_bytes(u128 count, zu::ByteView& out) {
    if (count > remaining()) return false;
    out = bytes_.subspan(pos_, static_cast<std::size_t>(count));
    pos_ += out.size();
    return true;
  }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // Spends one unit of the budget of values that take no bytes; false when
  // it is used up.
  bool spend_empty_item();

 private:
  bool next_long_varint(u128& out);
  // Why next_varint fails here.
  zu::Unexpected<std::string> varint_failure() const;
  static zu::Unexpected<std::string> ended_early();

  zu::ByteView bytes_;
  std::size_t pos_ = 0;
  std::uint64_t empty_budget_ = kMaxEmptyItems;
};

// A loaded descriptor: built for one call and dropped with it.
struct Api {
  std::string name;           // the descriptor's "api": used on the wire and in messages
  zu_json::Value descriptor;  // the whole document, for "types" and "ops"
  std::uint64_t schema = 0;
  std::uint32_t version = 0;  // the API's major version

  // Appends `value` encoded by the type expression `type`. On failure `out`
  // holds whatever was appended before it; the caller drops it.
  zu::Expected<void, std::string> encode(const zu_json::Value& type, const zu_json::Value& value, zu::Bytes& out) const;
  // Decodes one value of `type`; `answer` ends after its bytes.
  zu::Expected<zu_json::Value, std::string> decode(const zu_json::Value& type, AnswerReader& answer) const;

  // The same for a shape: a struct's body or a variant's payload.
  zu::Expected<void, std::string> encode_shape(const zu_json::Value& shape, const zu_json::Value& value,
                                               zu::Bytes& out) const;
  zu::Expected<zu_json::Value, std::string> decode_shape(const zu_json::Value& shape, AnswerReader& answer) const;

  // The same decodes written straight as compact JSON text: the text of the
  // value decode() gives, or the same failure, without building the value.
  // Memory: the text and the descriptor's reads, nothing in proportion to
  // the number of items.
  zu::Expected<std::string, std::string> decode_text(const zu_json::Value& type, AnswerReader& answer) const;
  zu::Expected<std::string, std::string> decode_shape_text(const zu_json::Value& shape, AnswerReader& answer) const;
};

}  // namespace bramble_native::dynwire
