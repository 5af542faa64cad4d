#pragma once
// The text sinks of the decoding walk (walk.hpp; decode_text.cpp takes them in two
// walks): Measure counts the text's exact length, Emit writes it into a buffer
// of that length. Both write compact JSON as zu_json's writer does.

#include <algorithm>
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

// The longest text of a primitive of `form` as written, but for a string's
// bytes (up to 6 each, escaped) and a byte list's (up to 4 each, see
// text_room).
constexpr std::size_t most_text(Form form) {
  switch (form) {
    case Form::U8: return 3;
    case Form::I8: return 4;
    case Form::Bool: return 5;
    case Form::F32:
    case Form::F64: return zu_json::kDoubleTextMax;  // the room write_double asks for
    case Form::Str:
    case Form::Bytes: return 2;
    case Form::Unit: return 4;
    default: return 20;  // the other integers, written as their low 64 bits
  }
}
constexpr std::size_t text_room(Form form, std::size_t bytes) { return (form == Form::Str ? 6 : 4) * bytes; }

// Writes with no check of room, into a stretch that the caller has made sure
// holds the longest text it is given (Emit::with_room). Its position stays in
// a register where Emit's, a member, is read again after every byte written.
// The numbers' steps are always inlined: a call costs more than the writing,
// and the compiler stops inlining them once the walk uses them in a few places.
class Cursor {
 public:
  explicit Cursor(char* at) : at_(at) {}
  char* at() const { return at_; }

  void null() { copy("null", 4); }
  void boolean(bool b) { b ? copy("true", 4) : copy("false", 5); }
  [[gnu::always_inline]] void number(std::uint64_t v) {
    const int size = zu_json::decimal_size(v);
    zu_json::write_decimal(at_, v, size);
    at_ += size;
  }
  [[gnu::always_inline]] void number(std::int64_t v) {
    // The magnitude of the most negative value is its own two's complement.
    if (v < 0) *at_++ = '-';
    number(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
  }
  void number(double v) { at_ += zu_json::write_double(at_, v); }
  void string(zu::ByteView text) {
    *at_++ = '"';
    const char* run = reinterpret_cast<const char*>(text.data());
    const char* const end = run + text.size();
    for (const char* p = next_escaped(run, end); p != end; p = next_escaped(run, end)) {
      copy(run, static_cast<std::size_t>(p - run));
      escape(static_cast<unsigned char>(*p));
      run = p + 1;
    }
    copy(run, static_cast<std::size_t>(end - run));
    *at_++ = '"';
  }
  void byte_list(zu::ByteView bytes) {
    *at_++ = '[';
    if (bytes.empty()) {
      *at_++ = ']';
      return;
    }
    byte_texts(bytes);
    at_[-1] = ']';  // over the last comma
  }
  // Each byte's text and a comma.
  void byte_texts(zu::ByteView bytes) {
    for (std::uint8_t b : bytes) {
      const ByteText& t = kByteTexts[b];
      std::memcpy(at_, t.text.data(), 4);  // a whole slot: cheaper than its exact size
      at_ += t.size;
    }
  }
  void escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '"': return copy("\\\"", 2);
      case '\\': return copy("\\\\", 2);
      case '\b': return copy("\\b", 2);
      case '\f': return copy("\\f", 2);
      case '\n': return copy("\\n", 2);
      case '\r': return copy("\\r", 2);
      case '\t': return copy("\\t", 2);
      default: {
        const char text[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        return copy(text, 6);
      }
    }
  }

  // An object whose members come in key order.
  struct Object {
    char* start;  // after '{'
  };
  Object open_members_in_key_order() {
    *at_++ = '{';
    return {at_};
  }
  void member(Object, const Members::Entry& entry, const Members&) {
    const SlotText& key = entry.key;
    if (key.size <= SlotText::kSlot) {
      std::memcpy(at_, key.slot.data(), SlotText::kSlot);  // one copy of fixed size
      at_ += key.size;
    } else {
      copy(key.text.data(), key.size);
    }
  }
  void end_member() { *at_++ = ','; }
  void next_item() { *at_++ = ','; }
  void close_members(Object object, const Members&) {
    if (at_ == object.start) {
      *at_++ = '}';
    } else {
      at_[-1] = '}';  // over the last comma
    }
  }

  // A key's room: a whole slot where it fits one, copied in one step.
  static std::size_t key_room(const SlotText& key) { return key.size <= SlotText::kSlot ? SlotText::kSlot : key.size; }

 private:
  void copy(const char* text, std::size_t size) {
    std::memcpy(at_, text, size);
    at_ += size;
  }

  char* at_;
};

// The room a plain struct's members take at most (Members::room): braces,
// keys, commas and values, but for the bytes of strings and byte lists.
inline std::size_t plain_room(const Members& members) {
  std::size_t room = 2;
  for (const Members::Entry& entry : members.entries) {
    room += Cursor::key_room(entry.key) + most_text(entry.type.node->type.form) + 1;
  }
  return room;
}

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
    if (room_for(most_text(Form::Str) + text_room(Form::Str, text.size()))) {
      return with_cursor([&](Cursor& c) { c.string(text); });
    }
    // Near the end: each piece checked.
    put('"');
    const char* run = reinterpret_cast<const char*>(text.data());
    const char* const end = run + text.size();
    for (const char* p = next_escaped(run, end); p != end; p = next_escaped(run, end)) {
      put(std::string_view(run, static_cast<std::size_t>(p - run)));
      char escaped[6];
      Cursor c(escaped);
      c.escape(static_cast<unsigned char>(*p));
      put(std::string_view(escaped, static_cast<std::size_t>(c.at() - escaped)));
      run = p + 1;
    }
    put(std::string_view(run, static_cast<std::size_t>(end - run)));
    put('"');
  }
  void byte_list(zu::ByteView bytes) {
    put('[');
    if (bytes.empty()) return put(']');
    // In runs, each written with the cursor where the text has room for its
    // longest: a long list has it for all but its last runs.
    constexpr std::size_t kRun = 4096;
    for (std::size_t from = 0; from < bytes.size(); from += kRun) {
      const zu::ByteView run = bytes.subspan(from, std::min(kRun, bytes.size() - from));
      if (room_for(text_room(Form::Bytes, run.size()))) {
        with_cursor([&](Cursor& c) { c.byte_texts(run); });
        continue;
      }
      for (std::uint8_t b : run) put(std::string_view(kByteTexts[b].text.data(), kByteTexts[b].size));
    }
    if (!overrun_) at_[-1] = ']';  // over the last comma
  }

  // Calls `write` with a Cursor where `room` bytes are left, else with this
  // writer, which checks each byte. Inlined, with the cursor's steps, so that
  // its position stays in a register.
  template <class Write>
  [[gnu::always_inline]] void with_room(std::size_t room, Write&& write) {
    if (room_for(room)) return with_cursor(write);
    write(*this);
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
  bool room_for(std::size_t room) const { return room <= static_cast<std::size_t>(end_ - at_); }
  template <class Write>
  [[gnu::always_inline]] void with_cursor(Write&& write) {
    Cursor cursor(at_);
    write(cursor);
    at_ = cursor.at();
  }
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

  char* begin_;
  char* at_;
  char* end_;
  bool overrun_ = false;
  std::vector<std::size_t> starts_;  // member starts of the objects being reordered, innermost last
  std::size_t used_ = 0;             // of starts_, those in use
  std::vector<char> moving_;         // a copy of the members being reordered
};

}  // namespace bramble_native::dynwire::detail
