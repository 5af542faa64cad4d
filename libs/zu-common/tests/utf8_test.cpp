#include "zu/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::string_view R = zu::kReplacementCharacter;

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

TEST(CommonUtf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},          // é
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x9F\x98\x80", true},  // emoji
      {"\xC0\xAF", false},         // overlong
      {"\xE0\x80\xAF", false},     // overlong
      {"\xED\xA0\x80", false},     // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},             // truncated
      {"\x80", false},             // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zu::is_valid_utf8(c.text), c.valid) << c.text;
}

// The maximal subpart rule, at the edges of every lead byte's range.
TEST(CommonUtf8, StepFollowsTheMaximalSubpartRule) {
  using K = zu::Utf8Step::Kind;
  struct Case {
    std::string bytes;
    K kind;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", K::Valid, 1},
      {"\xC2\x80", K::Valid, 2},
      {"\xDF\xBF", K::Valid, 2},
      {"\xE0\xA0\x80", K::Valid, 3},
      {"\xED\x9F\xBF", K::Valid, 3},
      {"\xEF\xBF\xBF", K::Valid, 3},
      {"\xF0\x90\x80\x80", K::Valid, 4},
      {"\xF4\x8F\xBF\xBF", K::Valid, 4},
      {"\x80", K::Invalid, 1},
      {"\xC0\x80", K::Invalid, 1},   // C0 and C1 only start overlong forms
      {"\xC1\xBF", K::Invalid, 1},
      {"\xF5\x80\x80\x80", K::Invalid, 1},
      {"\xFF", K::Invalid, 1},
      {"\xE0\x9F\x80", K::Invalid, 1},  // overlong: the second byte is out of range
      {"\xED\xA0\x80", K::Invalid, 1},  // surrogate
      {"\xF0\x8F\x80\x80", K::Invalid, 1},
      {"\xF4\x90\x80\x80", K::Invalid, 1},
      {"\xC3x", K::Invalid, 1},
      {"\xE2\x82x", K::Invalid, 2},
      {"\xF0\x9F\x98x", K::Invalid, 3},
      {"\xC3", K::Truncated, 1},
      {"\xE2\x82", K::Truncated, 2},
      {"\xF0\x9F\x98", K::Truncated, 3},
  };
  for (const auto& c : cases) {
    const zu::Utf8Step step = zu::utf8_step(c.bytes, 0);
    EXPECT_EQ(step.kind, c.kind) << testing::PrintToString(c.bytes);
    EXPECT_EQ(step.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(zu::utf8_valid_length(c.bytes.data(), c.bytes.data() + c.bytes.size()),
              c.kind == K::Valid ? c.length : 0u);
  }
}

TEST(CommonUtf8, FirstFaultSaysWhereAndHowLong) {
  EXPECT_FALSE(zu::first_utf8_fault("ab\xC3\xA9"));
  auto bad = zu::first_utf8_fault("ab\xE2\x82x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->valid_up_to, 2u);
  EXPECT_EQ(bad->bad_length, 2u);
  auto cut = zu::first_utf8_fault("\xC3\xA9\xF0\x9F");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->valid_up_to, 2u);
  EXPECT_FALSE(cut->bad_length);
}

// The cases of the lossy conversions this one replaced (the desktop host's
// child output, SSDP datagrams and the supervisor's child output).
TEST(CommonUtf8, LossyReplacesEachMaximalSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok", "ok"},
      {"abc", "abc"},
      {"ab\xC3\xA9", "ab\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", cat({"a", R, "b"})},
      {"\xE2\x82", std::string(R)},            // a truncated sequence is one subpart
      {"\xE2\x82" "x", cat({R, "x"})},
      {"\xC0\xAF", cat({R, R})},                // an overlong form is two
      {"\xED\xA0\x80", cat({R, R, R})},         // a surrogate is three
      {"\xF0\x9F\x98x\xF0\x9F", cat({R, "x", R})},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(zu::lossy_utf8(bytes), text) << testing::PrintToString(bytes);
    EXPECT_TRUE(zu::is_valid_utf8(zu::lossy_utf8(bytes)));
  }
}

TEST(CommonUtf8, LossyPerByteReplacesEveryByteThatStartsNoSequence) {
  EXPECT_EQ(zu::lossy_utf8_per_byte("a\xC3\xA9"), "a\xC3\xA9");
  EXPECT_EQ(zu::lossy_utf8_per_byte("\xE2\x82" "x"), cat({R, R, "x"}));
  EXPECT_EQ(zu::lossy_utf8_per_byte("\xED\xA0\x80"), cat({R, R, R}));
}

// Every way of cutting the input into two or three chunks gives the text the
// whole input gives at once.
TEST(CommonUtf8, ChunkDecoderMatchesTheWholeInputAtEveryCut) {
  const std::string inputs[] = {
      "plain ascii",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!",
      "a\xFF\xE2\x82x\xF0\x9F\x98",  // bad bytes and a sequence cut off by the end
      "\xED\xA0\x80\xC0\xAF\xF4\x90",
  };
  for (const std::string& input : inputs) {
    const std::string whole = zu::lossy_utf8(input);
    for (std::size_t a = 0; a <= input.size(); ++a) {
      for (std::size_t b = a; b <= input.size(); ++b) {
        zu::Utf8ChunkDecoder decoder;
        std::string out;
        decoder.feed(std::string_view(input).substr(0, a), out);
        decoder.feed(std::string_view(input).substr(a, b - a), out);
        decoder.feed(std::string_view(input).substr(b), out);
        decoder.finish(out);
        EXPECT_EQ(out, whole) << testing::PrintToString(input) << " cut at " << a << ", " << b;
        EXPECT_FALSE(decoder.waiting());
      }
    }
  }
}

TEST(CommonUtf8, ChunkDecoderHoldsASplitSequenceBack) {
  zu::Utf8ChunkDecoder decoder;
  std::string out;
  decoder.feed("x\xE2\x82", out);
  EXPECT_EQ(out, "x");
  EXPECT_TRUE(decoder.waiting());
  decoder.feed("\xAC", out);
  EXPECT_EQ(out, "x\xE2\x82\xAC");
  EXPECT_FALSE(decoder.waiting());
}

TEST(CommonUtf8, DecodeAtAndAppendRoundTrip) {
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    zu::append_utf8(text, c);
    EXPECT_TRUE(zu::is_valid_utf8(text));
    char32_t back = 0;
    EXPECT_EQ(zu::decode_utf8_at(text, 0, back), text.size());
    EXPECT_EQ(back, c);
  }
  // Cut short, it stops at the end.
  char32_t ignored = 0;
  EXPECT_EQ(zu::decode_utf8_at("\xF0\x9F", 0, ignored), 2u);
}

TEST(CommonUtf8, CutNeverEndsInsideACharacter) {
  const std::string text = "a\u00E9\u20AC\U0001F600";  // characters of 1, 2, 3 and 4 bytes
  struct Row {
    std::size_t bound;
    std::size_t cut;
  };
  for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{2, 1}, Row{3, 3}, Row{4, 3}, Row{5, 3}, Row{6, 6}, Row{7, 6},
                         Row{9, 6}, Row{10, 10}, Row{99, 10}}) {
    EXPECT_EQ(zu::utf8_cut(text, row.bound), row.cut) << row.bound;
  }
  EXPECT_EQ(zu::utf8_cut("", 5), 0u);
  // Bytes that are no text are cut near the bound all the same.
  EXPECT_EQ(zu::utf8_cut(std::string(10, '\x80'), 8), 5u);
}

TEST(CommonUtf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000}) {
    EXPECT_TRUE(zu::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Not White_Space although often treated so: zero width space, BOM, Mongolian vowel separator.
  for (char32_t c : {0x00, 0x1F, 0x41, 0x180E, 0x200B, 0xFEFF, 0x2060}) {
    EXPECT_FALSE(zu::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
