/*
 * Reads JSON straight from a character range, checking the grammar as it goes, either into a Value
 * tree or through typed calls the caller makes in document order. One cursor, pos_, moves forward
 * through the text; most reads first call peek_ws to reach the next significant byte, then consume
 * from there. Containers are walked as begin, then next_element or next_key until more is false,
 * then end, with a depth budget taken on entry and given back at the end. A false return means an
 * error has been recorded, and only the first one is kept.
 */
#include "zu_json/text_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include "zu/utf8.hpp"

namespace zu_json {
namespace {

// How a byte inside a string is handled.
enum : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kNonAscii };

// Built at compile time so that the string scanner decides on a byte with one lookup. Entries not
// set here stay zero, which is kPlain; that includes 0x7F.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNonAscii;
  return t;
}();

// Takes an int so that the -1 peek_ws gives at the end of input can be passed in and is simply not
// a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is not a hex digit, so callers must test the sign before shifting the
// result in.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a literal that does not fit a double is too large (rather than too
// small): the decimal exponent of its first non-zero digit is not negative.
bool literal_overflows(const char* p, const char* end) {
  if (p != end && *p == '-') ++p;
  // Digits are indexed from the left across the decimal point. For 123.4e400 there are 3 integer
  // digits and the first non-zero index is 0, so 3 - 1 - 0 + 400 = 402 and the literal is too
  // large. For 0.001e-400 the index is 3, so 1 - 1 - 3 - 400 = -403 and it is too small.
  long long int_digits = 0;
  long long index = 0;
  long long first_nonzero = -1;
  bool fraction = false;
  for (; p != end && (is_digit(*p) || *p == '.'); ++p) {
    if (*p == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) ++int_digits;
    if (first_nonzero < 0 && *p != '0') first_nonzero = index;
    ++index;
  }
  long long exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // The cap keeps a very long run of exponent digits from overflowing the multiplication;
    // further digits are still consumed.
    for (; p != end && is_digit(*p); ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  // With only zero digits the value is zero whatever the exponent says, as in 0e999.
  if (first_nonzero < 0) return false;
  return int_digits - 1 - first_nonzero + exponent >= 0;
}

}  // namespace

bool TextReader::fail_at(const char* at, std::string_view message) {
  if (failed_) return false;
  failed_ = true;
  const auto index = static_cast<std::size_t>(at - begin_);
  const std::string_view before(begin_, index);
  const auto newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  error_.line = 1 + static_cast<std::uint64_t>(std::count(begin_, begin_ + line_start, '\n'));
  error_.column = index - line_start;
  error_.message.assign(message);
  return false;
}

bool TextReader::fail(std::string message) { return fail_here(message); }

// The budget fails on reaching zero, so a remaining_depth_ of 3 admits two nested containers and
// refuses the third. Each successful call must be matched by one leave, which the end methods
// make.
bool TextReader::enter() {
  if (--remaining_depth_ == 0) return fail_peek(msg::kRecursionLimit);
  return true;
}

// Judges by the first byte alone and does not consume it. A misspelt literal such as nul still
// counts as Null here and fails only when it is read.
Next TextReader::peek() {
  switch (peek_ws()) {
    case 'n':
      return Next::Null;
    case 't':
    case 'f':
      return Next::Bool;
    case '"':
      return Next::String;
    case '[':
      return Next::Array;
    case '{':
      return Next::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Next::Number;
    default:
      return Next::Other;
  }
}

// The caller has already consumed the first letter. Nothing after the word is examined, so in
// nullx the x is left for whichever call comes next to reject.
bool TextReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == end_) return fail_here(msg::kEofValue);
    if (*pos_++ != expected) return fail_here(msg::kExpectedIdent);
  }
  return true;
}

// Called when the next value is not of the wanted type; it returns false on every path. Scalars
// are parsed in full so that the message can describe them, and a malformed one reports its syntax
// error instead of a type mismatch. Arrays and objects are named without being entered.
bool TextReader::fail_type(std::string_view expected) {
  const int c = peek_ws();
  Found found;
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = Found::null();
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = Found::of_bool(true);
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = Found::of_bool(false);
      break;
    case '"': {
      ++pos_;
      std::string_view text;
      if (!parse_string(text, scratch_)) return false;
      // The text goes into the message only under Quoting::Input; otherwise the message is told
      // just that a string was found.
      const Found found_text = quoting_ == Quoting::Input ? Found::of_string(text) : Found::of_unquoted_string();
      return fail_here(msg::invalid_type(found_text, expected));
    }
    case '[':
      found = Found::sequence();
      break;
    case '{':
      found = Found::map();
      break;
    case -1:
      return fail_peek(msg::kEofValue);
    default: {
      // A byte that cannot start a value is a syntax error, whatever type was expected.
      if (c != '-' && !is_digit(c)) return fail_peek(msg::kExpectedValue);
      Number n;
      if (!parse_number(n)) return false;
      found = n.kind == Number::Kind::Unsigned ? Found::of_unsigned(n.u)
              : n.kind == Number::Kind::Signed ? Found::of_signed(n.i)
                                               : Found::of_float(n.f);
      break;
    }
  }
  return fail_here(msg::invalid_type(found, expected));
}

// Needs pos_ on a minus sign or a digit, which callers check first. Integers are kept exact where
// 64 bits allow and all other numbers become doubles. With convert false, a literal with a
// fraction, an exponent or too many digits is checked for grammar only: out is left alone and
// 1e999 passes.
bool TextReader::parse_number(Number& out, bool convert) {
  const char* start = pos_;
  const bool negative = *pos_ == '-';
  if (negative) {
    ++pos_;
    if (pos_ == end_) return fail_here(msg::kEofValue);
  }
  std::uint64_t n = 0;
  bool overflow = false;
  if (*pos_ == '0') {
    ++pos_;
    // A zero must stand alone before the point or exponent, so 01 is refused.
    if (pos_ != end_ && is_digit(*pos_)) return fail_peek(msg::kInvalidNumber);
  } else if (is_digit(*pos_)) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; pos_ != end_ && is_digit(*pos_); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(*pos_ - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. The maximum ends
      // in 5: with n at 1844674407370955161, a digit of 5 gives a limit equal to n and fits, while
      // a digit of 6 lowers the limit by one and overflows. The loop then keeps consuming, so that
      // the whole literal is there for parse_float.
      if (!overflow && n > (kMax - digit) / 10) overflow = true;
      if (!overflow) n = n * 10 + digit;
    }
  } else {
    ++pos_;
    return fail_here(msg::kInvalidNumber);
  }

  // An integer beyond 64 bits is not an error; it is read again from start as a double.
  bool is_float = overflow;
  if (pos_ != end_ && *pos_ == '.') {
    is_float = true;
    ++pos_;
    if (pos_ == end_) return fail_peek(msg::kEofValue);
    if (!is_digit(*pos_)) return fail_peek(msg::kInvalidNumber);
    while (pos_ != end_ && is_digit(*pos_)) ++pos_;
  }
  if (pos_ != end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
    if (pos_ == end_) return fail_here(msg::kEofValue);
    if (!is_digit(*pos_)) {
      ++pos_;
      return fail_here(msg::kInvalidNumber);
    }
    while (pos_ != end_ && is_digit(*pos_)) ++pos_;
  }
  if (is_float) return !convert || parse_float(start, out);

  if (!negative) {
    out.kind = Number::Kind::Unsigned;
    out.u = n;
  } else if (n == 0) {
    out.kind = Number::Kind::Float;  // "-0" has no integer form
    out.f = -0.0;
  } else if (n <= (std::uint64_t{1} << 63)) {
    out.kind = Number::Kind::Signed;
    // Negating in unsigned arithmetic also covers a magnitude of 2^63, whose positive form does
    // not fit a signed 64-bit integer.
    out.i = static_cast<std::int64_t>(0 - n);
  } else {
    out.kind = Number::Kind::Float;
    // Magnitudes from 2^63 + 1 up to the unsigned maximum have no signed form, so they are rounded
    // to a double.
    out.f = -static_cast<double>(n);
  }
  return true;
}

// The range from start to pos_ has already passed the grammar checks in parse_number, so
// from_chars is expected to consume exactly that much.
bool TextReader::parse_float(const char* start, Number& out) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(start, pos_, value);
  // This one code covers both directions and leaves value unset. By literal_overflows, 1e400 is an
  // error, while 1e-400 is accepted as zero with the sign of the literal.
  if (ec == std::errc::result_out_of_range) {
    if (literal_overflows(start, pos_)) return fail_here(msg::kNumberOutOfRange);
    value = *start == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != pos_) {
    return fail_here(msg::kInvalidNumber);
  }
  out.kind = Number::Kind::Float;
  out.f = value;
  return true;
}

// With fewer than four bytes left the error is an unfinished string, even if one of those bytes is
// not a hex digit. Otherwise each byte is consumed before it is tested, so pos_ ends just past a
// bad digit.
bool TextReader::parse_hex4(std::uint32_t& out) {
  if (end_ - pos_ < 4) {
    pos_ = end_;
    return fail_here(msg::kEofString);
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(*pos_++);
    if (v < 0) return fail_here(msg::kInvalidEscape);
    out = out << 4 | static_cast<std::uint32_t>(v);
  }
  return true;
}

bool TextReader::parse_escape(std::string& scratch, bool decode) {
  if (pos_ == end_) return fail_here(msg::kEofString);
  switch (*pos_++) {
    case '"':
      scratch += '"';
      return true;
    case '\\':
      scratch += '\\';
      return true;
    case '/':
      scratch += '/';
      return true;
    case 'b':
      scratch += '\b';
      return true;
    case 'f':
      scratch += '\f';
      return true;
    case 'n':
      scratch += '\n';
      return true;
    case 'r':
      scratch += '\r';
      return true;
    case 't':
      scratch += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail_here(msg::kInvalidEscape);
  }
  std::uint32_t cp = 0;
  if (!parse_hex4(cp)) return false;
  // When skipping, four hex digits are enough: surrogates are not paired, so a lone one passes
  // here that a decoding read would refuse.
  if (!decode) return true;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(msg::kLoneSurrogate);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (pos_ == end_) return fail_here(msg::kEofString);
      if (*pos_++ != expected) return fail_here(msg::kEndOfHexEscape);
    }
    std::uint32_t low = 0;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_here(msg::kLoneSurrogate);
    // Each half carries ten bits. For D83D and DE00 the parts are 0x3D shifted to 0xF400 and
    // 0x200, and adding 0x10000 gives 0x1F600. The largest pair gives 0x10FFFF, the top of the
    // Unicode range.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  zu::append_utf8(scratch, static_cast<char32_t>(cp));
  return true;
}

// Starts after the opening quote and ends after the closing one. Text without escapes is returned
// as a view of the input, with no copy. Once an escape appears the view is of scratch instead, and
// holds only until that buffer is used again, so callers must copy what they keep.
bool TextReader::parse_string(std::string_view& out, std::string& scratch, bool decode) {
  const char* start = pos_;
  bool escaped = false;
  for (;;) {
    while (pos_ != end_ && kStringClass[static_cast<unsigned char>(*pos_)] == kPlain) ++pos_;
    if (pos_ == end_) return fail_here(msg::kEofString);
    switch (kStringClass[static_cast<unsigned char>(*pos_)]) {
      case kQuote:
        if (escaped) {
          scratch.append(start, pos_);
          out = scratch;
        } else {
          out = std::string_view(start, static_cast<std::size_t>(pos_ - start));
        }
        ++pos_;
        return true;
      case kBackslash:
        // Cleared at the first escape only; a later one must keep what has been collected so far.
        if (!escaped) {
          scratch.clear();
          escaped = true;
        }
        // Copies the plain run since the last escape in one go. For ab\ncd this adds ab,
        // parse_escape adds the newline, and cd is added at the closing quote.
        scratch.append(start, pos_);
        ++pos_;
        if (!parse_escape(scratch, decode)) return false;
        start = pos_;
        break;
      case kControl:
        ++pos_;
        return fail_here(msg::kControlCharacter);
      default: {
        // Multi-byte characters are checked but left in the current run, so they are copied or
        // viewed together with the plain bytes around them.
        const std::size_t n = zu::utf8_valid_length(pos_, end_);
        if (n == 0) return fail_at(pos_ + 1, msg::kInvalidCodePoint);
        pos_ += n;
        break;
      }
    }
  }
}

// The return value tells only whether reading worked; was_null carries the answer. A value that is
// not null stays unread for the next call.
bool TextReader::read_null_if_null(bool& was_null) {
  was_null = peek_ws() == 'n';
  if (!was_null) return true;
  ++pos_;
  return parse_ident("ull");
}

bool TextReader::read_unit() {
  if (peek_ws() != 'n') return fail_type("unit");
  ++pos_;
  return parse_ident("ull");
}

// The result is stored before the rest of the word is checked, so out means something only when
// the call returns true.
bool TextReader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c == 't') {
    ++pos_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return fail_type("a boolean");
}

// Distinguishes a number out of range from one of the wrong kind. With max at 255, 300 and -1 are
// invalid values, while 3.0 is an invalid type even though it is whole. An integer too long for 64
// bits arrives as a double and is also an invalid type.
bool TextReader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  const int c = peek_ws();
  if (c != '-' && !is_digit(c)) return fail_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > max) return fail_here(msg::invalid_value(Found::of_unsigned(n.u), expected));
      out = n.u;
      return true;
    case Number::Kind::Signed:
      return fail_here(msg::invalid_value(Found::of_signed(n.i), expected));
    case Number::Kind::Float:
      break;
  }
  return fail_here(msg::invalid_type(Found::of_float(n.f), expected));
}

// Compares max as unsigned, so it must not be negative.
bool TextReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                             std::int64_t& out) {
  const int c = peek_ws();
  if (c != '-' && !is_digit(c)) return fail_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > static_cast<std::uint64_t>(max)) {
        return fail_here(msg::invalid_value(Found::of_unsigned(n.u), expected));
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::Signed:
      // parse_number gives the Signed kind to negative numbers only, so the upper limit needs no
      // test here.
      if (n.i < min) return fail_here(msg::invalid_value(Found::of_signed(n.i), expected));
      out = n.i;
      return true;
    case Number::Kind::Float:
      break;
  }
  return fail_here(msg::invalid_type(Found::of_float(n.f), expected));
}

// Accepts integers too; those beyond 2^53 may be rounded to the nearest double.
bool TextReader::read_double(double& out) {
  const int c = peek_ws();
  if (c != '-' && !is_digit(c)) return fail_type("f64");
  Number n;
  if (!parse_number(n)) return false;
  out = n.kind == Number::Kind::Unsigned ? static_cast<double>(n.u)
        : n.kind == Number::Kind::Signed ? static_cast<double>(n.i)
                                         : n.f;
  return true;
}

// The view may lie in scratch_, which the next string value with an escape overwrites. Use
// read_string for text that must last.
bool TextReader::read_string_view(std::string_view& out, std::string_view expected) {
  if (peek_ws() != '"') return fail_type(expected);
  ++pos_;
  return parse_string(out, scratch_);
}

bool TextReader::read_string(std::string& out) {
  std::string_view view;
  if (!read_string_view(view)) return false;
  out.assign(view);
  return true;
}

bool TextReader::read_value(Value& out) { return read_value_at(out); }

// Calls itself for each nested value, with enter bounding how deep that goes. On failure out may
// hold a partly filled value.
bool TextReader::read_value_at(Value& out) {
  const int c = peek_ws();
  switch (c) {
    case 'n':
      ++pos_;
      out = Value();
      return parse_ident("ull");
    case 't':
      ++pos_;
      out = Value(true);
      return parse_ident("rue");
    case 'f':
      ++pos_;
      out = Value(false);
      return parse_ident("alse");
    case '"': {
      ++pos_;
      std::string_view text;
      if (!parse_string(text, scratch_)) return false;
      out = Value(text);
      return true;
    }
    // Containers are filled in place: a member or element is read straight
    // into its slot, never built aside and moved.
    case '[': {
      if (!enter()) return false;
      ++pos_;
      out = Value(Array{});
      Array& elements = *out.if_array();
      for (std::size_t i = 0;; ++i) {
        bool more = false;
        if (!next_element(i, more)) return false;
        if (!more) break;
        // The new slot's reference stays good during the nested read, because that read adds to
        // containers inside the slot and not to elements.
        if (!read_value_at(elements.emplace_back())) return false;
      }
      return end_array(elements.size());
    }
    case '{': {
      if (!enter()) return false;
      ++pos_;
      out = Value(Object{});
      Object& members = *out.if_object();
      for (std::size_t i = 0;; ++i) {
        bool more = false;
        std::string_view key;
        if (!next_key(i, more, key)) return false;
        if (!more) break;
        // Keys mostly come in order: the hint makes each insertion constant
        // time then. A repeated key reads over the earlier value: the later wins.
        const auto slot = members.try_emplace(members.end(), std::string(key));
        // The map already owns a copy of the key, so nested objects are free to overwrite
        // key_scratch_.
        if (!colon() || !read_value_at(slot->second)) return false;
      }
      return end_object();
    }
    case -1:
      return fail_peek(msg::kEofValue);
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek(msg::kExpectedValue);
      Number n;
      if (!parse_number(n)) return false;
      out = n.kind == Number::Kind::Unsigned ? Value(n.u)
            : n.kind == Number::Kind::Signed ? Value(n.i)
                                             : Value(n.f);
      return true;
    }
  }
}

// Borrows key_scratch_ so that a view of a string value in scratch_ survives the skip. A key
// returned earlier may be overwritten.
bool TextReader::skip_string() {
  std::string_view ignored;
  return parse_string(ignored, key_scratch_, false);
}

// The outer loop reads the start of one value and the inner loop handles what follows a finished
// one. In [1,{"a":2}] the bracket is pushed, 1 finishes, the comma leads back out, the brace is
// pushed after its key and colon, 2 finishes, and the two closers empty the stack. The depth
// budget is not used.
bool TextReader::skip_value() {
  // One byte per open container, so nesting costs no stack.
  skip_stack_.clear();
  for (;;) {
    const int c = peek_ws();
    switch (c) {
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!skip_string()) return false;
        break;
      case '[': {
        ++pos_;
        const int d = peek_ws();
        // An empty container is complete at once and is never pushed, so the inner loop only sees
        // containers that have had a value.
        if (d == ']') {
          ++pos_;
          break;
        }
        if (d == -1) return fail_peek(msg::kEofList);
        skip_stack_ += '[';
        continue;
      }
      case '{': {
        ++pos_;
        const int d = peek_ws();
        if (d == '}') {
          ++pos_;
          break;
        }
        if (d == -1) return fail_peek(msg::kEofObject);
        if (d != '"') return fail_peek(msg::kKeyMustBeString);
        ++pos_;
        // The first key and its colon are consumed here, leaving the outer loop at the member's
        // value, just as for an array element.
        if (!skip_string() || !colon()) return false;
        skip_stack_ += '{';
        continue;
      }
      case -1:
        return fail_peek(msg::kEofValue);
      default: {
        if (c != '-' && !is_digit(c)) return fail_peek(msg::kExpectedValue);
        Number n;
        if (!parse_number(n, false)) return false;
        break;
      }
    }
    // A value is complete: close what ends here, or go on to the next one.
    for (;;) {
      // Tested before looking further, so text after the skipped value is left for the caller.
      if (skip_stack_.empty()) return true;
      const int d = peek_ws();
      if (skip_stack_.back() == '[') {
        if (d == ',') {
          ++pos_;
          // Caught here because the outer loop would report the bracket as a missing value.
          if (peek_ws() == ']') return fail_peek(msg::kTrailingComma);
          break;
        }
        if (d == ']') {
          ++pos_;
          skip_stack_.pop_back();
          // The container just closed is itself a finished value in its parent, so the closing
          // test runs again one level up.
          continue;
        }
        if (d == -1) return fail_peek(msg::kEofList);
        return fail_peek(msg::kExpectedListCommaOrEnd);
      }
      if (d == ',') {
        ++pos_;
        const int e = peek_ws();
        if (e == '"') {
          ++pos_;
          if (!skip_string() || !colon()) return false;
          break;
        }
        if (e == '}') return fail_peek(msg::kTrailingComma);
        if (e == -1) return fail_peek(msg::kEofValue);
        return fail_peek(msg::kKeyMustBeString);
      }
      if (d == '}') {
        ++pos_;
        skip_stack_.pop_back();
        continue;
      }
      if (d == -1) return fail_peek(msg::kEofObject);
      return fail_peek(msg::kExpectedObjectCommaOrEnd);
    }
  }
}

bool TextReader::begin_array(std::string_view expected) {
  if (peek_ws() != '[') return fail_type(expected);
  if (!enter()) return false;
  ++pos_;
  return true;
}

// The caller counts index up from 0, since only later elements need a comma before them. The
// closing bracket is left in place for end_array.
bool TextReader::next_element(std::size_t index, bool& more) {
  const int c = peek_ws();
  if (c == -1) return fail_peek(msg::kEofList);
  if (c == ']') {
    more = false;
    return true;
  }
  more = true;
  if (index == 0) return true;
  if (c != ',') return fail_peek(msg::kExpectedListCommaOrEnd);
  ++pos_;
  const int d = peek_ws();
  if (d == ']') return fail_peek(msg::kTrailingComma);
  if (d == -1) return fail_peek(msg::kEofValue);
  return true;
}

// May be called before the array is used up, in which case the elements left over are reported as
// trailing characters. The depth is given back first, so this happens on failure too.
bool TextReader::end_array(std::size_t /*consumed*/) {
  leave();
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') return fail_peek(msg::kTrailingComma);
    return fail_peek(msg::kTrailingCharacters);
  }
  if (c == -1) return fail_peek(msg::kEofList);
  return fail_peek(msg::kTrailingCharacters);
}

bool TextReader::begin_object(std::string_view expected) {
  if (peek_ws() != '{') return fail_type(expected);
  if (!enter()) return false;
  ++pos_;
  return true;
}

// The key is held apart from scratch_, so a string value can be read while the key is still in
// use. It lasts until the next key is read or a string is skipped. The caller must call colon
// before reading the value.
bool TextReader::next_key(std::size_t index, bool& more, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == -1) return fail_peek(msg::kEofObject);
  if (index > 0) {
    if (c != ',') return fail_peek(msg::kExpectedObjectCommaOrEnd);
    ++pos_;
    c = peek_ws();
  }
  if (c == '"') {
    ++pos_;
    more = true;
    return parse_string(key, key_scratch_);
  }
  // An empty object has already returned above, so a brace at this point can only follow a comma.
  if (c == '}') return fail_peek(msg::kTrailingComma);
  if (c == -1) return fail_peek(msg::kEofValue);
  return fail_peek(msg::kKeyMustBeString);
}

bool TextReader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == -1) return fail_peek(msg::kEofObject);
  return fail_peek(msg::kExpectedColon);
}

// Expects the brace that next_key left unread; a comma here is reported as trailing whatever
// follows it.
bool TextReader::end_object() {
  leave();
  const int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == ',') return fail_peek(msg::kTrailingComma);
  if (c == -1) return fail_peek(msg::kEofObject);
  return fail_peek(msg::kTrailingCharacters);
}

// A bare string names a variant without data. An object gives the variant as its first key; the
// caller then reads the colon and the payload and calls end_enum. Only that second form enters a
// level, so end_enum must not follow NameOnly.
bool TextReader::begin_enum(EnumHead& head, std::string_view& name) {
  const int c = peek_ws();
  if (c == '"') {
    ++pos_;
    head = EnumHead::NameOnly;
    return parse_string(name, key_scratch_);
  }
  if (c == '{') {
    if (!enter()) return false;
    ++pos_;
    if (peek_ws() != '"') return fail_type("variant identifier");
    ++pos_;
    head = EnumHead::WithData;
    return parse_string(name, key_scratch_);
  }
  if (c == -1) return fail_peek(msg::kEofValue);
  return fail_peek(msg::kExpectedValue);
}

// The brace must follow the payload directly, so a second member is an error.
bool TextReader::end_enum() {
  leave();
  const int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == -1) return fail_here(msg::kEofObject);
  return fail_here(msg::kExpectedValue);
}

// Call after the top-level value: only whitespace may remain.
bool TextReader::finish() {
  if (failed_) return false;
  if (peek_ws() != -1) return fail_peek(msg::kTrailingCharacters);
  return true;
}

}  // namespace zu_json
