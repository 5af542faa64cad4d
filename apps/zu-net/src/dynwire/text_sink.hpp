#pragma once
// The text sinks of the decoding walk (walk.hpp; decode_text.cpp takes them in two
// walks): Measure counts the text's exact length, Emit writes it into a buffer
// of that length. Both write compact JSON as zu_json's writer does.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "plan.hpp"
#include "zu/bytes.hpp"
#include "zu_json/writer.hpp"

namespace bramble_native::dynwire::detail {

// The text of a byte followed by a comma ("255,"), for byte lists.
struct ByteText {
  std::array<char, 4> text{};
  std::uint8_t size = 0;
};
constexpr std::array<ByteText, 256> kByteTexts = [] {
  std::array<ByteText, 256> out{};
  for (int b = 0; b < 256; ++b) {
    ByteText& t = out[b];
    if (b >= 100) t.text[t.size++] = static_cast<char>('0' + b / 100);
    if (b >= 10) t.text[t.size++] = static_cast<char>('0' + b / 10 % 10);
    t.text[t.size++] = static_cast<char>('0' + b % 10);
    t.text[t.size++] = ',';
  }
  return out;
}();

// How many more bytes a string byte takes once escaped, as zu_json's writer
// escapes it: '"', '\\' and the short controls take two, other controls six.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
  std::array<std::uint8_t, 256> out{};
  for (int c = 0; c < 0x20; ++c) out[c] = 5;
  for (char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) out[static_cast<unsigned char>(c)] = 1;
  return out;
}();

// Whether any of the 8 bytes at `p` is escaped in a string: a control, '"'
// or '\\'. Eight bytes at a time, as long runs of letters are the rule.
inline bool escapes_any(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
  return (control | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) != 0;
}

// The first byte from `p` on that is escaped in a string, or `end`: eight
// bytes at a time, then one at a time in the word that holds it (or the last
// few bytes).
inline const char* next_escaped(const char* p, const char* end) {
  while (end - p >= 8 && !escapes_any(p)) p += 8;
  while (p != end && kEscapeExtra[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

// Counts the text's length: the first walk.
class Measure {
 public:
  static constexpr bool kChecksText = true;  // the first walk checks that strings are UTF-8
  static constexpr bool kWantsKeyOrder = false;

  std::size_t size() const { return size_; }

  void null() { size_ += 4; }
  void boolean(bool b) { size_ += b ? 4 : 5; }
  void number(std::uint64_t v) { size_ += static_cast<std::size_t>(zu_json::decimal_size(v)); }
  void number(std::int64_t v) {
    // The magnitude of the most negative value is its own two's complement.
    if (v < 0) ++size_;
    number(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
  }
  void number(double v) { size_ += zu_json::double_text_size(v); }
  void string(zu::ByteView text) {
    const auto* p = reinterpret_cast<const char*>(text.data());
    const char* const end = p + text.size();
    std::size_t extra = 0;
    for (p = next_escaped(p, end); p != end; p = next_escaped(p + 1, end)) {
      extra += kEscapeExtra[static_cast<unsigned char>(*p)];
    }
    size_ += text.size() + extra + 2;
  }
  void byte_list(zu::ByteView bytes) {
    if (bytes.empty()) {
      size_ += 2;
      return;
    }
    std::size_t total = 0;
    for (std::uint8_t b : bytes) total += kByteTexts[b].size;
    size_ += total + 1;  // '[' and ']', the last comma left out
  }

  void open_list() { ++size_; }
  void next_item() { ++size_; }
  void close_list() { ++size_; }
  void name(const Tag& tag) { size_ += tag.quoted.size(); }
  void open_tagged(const Tag& tag) { size_ += tag.opening.size(); }
  void close_tagged() { ++size_; }
  // An object is '{', each member's key, value and comma, the last comma
  // becoming '}' ("{}" when there are none).
  struct Object {
    std::size_t start;  // the size after '{'
  };
  Object open_members(const Members&) { return {++size_}; }
  void member(Object, const Members::Entry& entry, const Members&) { size_ += entry.key.size; }
  void end_member() { ++size_; }
  void close_members(Object object, const Members&) {
    if (size_ == object.start) ++size_;
  }

 private:
  std::size_t size_ = 0;
};

// Writes into a buffer of the length the first walk counted. Past its end
// nothing is written and the walk is marked overrun: the two walks disagree.
class Emit {
 public:
  static constexpr bool kChecksText = false;  // the first walk checked the same bytes
  // Members given in key order need no reordering.
  static constexpr bool kWantsKeyOrder = true;

  Emit(char* begin, std::size_t size) : begin_(begin), at_(begin), end_(begin + size) {}

  bool complete() const { return !overrun_ && at_ == end_; }

  void null() { put("null"); }
  void boolean(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
  void number(std::uint64_t v) { decimal(v); }
  void number(std::int64_t v) {
    if (v >= 0) return decimal(static_cast<std::uint64_t>(v));
    put('-');
    decimal(0 - static_cast<std::uint64_t>(v));
  }
  void number(double v) {
    if (static_cast<std::size_t>(end_ - at_) >= zu_json::kDoubleTextMax) {
      at_ += zu_json::write_double(at_, v);
      return;
    }
    // Near the end: only as much as is left, the rest marks the overrun.
    char text[zu_json::kDoubleTextMax];
    const std::size_t size = zu_json::write_double(text, v);
    for (std::size_t i = 0; i < size; ++i) put(text[i]);
  }
  void string(zu::ByteView text) {
    put('"');
    const char* run = reinterpret_cast<const char*>(text.data());
    const char* const end = run + text.size();
    for (const char* p = next_escaped(run, end); p != end; p = next_escaped(run, end)) {
      put(std::string_view(run, static_cast<std::size_t>(p - run)));
      escape(static_cast<unsigned char>(*p));
      run = p + 1;
    }
    put(std::string_view(run, static_cast<std::size_t>(end - run)));
    put('"');
  }
  void byte_list(zu::ByteView bytes) {
    put('[');
    if (bytes.empty()) return put(']');
    for (std::uint8_t b : bytes) {
      const ByteText& t = kByteTexts[b];
      if (end_ - at_ >= 4) {
        std::memcpy(at_, t.text.data(), 4);  // a whole slot: cheaper than its exact size
        at_ += t.size;
      } else {
        put(std::string_view(t.text.data(), t.size));
      }
    }
    if (!overrun_) at_[-1] = ']';  // over the last comma
  }

  void open_list() { put('['); }
  void next_item() { put(','); }
  void close_list() { put(']'); }
  void name(const Tag& tag) { put(tag.quoted); }
  void open_tagged(const Tag& tag) { put(tag.opening); }
  void close_tagged() { put('}'); }
  // Members are written in the answer's order, each as "key":value and a
  // comma; when that is not the order of their keys, where each starts is
  // noted, and they are put in order once the object is complete.
  struct Object {
    std::size_t start;  // the mark after '{'
    std::size_t first;  // in starts_, the start of its first kept member
    bool reordered;     // its members come out of key order
  };
  Object open_members(const Members& members) {
    put('{');
    const Object object{mark(), used_, !members.order.empty()};
    if (object.reordered) {
      used_ += members.order.size() + 1;  // and where the last one ends
      if (starts_.size() < used_) starts_.resize(2 * used_);
    }
    return object;
  }
  Object open_members_in_key_order() {
    put('{');
    return Object{mark(), used_, false};
  }
  void member(Object object, const Members::Entry& entry, const Members&) {
    if (object.reordered) starts_[object.first + entry.kept] = mark();
    put(entry.key);
  }
  void end_member() { put(','); }
  void close_members(Object object, const Members& members) {
    if (mark() == object.start) return put('}');
    if (object.reordered) return reorder(object, members.order);
    if (!overrun_) at_[-1] = '}';  // over the last comma
  }

 private:
  std::size_t mark() const { return static_cast<std::size_t>(at_ - begin_); }
  void put(char c) {
    if (at_ == end_) return overrun();
    *at_++ = c;
  }
  void put(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(end_ - at_)) return overrun();
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  // A whole slot where there is room for it: one copy of fixed size, the
  // bytes after the text written over next.
  void put(const SlotText& text) {
    if (text.size <= SlotText::kSlot && static_cast<std::size_t>(end_ - at_) >= SlotText::kSlot) {
      std::memcpy(at_, text.slot.data(), SlotText::kSlot);
      at_ += text.size;
      return;
    }
    put(text.view());
  }
  [[gnu::always_inline]] void decimal(std::uint64_t v) {
    const auto size = static_cast<std::size_t>(zu_json::decimal_size(v));
    if (size > static_cast<std::size_t>(end_ - at_)) return overrun();
    zu_json::write_decimal(at_, v, static_cast<int>(size));
    at_ += size;
  }
  // The members of `object`, listed by key in `order`, put in that order,
  // the closing brace over the last comma.
  void reorder(Object object, const std::vector<std::uint32_t>& order);
  void overrun() {
    overrun_ = true;
    at_ = end_;
  }
  void escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '"': return put("\\\"");
      case '\\': return put("\\\\");
      case '\b': return put("\\b");
      case '\f': return put("\\f");
      case '\n': return put("\\n");
      case '\r': return put("\\r");
      case '\t': return put("\\t");
      default: {
        const char text[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        return put(std::string_view(text, 6));
      }
    }
  }

  char* begin_;
  char* at_;
  char* end_;
  bool overrun_ = false;
  std::vector<std::size_t> starts_;  // member starts of the objects being reordered, innermost last
  std::size_t used_ = 0;             // of starts_, those in use
  std::vector<char> moving_;         // a copy of the members being reordered
};

}  // namespace bramble_native::dynwire::detail
