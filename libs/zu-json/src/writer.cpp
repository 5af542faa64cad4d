#include "zu_json/writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "zu/utf8.hpp"

namespace zu_json {
namespace {

enum : std::uint8_t { kCopy = 0, kEscape, kNonAscii };

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNonAscii;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Doubles: a value is its significant digits d1..dn (no trailing zeros but
// for zero itself) and a point: value = 0.d1..dn * 10^point. One layout
// serves both ways of finding the digits.
constexpr int kDigitsMax = 24;  // 17 shortest digits, or a 16-digit integer

// Plain decimals with ".0" for whole numbers up to 16 digits, 0.000ddd down
// to 1e-5, exponent form (no '+', no leading zeros) beyond. The longest texts
// are 24 bytes: a sign and 17 digits with "0.0000" or with '.' and "e-ddd".
static_assert(kDoubleTextMax >= 24);

// Lays out a sign, `count` digits and a point into `out`: a writer of the
// text, or a counter of its length (which never reads the digits).
template <class Out>
void lay_out(Out& out, bool negative, const char* digits, int count, int point) noexcept {
  if (negative) out.put('-');
  if (point >= count && point <= 16) {
    out.copy(digits, count);
    out.zeros(point - count);
    out.copy(".0", 2);
  } else if (point > 0 && point <= 16) {
    out.copy(digits, point);
    out.put('.');
    out.copy(digits + point, count - point);
  } else if (point > -5 && point <= 0) {
    out.copy("0.", 2);
    out.zeros(-point);
    out.copy(digits, count);
  } else {
    out.copy(digits, 1);
    if (count > 1) {
      out.put('.');
      out.copy(digits + 1, count - 1);
    }
    out.put('e');
    out.exponent(point - 1);
  }
}

class TextOut {
 public:
  explicit TextOut(char* out) : out_(out), p_(out) {}
  std::size_t size() const { return static_cast<std::size_t>(p_ - out_); }
  void put(char c) { *p_++ = c; }
  // Digit runs are short: a loop costs less than a call.
  void copy(const char* from, int n) {
    for (int i = 0; i < n; ++i) p_[i] = from[i];
    p_ += n;
  }
  void zeros(int n) {
    for (int i = 0; i < n; ++i) p_[i] = '0';
    p_ += n;
  }
  void exponent(int e) { p_ = std::to_chars(p_, out_ + kDoubleTextMax, e).ptr; }

 private:
  char* out_;
  char* p_;
};

class SizeOut {
 public:
  std::size_t size() const { return size_; }
  void put(char) { ++size_; }
  void copy(const char*, int n) { size_ += static_cast<std::size_t>(n); }
  void zeros(int n) { size_ += static_cast<std::size_t>(n); }
  void exponent(int e) {
    size_ += (e < 0 ? 1 : 0) + static_cast<std::size_t>(decimal_size(static_cast<std::uint64_t>(e < 0 ? -e : e)));
  }

 private:
  std::size_t size_ = 0;
};

template <class Out>
std::size_t laid_out(Out out, bool negative, const char* digits, int count, int point) noexcept {
  lay_out(out, negative, digits, count, point);
  return out.size();
}

// The shortest round-trip digits from to_chars. NaN and infinities go
// through the same parse and come out as they always have ("i.nf"); callers
// write null for them instead.
std::size_t write_via_to_chars(char* out, double value) noexcept {
  char text[40];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  const char* p = text;
  const char* end = result.ptr;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  char digits[kDigitsMax];
  int count = 0;
  for (; p != end && *p != 'e' && count < kDigitsMax; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  bool negative_exponent = false;
  if (p != end) ++p;  // 'e'
  if (p != end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;
  return laid_out(TextOut(out), negative, digits, count, exponent + 1);
}

// 5^k up to the largest k for which some m * 5^k stays below 10^15.
constexpr int kDyadicMaxShift = 21;
constexpr std::uint64_t kDecimalLimit = 1'000'000'000'000'000;  // 10^15: DBL_DIG digits
constexpr std::array<std::uint64_t, kDyadicMaxShift + 1> kPow5 = [] {
  std::array<std::uint64_t, kDyadicMaxShift + 1> t{};
  t[0] = 1;
  for (std::size_t k = 1; k < t.size(); ++k) t[k] = t[k - 1] * 5;
  return t;
}();
static_assert(kPow5[kDyadicMaxShift] < kDecimalLimit);
// The largest m with m * 5^k below 10^15, by k: a table, as a division costs
// more than the rest of a short value's text.
constexpr std::array<std::uint64_t, kDyadicMaxShift + 1> kMaxDyadicMantissa = [] {
  std::array<std::uint64_t, kDyadicMaxShift + 1> t{};
  for (std::size_t k = 0; k < t.size(); ++k) t[k] = (kDecimalLimit - 1) / kPow5[k];
  return t;
}();

// A value's shortest digits as an integer: its first `count` decimal digits
// (`digits` in all, the rest zeros), and the point. The same split at the
// point: whole + fraction / 10^places (a whole number has places 1 and
// fraction 0, as its text ends in ".0").
struct ShortDigits {
  std::uint64_t n = 0;
  int digits = 0;
  int count = 0;
  int point = 0;
  std::uint64_t whole = 0;
  std::uint64_t fraction = 0;
  int places = 1;
};

// Whether lay_out writes the value as whole '.' fraction, the fraction with
// its leading zeros: every whole number below 2^53 and fractions down to 1e-5.
bool plain_layout(const ShortDigits& s) noexcept { return s.point > -5; }

// The plain layout's length, and its text, straight from the two parts: no
// digit is written twice.
std::size_t plain_size(bool negative, const ShortDigits& s) noexcept {
  return (negative ? 1 : 0) + static_cast<std::size_t>(decimal_size(s.whole)) + 1 +
         static_cast<std::size_t>(s.places);
}
std::size_t write_plain(char* out, bool negative, const ShortDigits& s) noexcept {
  char* p = out;
  if (negative) *p++ = '-';
  const int whole_size = decimal_size(s.whole);
  write_decimal(p, s.whole, whole_size);
  p += whole_size;
  *p++ = '.';
  const int fraction_size = decimal_size(s.fraction);
  for (int i = fraction_size; i < s.places; ++i) *p++ = '0';
  write_decimal(p, s.fraction, fraction_size);
  p += fraction_size;
  return static_cast<std::size_t>(p - out);
}

// The digits of `value` without to_chars when they are plain to find:
//   - zero;
//   - a whole number below 2^53: its decimal digits are the only shortest
//     ones, since a shorter decimal is another integer or has a fraction;
//   - m / 2^k (m odd, 1 <= k <= 21) whose exact expansion m * 5^k / 10^k has
//     at most 15 digits: every decimal of at most 15 digits maps to its own
//     double, so no other short decimal reads back as this one.
// False when to_chars must decide.
bool short_dyadic(double value, ShortDigits& out) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0 && fraction == 0) {
    out = ShortDigits{};
    out.digits = out.count = out.point = 1;
    return true;
  }
  if (biased == 0 || biased == 0x7FF) return false;  // subnormal, infinite or NaN
  std::uint64_t mantissa = fraction | (std::uint64_t{1} << 52);
  const int zero_bits = std::countr_zero(mantissa);
  mantissa >>= zero_bits;
  const int exponent = biased - 1075 + zero_bits;  // value = mantissa * 2^exponent
  if (exponent >= 0) {
    if (std::bit_width(mantissa) + exponent > 53) return false;
    // Always laid out plain (at most 16 digits): the digits' count, which
    // only the other layouts read, is left untrimmed.
    out.n = mantissa << exponent;
    out.digits = decimal_size(out.n);
    out.point = out.digits;
    out.count = out.digits;
    out.whole = out.n;
    out.fraction = 0;
    out.places = 1;
    return true;
  }
  const int shift = -exponent;
  if (shift > kDyadicMaxShift) return false;
  if (mantissa > kMaxDyadicMantissa[static_cast<std::size_t>(shift)]) return false;
  const std::uint64_t pow5 = kPow5[static_cast<std::size_t>(shift)];
  // Odd times a power of five: the last digit is 5, nothing to trim.
  out.n = mantissa * pow5;
  out.digits = decimal_size(out.n);
  out.count = out.digits;
  out.point = out.digits - shift;
  // m / 2^k: the whole part by a shift, the fraction's k digits as (m mod 2^k) * 5^k.
  out.whole = mantissa >> shift;
  out.fraction = (mantissa & ((std::uint64_t{1} << shift) - 1)) * pow5;
  out.places = shift;
  return true;
}

}  // namespace

std::size_t write_double(char* out, double value) noexcept {
  ShortDigits shortest;
  if (!short_dyadic(value, shortest)) return write_via_to_chars(out, value);
  if (plain_layout(shortest)) return write_plain(out, std::signbit(value), shortest);
  char digits[kDigitsMax];
  write_decimal(digits, shortest.n, shortest.digits);
  return laid_out(TextOut(out), std::signbit(value), digits, shortest.count, shortest.point);
}

std::size_t double_text_size(double value) noexcept {
  ShortDigits shortest;
  if (!short_dyadic(value, shortest)) {
    char text[kDoubleTextMax];
    return write_via_to_chars(text, value);
  }
  if (plain_layout(shortest)) return plain_size(std::signbit(value), shortest);
  static constexpr char kUnread[kDigitsMax] = {};  // the counter reads no digit
  return laid_out(SizeOut(), std::signbit(value), kUnread, shortest.count, shortest.point);
}

namespace detail {

std::size_t write_double_via_to_chars(char* out, double value) noexcept {
  return write_via_to_chars(out, value);
}

}  // namespace detail

void append_double(std::string& out, double value) {
  char text[kDoubleTextMax];
  out.append(text, write_double(text, value));
}

std::string format_double(double value) {
  char text[kDoubleTextMax];
  return std::string(text, write_double(text, value));
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    const std::uint8_t cls = kByteClass[c];
    if (cls == kCopy) {
      ++p;
      continue;
    }
    if (cls == kNonAscii) {
      const std::size_t n = zu::utf8_valid_length(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
      out.append(run, p);
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      run = ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++p;
  }
  out.append(run, p);
  out += '"';
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buffer[20];
  const int size = decimal_size(v);
  write_decimal(buffer, v, size);
  out_.append(buffer, static_cast<std::size_t>(size));
}

void Writer::i64(std::int64_t v) {
  if (v >= 0) return u64(static_cast<std::uint64_t>(v));
  before_value();
  out_ += '-';
  // The magnitude in unsigned arithmetic: -INT64_MIN is no int64_t.
  const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(v);
  char buffer[20];
  const int size = decimal_size(magnitude);
  write_decimal(buffer, magnitude, size);
  out_.append(buffer, static_cast<std::size_t>(size));
}

void Writer::f64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  before_value();
  append_double(out_, v);
}

void Writer::value(const Value& root) {
  struct Frame {
    const Array* array;
    const Object* object;
    std::size_t index;
    Object::const_iterator it;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  while (v != nullptr) {
    switch (v->kind()) {
      case Value::Kind::Null:
        null();
        break;
      case Value::Kind::Bool:
        boolean(*v->if_bool());
        break;
      case Value::Kind::Unsigned:
        u64(*v->if_unsigned());
        break;
      case Value::Kind::Signed:
        i64(*v->if_signed());
        break;
      case Value::Kind::Float:
        f64(*v->if_float());
        break;
      case Value::Kind::String:
        string(*v->if_string());
        break;
      case Value::Kind::Array:
        begin_array();
        stack.push_back({v->if_array(), nullptr, 0, {}});
        break;
      case Value::Kind::Object:
        begin_object();
        stack.push_back({nullptr, v->if_object(), 0, v->if_object()->begin()});
        break;
    }
    v = nullptr;
    while (v == nullptr && !stack.empty()) {
      Frame& frame = stack.back();
      if (frame.array != nullptr) {
        if (frame.index < frame.array->size()) {
          v = &(*frame.array)[frame.index++];
        } else {
          end_array();
          stack.pop_back();
        }
      } else if (frame.it != frame.object->end()) {
        key(frame.it->first);
        v = &frame.it->second;
        ++frame.it;
      } else {
        end_object();
        stack.pop_back();
      }
    }
  }
}

void ValueBuilder::f64(double v) {
  if (std::isfinite(v)) {
    place(Value(v));
  } else {
    place(Value());
  }
}

Value* ValueBuilder::place(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value& top = *stack_.back();
  if (auto* array = top.if_array()) {
    array->push_back(std::move(v));
    return &array->back();
  }
  auto [it, inserted] = top.if_object()->insert_or_assign(key_, std::move(v));
  return &it->second;
}

}  // namespace zu_json
