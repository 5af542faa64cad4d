#pragma once
// The fixed-width little-endian record encoding of chains, signing inputs and
// revocations:
//   unsigned integers   little-endian at full width (u16 2, u32 4, u64 8 bytes)
//   fixed byte arrays   their bytes, no length
//   text, byte strings  u64 length, then the bytes
//   lists               u64 count, then the elements
//   optional values     one byte 0 (absent) or 1 (present), then the value
//   variants            u32 index, then the payload
//   records             fields in declaration order, no padding
// A record's layout is written once as a template over an Io (FixedWriter or
// FixedReader); the same function encodes and decodes.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/text.hpp"

namespace zu_cap::fixed {

class FixedWriter {
 public:
  static constexpr bool kReading = false;

  template <class T>
    requires std::is_unsigned_v<T>
  bool uint(const T& v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return true;
  }
  template <std::size_t N>
  bool raw(const std::array<std::uint8_t, N>& a) {
    out_.insert(out_.end(), a.begin(), a.end());
    return true;
  }
  bool bytes(zu::ByteView b) {
    uint(static_cast<std::uint64_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
    return true;
  }
  bool text(const std::string& s) { return bytes(zu::as_bytes(s)); }
  template <class T, class F>
  bool list(const std::vector<T>& items, F&& each) {
    uint(static_cast<std::uint64_t>(items.size()));
    for (const auto& item : items) each(*this, item);
    return true;
  }
  bool text_list(const std::vector<std::string>& items) {
    return list(items, [](FixedWriter& w, const std::string& s) { return w.text(s); });
  }
  template <class T, class F>
  bool optional(const std::optional<T>& v, F&& each) {
    out_.push_back(v ? 1 : 0);
    if (v) each(*this, *v);
    return true;
  }
  // A byte string that must be exactly N long (signatures).
  template <std::size_t N>
  bool sized(const std::array<std::uint8_t, N>& a, const char*) {
    uint(static_cast<std::uint64_t>(N));
    return raw(a);
  }

  std::size_t size() const { return out_.size(); }
  void reserve(std::size_t n) { out_.reserve(n); }
  zu::Bytes take() { return std::move(out_); }

 private:
  zu::Bytes out_;
};

class FixedReader {
 public:
  static constexpr bool kReading = true;

  explicit FixedReader(zu::ByteView in) : in_(in) {}

  template <class T>
    requires std::is_unsigned_v<T>
  bool uint(T& v) {
    if (!need(sizeof(T))) return false;
    T out = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) out |= static_cast<T>(static_cast<T>(in_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    v = out;
    return true;
  }
  template <std::size_t N>
  bool raw(std::array<std::uint8_t, N>& a) {
    if (!need(N)) return false;
    std::memcpy(a.data(), in_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  bool text(std::string& s) {
    std::uint64_t len;
    if (!uint(len) || !need(len)) return false;
    std::string_view view(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(len));
    if (!zu::is_valid_utf8(view)) return fail("invalid UTF-8 in text");
    s.assign(view);
    pos_ += static_cast<std::size_t>(len);
    return true;
  }
  // Reads the count, then elements one by one: nothing is reserved from the
  // count, so a false count fails when the data runs out.
  template <class T, class F>
  bool list(std::vector<T>& items, F&& each) {
    std::uint64_t count;
    if (!uint(count)) return false;
    items.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
      T item{};
      if (!each(*this, item)) return false;
      items.push_back(std::move(item));
    }
    return true;
  }
  bool text_list(std::vector<std::string>& items) {
    return list(items, [](FixedReader& r, std::string& s) { return r.text(s); });
  }
  template <class T, class F>
  bool optional(std::optional<T>& v, F&& each) {
    std::uint8_t tag;
    if (!uint(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return fail("invalid option tag " + std::to_string(tag));
    T value{};
    if (!each(*this, value)) return false;
    v = std::move(value);
    return true;
  }
  template <std::size_t N>
  bool sized(std::array<std::uint8_t, N>& a, const char* what) {
    std::uint64_t len;
    if (!uint(len)) return false;
    if (len != N) return fail("expected " + std::to_string(N) + " bytes for " + what);
    return raw(a);
  }

  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  const std::string& error() const { return error_; }
  std::size_t position() const { return pos_; }

 private:
  bool need(std::uint64_t n) {
    if (n > in_.size() - pos_) return fail("unexpected end of data");
    return true;
  }

  zu::ByteView in_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace zu_cap::fixed
