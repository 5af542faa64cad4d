/*
 * Decides in one left-to-right pass whether a log line has exactly the bytes the writer would
 * produce, and if so returns views into it instead of copies. scan_canonical drives a Scanner
 * through a fixed sequence of key literals and values, and the first mismatch ends the scan with
 * nullopt. Strings are checked through a byte class table, a skip loop that takes eight bytes at a
 * time and a strict UTF-8 test. The views point into the caller's line, so that text has to
 * outlive the row.
 */
#include "canonical_row.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace zu_gate::audit::detail {
namespace {

enum : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kNonAscii };

// Entries not assigned here keep the zero they start with, which is kPlain, so kPlain must stay 0.
// DEL (0x7F) is one of them: only bytes below 0x20 count as control characters.
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNonAscii;
  return t;
}();

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at p (first byte 0x80 or above),
// or 0: no overlong forms, surrogates or code points above U+10FFFF.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const std::size_t room = static_cast<std::size_t>(end - p);
  const unsigned b0 = p[0];
  // 0x80 to 0xBF can only continue a sequence, and 0xC0 or 0xC1 could only begin an overlong form
  // of an ASCII character.
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return room >= 2 && is_continuation(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (room < 3) return 0;
    // After E0 a second byte below A0 would be overlong, and after ED one above 9F would be a
    // surrogate: ED A0 80 would read as U+D800, so it gives 0.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && is_continuation(p[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (room < 4) return 0;
    // F0 with a second byte below 90 would fit in three bytes, and F4 90 80 80 would be U+110000,
    // one past the last code point.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

int lower_hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), begin_(p_) {}

  // Leaves the cursor where it was on a mismatch; boolean() relies on this to try "false" after
  // "true".
  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  // Decimal without sign or leading zeros, within 64 bits.
  bool number(std::uint64_t& out) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      out = 0;
      // A zero must stand alone: "0," is accepted, "02" is not.
      return p_ == end_ || *p_ < '0' || *p_ > '9';
    }
    std::uint64_t n = 0;
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161 a next digit 5
      // still fits, as (2^64 - 1 - 5) / 10 equals n, while a 6 lowers the bound by one and is
      // refused.
      if (n > (~std::uint64_t{0} - digit) / 10) return false;
      n = n * 10 + digit;
    }
    out = n;
    return true;
  }

  bool boolean() { return literal("true") || literal("false"); }

  // A string as the writer writes it; `raw` is its content between the
  // quotes, `plain` whether it holds no escape.
  bool text(std::string_view& raw, bool& plain) {
    if (p_ == end_ || *p_ != '"') return false;
    const unsigned char* start = ++p_;
    plain = true;
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      switch (kClass[*p_]) {
        case kQuote:
          // The view keeps escapes undecoded and is set only at the closing quote, so a failed
          // call leaves `raw` untouched.
          raw = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
          ++p_;
          return true;
        case kBackslash:
          plain = false;
          if (!escape()) return false;
          break;
        case kNonAscii: {
          const std::size_t n = utf8_length(p_, end_);
          if (n == 0) return false;
          p_ += n;
          break;
        }
        default:
          return false;  // a raw control character
      }
    }
  }

  bool text() {
    std::string_view raw;
    bool plain = false;
    return text(raw, plain);
  }

  bool at_end() const { return p_ == end_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  // Past the bytes that stand for themselves: eight at a time while no byte
  // of the eight is a quote, a backslash, a control character or non-ASCII.
  void skip_plain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    // Loading eight bytes needs eight left in the line; the byte loop at the end takes the shorter
    // tail.
    while (end_ - p_ >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p_, 8);
      // Each term raises a byte's top bit when the byte is below 0x20, a quote, a backslash or
      // non-ASCII. A borrow can also flag a byte wrongly, but only above one that is rightly
      // flagged, so zero still means that all eight are plain.
      const std::uint64_t special = ((w - kOnes * 0x20) & ~w & kHighs) | zero_bytes(w ^ (kOnes * '"')) |
                                    zero_bytes(w ^ (kOnes * '\\')) | (w & kHighs);
      if (special != 0) {
        // The lowest flagged byte is exact (little-endian loads).
        if constexpr (std::endian::native == std::endian::little) p_ += std::countr_zero(special) / 8;
        break;
      }
      p_ += 8;
    }
    while (p_ != end_ && kClass[*p_] == kPlain) ++p_;
  }

  // The escapes the writer makes: \" \\ \b \f \n \r \t, and \u00xx (lower
  // case) for the other characters below U+0020.
  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
    const int high = lower_hex(p_[4]);
    const int low = lower_hex(p_[5]);
    // Only U+0000 to U+001F are written this way, so the first of the two digits is 0 or 1.
    if (high < 0 || high > 1 || low < 0) return false;
    const int c = high * 16 + low;
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return false;
    p_ += 6;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  const unsigned char* begin_;
};

}  // namespace

std::optional<CanonicalRow> scan_canonical(std::string_view line) {
  Scanner s(line);
  CanonicalRow row;
  std::uint64_t number = 0;
  bool plain = false;
  // The && chain fixes the key order and stops at the first mismatch. at_ms and us share `number`
  // because only their form matters here; the other texts are checked and dropped. An empty prev
  // is accepted, an escape in it is not.
  const bool fields = s.literal(R"({"seq":)") && s.number(row.seq) &&   //
                      s.literal(R"(,"at_ms":)") && s.number(number) &&  //
                      s.literal(R"(,"node":)") && s.text() &&           //
                      s.literal(R"(,"kind":)") && s.text() &&           //
                      s.literal(R"(,"api":)") && s.text() &&            //
                      s.literal(R"(,"op":)") && s.text() &&             //
                      s.literal(R"(,"right":)") && s.text() &&          //
                      s.literal(R"(,"caller":)") && s.text() &&         //
                      s.literal(R"(,"grant":)") && s.text() &&          //
                      s.literal(R"(,"target":)") && s.text() &&         //
                      s.literal(R"(,"ok":)") && s.boolean() &&          //
                      s.literal(R"(,"detail":)") && s.text() &&         //
                      s.literal(R"(,"us":)") && s.number(number) &&     //
                      s.literal(R"(,"prev":)") && s.text(row.prev, plain) && plain;
  if (!fields) return std::nullopt;
  // Has to be taken before the hash key is consumed, since offset() is then just past the quote
  // that closes prev.
  row.body = line.substr(0, s.offset());
  if (!s.literal(R"(,"hash":)") || !s.text(row.hash, plain) || !plain || row.hash.empty() || !s.literal("}") ||
      !s.at_end()) {
    return std::nullopt;
  }
  return row;
}

}  // namespace zu_gate::audit::detail
