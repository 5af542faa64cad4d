#pragma once
// JSON writers. Both layouts come from one writer:
//
//   compact  {"pairs":[["ab",1]],"fetched_at":0,"ttl_secs":300}
//   pretty   two spaces per level, "\n" as the only line break, "key": value,
//            "[]" / "{}" for empty containers, no line break after the end.
//
// Strings escape '"', '\\', the five short control escapes (\b \t \n \f \r)
// and every other byte below 0x20 as \u00XX (lower case); everything else is
// written as its UTF-8 bytes (0x7F and '/' too). Writing never fails: a byte
// sequence that is not UTF-8 is written as U+FFFD so the output always reads
// back.
//
// ValueBuilder offers the same calls and builds a generic Value instead of
// text, so a record's writer also gives its value form.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zu_json/value.hpp"

namespace zu_json {

enum class Layout : std::uint8_t { Compact, Pretty };

// The shortest text that reads back as the same double: "1.0", "0.5",
// "100.0", "1e21", "1.5e-7", "-0.0". Not for NaN or infinities.
void append_double(std::string& out, double value);
std::string format_double(double value);

// Room write_double needs: the longest texts are 24 bytes, a sign and 17
// digits laid out as "-0.0000ddd" or "-d.ddde-ddd".
inline constexpr std::size_t kDoubleTextMax = 32;

// Writes append_double's text into `out`, which holds at least
// kDoubleTextMax bytes; returns its length. No allocation.
std::size_t write_double(char* out, double value) noexcept;
// The length write_double's text has, without writing it: most values need
// no digits for it.
std::size_t double_text_size(double value) noexcept;

// The number of decimal digits of `n`.
inline int decimal_size(std::uint64_t n) noexcept {
  static constexpr std::array<std::uint64_t, 20> kPow10 = [] {
    std::array<std::uint64_t, 20> t{};
    t[0] = 1;
    for (std::size_t k = 1; k < t.size(); ++k) t[k] = t[k - 1] * 10;
    return t;
  }();
  // The bit width times log10(2) is the count or one less.
  const auto guess = static_cast<std::size_t>(std::bit_width(n | 1) * 1233) >> 12;
  return static_cast<int>(guess) + ((n | 1) >= kPow10[guess] ? 1 : 0);
}

// Writes the decimal_size(n) digits of `n` at `out`, two at a time.
inline void write_decimal(char* out, std::uint64_t n, int size) noexcept {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = out + size;
  for (; n >= 100; n /= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (n % 100), 2);
  }
  if (n >= 10) {
    std::memcpy(p - 2, kPairs + 2 * n, 2);
  } else {
    p[-1] = static_cast<char>('0' + n);
  }
}

namespace detail {
// write_double without its fast path for short dyadic values: the digits
// always come from std::to_chars. For tests and benchmarks.
std::size_t write_double_via_to_chars(char* out, double value) noexcept;
}  // namespace detail

// A JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact)
      : out_(out), pretty_(layout == Layout::Pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The next value written is this member's value.
  void key(std::string_view name);

  void null() {
    before_value();
    out_ += "null";
  }
  void boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
  }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // NaN and infinities are written as null.
  void f64(double v);
  void string(std::string_view text) {
    before_value();
    append_quoted(out_, text);
  }
  // A generic value, objects in key order. Iterative: any depth.
  void value(const Value& v);

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!first_) out_ += ',';
    if (pretty_) newline();
    first_ = false;
  }
  void open(char bracket) {
    before_value();
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_ && pretty_) newline();
    out_ += bracket;
    first_ = false;
  }
  void newline() {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  bool pretty_;
  bool first_ = true;  // the open container has no element yet
  bool after_key_ = false;
  std::size_t depth_ = 0;
};

class ValueBuilder {
 public:
  void begin_object() { open(Value::object()); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(Value::array()); }
  void end_array() { stack_.pop_back(); }
  void key(std::string_view name) { key_.assign(name); }

  void null() { place(Value()); }
  void boolean(bool b) { place(Value(b)); }
  void u64(std::uint64_t v) { place(Value(v)); }
  void i64(std::int64_t v) { place(Value(v)); }
  void f64(double v);
  void string(std::string_view text) { place(Value(text)); }
  void value(const Value& v) { place(v); }

  Value take() { return std::move(root_); }

 private:
  Value* place(Value v);
  void open(Value container) { stack_.push_back(place(std::move(container))); }

  Value root_;
  std::vector<Value*> stack_;  // open containers; only the innermost one grows
  std::string key_;
};

}  // namespace zu_json
