#pragma once
// The primitive layer of the compact encoding: a writer that appends values to
// one growable buffer and a reader that takes them from the front of a byte
// view. The record layer (codec.hpp) is built on these; hand-made layouts
// (fixed-size keys, pre-encoded records, descriptor-driven values) use them
// directly.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zu/bytes.hpp"

namespace zu_wire::codec {

using u128 = unsigned __int128;
using i128 = __int128;

// Why a read failed. text() is the display form, debug_name() the Debug form.
enum class CodecError : std::uint8_t {
  EndOfInput,  // the input ends inside a value, or a length/count runs past it
  BadVarint,   // longer than its width allows, or its last byte carries stray bits
  BadBool,     // boolean byte other than 0 or 1
  BadUtf8,     // text whose bytes are not UTF-8
  BadOption,   // optional tag other than 0 or 1
  BadValue,    // a value the record's definition does not allow
};

std::string_view text(CodecError error);
std::string_view debug_name(CodecError error);

// Appends `v` as an unsigned varint: 7 bits per byte, least significant
// group first, the high bit set on every byte but the last; the shortest
// form, so 1 byte for 0..127.
inline void append_varint(zu::Bytes& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  std::uint8_t tmp[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<std::uint8_t>(v);
  out.insert(out.end(), tmp, tmp + n);
}
// The same for 128 bits (at most 19 bytes).
void append_varint128(zu::Bytes& out, u128 v);

// Appends encoded values to one growable buffer; never fails.
class Writer {
 public:
  Writer() = default;
  // Appends after whatever `buffer` already holds.
  explicit Writer(zu::Bytes buffer) : out_(std::move(buffer)) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void i8(std::int8_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void varint(std::uint64_t v) { append_varint(out_, v); }
  void varint128(u128 v) { append_varint128(out_, v); }
  // Zigzag form of a signed value; the same number for every width it fits.
  void zigzag(std::int64_t v) {
    varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void zigzag128(i128 v);
  void f32(float v);
  void f64(double v);
  void count(std::uint64_t n) { varint(n); }
  void text(std::string_view s) {
    count(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // Count, then the bytes.
  void bytes(zu::ByteView b) {
    count(b.size());
    raw(b);
  }
  // The bytes alone: fixed-size arrays, or records encoded elsewhere.
  void raw(zu::ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

  std::size_t size() const { return out_.size(); }
  const zu::Bytes& buffer() const { return out_; }
  zu::Bytes take() && { return std::move(out_); }

 private:
  zu::Bytes out_;
};

// Reads values from the front of a byte view without copying it. A failed read
// returns false and records why (error()); callers stop at the first false.
class Reader {
 public:
  // Nesting of sequences and maps deeper than this is refused (BadValue):
  // only self-referencing record types can get there.
  static constexpr unsigned kMaxDepth = 128;
  // Elements that take no bytes (unit values) are counted against this budget
  // per decode, so a huge count cannot spin or allocate without input.
  static constexpr std::uint64_t kMaxEmptyElements = 1u << 20;

  explicit Reader(zu::ByteView in) : in_(in) {}

  bool u8(std::uint8_t& v) {
    if (pos_ >= in_.size()) return fail(CodecError::EndOfInput);
    v = in_[pos_++];
    return true;
  }
  bool i8(std::int8_t& v) {
    std::uint8_t b;
    if (!u8(b)) return false;
    v = static_cast<std::int8_t>(b);
    return true;
  }
  bool boolean(bool& v) {
    std::uint8_t b;
    if (!u8(b)) return false;
    if (b > 1) return fail(CodecError::BadBool);
    v = b == 1;
    return true;
  }

  bool varint(std::uint16_t& v) { return read_varint<std::uint16_t, 3, 0x03>(v); }
  bool varint(std::uint32_t& v) { return read_varint<std::uint32_t, 5, 0x0F>(v); }
  bool varint(std::uint64_t& v) { return read_varint<std::uint64_t, 10, 0x01>(v); }
  bool varint(u128& v) { return read_varint<u128, 19, 0x03>(v); }

  bool zigzag(std::int16_t& v) { return read_zigzag<std::uint16_t>(v); }
  bool zigzag(std::int32_t& v) { return read_zigzag<std::uint32_t>(v); }
  bool zigzag(std::int64_t& v) { return read_zigzag<std::uint64_t>(v); }
  bool zigzag(i128& v) { return read_zigzag<u128>(v); }

  bool f32(float& v);
  bool f64(double& v);

  bool count(std::uint64_t& n) { return varint(n); }
  bool text(std::string& s);
  bool bytes(zu::Bytes& b);
  // Exactly out.size() bytes, no count.
  bool raw(std::span<std::uint8_t> out);
  // The next n bytes as a view into the input.
  bool view(std::uint64_t n, zu::ByteView& out);

  // Records `error` unless an earlier failure is already recorded; returns false.
  bool fail(CodecError error) {
    if (!error_) error_ = error;
    return false;
  }
  std::optional<CodecError> error() const { return error_; }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  zu::ByteView rest() const { return in_.subspan(pos_); }

  bool enter() {
    if (depth_ >= kMaxDepth) return fail(CodecError::BadValue);
    ++depth_;
    return true;
  }
  void leave() { --depth_; }
  bool take_empty_elements(std::uint64_t n) {
    if (n > empty_budget_) return fail(CodecError::BadValue);
    empty_budget_ -= n;
    return true;
  }

 private:
  template <class U, std::size_t kMaxLen, std::uint8_t kLastMax>
  bool read_varint(U& out) {
    const std::uint8_t* p = in_.data() + pos_;
    const std::size_t avail = in_.size() - pos_;
    if (avail > 0 && p[0] < 0x80) {
      out = p[0];
      ++pos_;
      return true;
    }
    U value = 0;
    for (std::size_t i = 0; i < kMaxLen; ++i) {
      if (i == avail) return fail(CodecError::EndOfInput);
      const std::uint8_t b = p[i];
      if (i == kMaxLen - 1 && (b & 0x80 || b > kLastMax)) return fail(CodecError::BadVarint);
      value = static_cast<U>(value | (static_cast<U>(b & 0x7F) << (7 * i)));
      if ((b & 0x80) == 0) {
        pos_ += i + 1;
        out = value;
        return true;
      }
    }
    return fail(CodecError::BadVarint);  // not reached: the last byte ends or fails above
  }

  template <class U, class S>
  bool read_zigzag(S& out) {
    U u;
    if (!varint(u)) return false;
    out = static_cast<S>(static_cast<U>((u >> 1) ^ static_cast<U>(-static_cast<U>(u & 1))));
    return true;
  }

  zu::ByteView in_;
  std::size_t pos_ = 0;
  std::optional<CodecError> error_;
  unsigned depth_ = 0;
  std::uint64_t empty_budget_ = kMaxEmptyElements;
};

}  // namespace zu_wire::codec
