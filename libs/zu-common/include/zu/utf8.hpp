#pragma once
// UTF-8 as the whole tree reads it. Well-formed means no overlong forms, no
// surrogates and nothing above U+10FFFF. Where bytes are not well-formed,
// each maximal subpart (the longest start of a sequence that could still
// have become valid, at least one byte) counts as one bad sequence: that is
// how far one U+FFFD reaches, and how long an error says the bad sequence is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zu {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// What the bytes at one position hold.
struct Utf8Step {
  enum class Kind {
    Valid,      // a well-formed sequence of `length` bytes
    Invalid,    // a bad sequence: its maximal subpart is `length` bytes
    Truncated,  // the `length` bytes up to the end start a sequence that more bytes could complete
  };
  Kind kind;
  std::size_t length;  // at least 1
};

// The step at p, for p < end. Inline: the JSON reader and writer call it
// for every byte at or above 0x80.
inline Utf8Step utf8_step(const char* p, const char* end) {
  const auto b0 = static_cast<unsigned char>(*p);
  if (b0 < 0x80) return {Utf8Step::Kind::Valid, 1};
  std::size_t length;
  unsigned char low = 0x80;   // the second byte's range, which rules out
  unsigned char high = 0xBF;  // overlong forms, surrogates and > U+10FFFF
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {Utf8Step::Kind::Invalid, 1};
  }
  const auto left = static_cast<std::size_t>(end - p);
  for (std::size_t k = 1; k < length; ++k) {
    if (k == left) return {Utf8Step::Kind::Truncated, k};
    const auto b = static_cast<unsigned char>(p[k]);
    const bool fits = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    if (!fits) return {Utf8Step::Kind::Invalid, k};
  }
  return {Utf8Step::Kind::Valid, length};
}

inline Utf8Step utf8_step(std::string_view bytes, std::size_t i) {
  return utf8_step(bytes.data() + i, bytes.data() + bytes.size());
}

// The length of the well-formed sequence at p (p < end), or 0.
inline std::size_t utf8_valid_length(const char* p, const char* end) {
  const Utf8Step step = utf8_step(p, end);
  return step.kind == Utf8Step::Kind::Valid ? step.length : 0;
}

bool is_valid_utf8(std::string_view bytes);

// Where to cut `text` to at most `bound` bytes without ending inside a
// character: `bound` moved back to the start of the sequence it falls in
// (the whole length when the text is no longer). A character is at most
// four bytes: past three continuation bytes no character is being cut.
inline std::size_t utf8_cut(std::string_view text, std::size_t bound) {
  if (bound >= text.size()) return text.size();
  for (int back = 0; back < 3 && bound > 0 && (static_cast<unsigned char>(text[bound]) & 0xC0) == 0x80; ++back) {
    --bound;
  }
  return bound;
}

// Where validation stops: the well-formed bytes before the first bad
// sequence, and that sequence's length (none when the bytes end inside a
// sequence that could still have been completed).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> bad_length;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// `bytes` as text: each bad sequence (a cut-off one at the end too) becomes
// one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
void append_lossy_utf8(std::string& out, std::string_view bytes);

// `bytes` as text, one U+FFFD for every byte that starts no well-formed
// sequence (the JSON writer's and the printer report's older rule).
std::string lossy_utf8_per_byte(std::string_view bytes);

// Lossy decoding of bytes that arrive in chunks: a sequence split between
// two chunks is kept (at most three bytes) until the next one completes it.
class Utf8ChunkDecoder {
 public:
  // Appends the text of `chunk` to `out`.
  void feed(std::string_view chunk, std::string& out);
  // The end of the input: a sequence still waiting becomes one U+FFFD.
  void finish(std::string& out);
  bool waiting() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

// The code point at text[i] and the number of bytes it takes. Meant for
// well-formed text; on other bytes it still stops at the end of `text` and
// moves on by at least one byte, but the code point means nothing.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& out);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t c);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace zu
