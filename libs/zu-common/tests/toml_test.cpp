#include "zu/toml.hpp"

#include <gtest/gtest.h>
#include "zu/tomlpp.hpp"

namespace {

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

const zu::TomlLimits kLimits{.max_bytes = 1u << 20, .max_key_parts = 32, .max_nesting = 32};

// "line:column message", or "message" without a place, or "<read>".
std::string outcome(std::string_view text, const zu::TomlLimits& limits = kLimits) {
  auto document = zu::parse_toml(text, limits);
  if (document) return "<read>";
  const zu::TomlError& e = document.error();
  if (!e.at) return e.message;
  return std::to_string(e.at->line) + ":" + std::to_string(e.at->column) + " " + e.message;
}

// Each of these overflowed the parser's stack (the first is 20 KB: a dotted
// key of ten thousand parts); each is refused before the parser sees it.
TEST(ZuToml, KeysOfTooManyPartsAndTooDeepBracketsAreRefused) {
  const std::string parts = "a dotted key has more than 32 parts";
  const std::string nest = "arrays, tables and inline tables nest deeper than 32 levels";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"x" + repeated(".a", 9'999) + " = 1\n", "1:64 " + parts},
      {"# fine\n[t" + repeated(".a", 35'000) + "]\n", "2:65 " + parts},
      {"[[t" + repeated(".a", 35'000) + "]]\n", "1:66 " + parts},
      {"y = { " + repeated("a.", 40) + "b = 1 }\n", "1:70 " + parts},
      {"x = " + repeated("[", 35'000) + "\n", "1:37 " + nest},
      {"x = " + repeated("{a = ", 35'000) + "\n", "1:165 " + nest},
      // A multi-line string may end in one or two quotes of its own before
      // its closing three: what follows on its line is still counted (the
      // last overflowed the stack as its document was freed).
      {"x = [\"\"\"q\"\"\"\", " + repeated("[", 35'000) + "\n", "1:47 " + nest},
      {"x = ['''q'''', " + repeated("[", 35'000) + "\n", "1:47 " + nest},
      {"x = [\"\"\"q\"\"\"\", {" + repeated("a.", 200'000) + "b = 1}]\n", "1:80 " + parts},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text.substr(0, 40);
}

// Up to the bounds, and dots and brackets inside strings and comments, read.
TEST(ZuToml, TextsWithinTheBoundsRead) {
  EXPECT_EQ(outcome("x" + repeated(".a", 31) + " = 1\nz = " + repeated("[", 32) + repeated("]", 32) + "\n"),
            "<read>");
  EXPECT_EQ(outcome("# " + repeated(".[{", 100) + "\n[t.\"" + repeated("a.", 200) + "\"]\nv = '" +
                    repeated(".[", 100) + "'\nw = \"\"\"x\n" + repeated(".{", 100) + "\"\"\"\nf = 1.5\n"),
            "<read>");
  auto document = zu::parse_toml("[a.b]\nc = \"d\"\n", kLimits);
  ASSERT_TRUE(document);
  EXPECT_EQ((**document)["a"]["b"]["c"].value_or(std::string()), "d");
  auto quoted = zu::parse_toml("v = [\"\"\"q\"\"\"\"\", '''r'''', [1]]\n", kLimits);
  ASSERT_TRUE(quoted) << quoted.error().message;
  EXPECT_EQ((**quoted)["v"][0].value_or(std::string()), "q\"\"");
  EXPECT_EQ((**quoted)["v"][1].value_or(std::string()), "r'");
}

// toml++ 3.3 asked whether a character beyond ASCII is whitespace through a
// table that reached __builtin_unreachable for most of them; it asks outside
// strings and comments, after a line-ending backslash in a multi-line
// string, and while reading past a bad value. zu/tomlpp.hpp mends that: such
// texts are read, or refused with the parser's own message and place.
TEST(ZuToml, CharactersBeyondAsciiWhereTheParserAsksAboutWhitespace) {
  const char* const refused[] = {
      "\xC3\xA9 = 1\n",
      "a = 1 \xC2\xA1\n",
      "x = 1\n\xEF\xB8\xBB\x04",
      "a = 0\"\xC3\x89\"\n",
      "a =2e='aanm\"\"EEe=-XXX\xC4\xBA" "EEE\"a =+2\"\ns",
      "a = \"\"\"\\\xC2\xA1\"\"\"\n",
  };
  for (const char* text : refused) {
    const std::string got = outcome(text);
    EXPECT_NE(got, "<read>") << text;
    EXPECT_NE(got.find(':'), std::string::npos) << text << ": " << got;
  }
  auto document = zu::parse_toml("\xEF\xBB\xBF" "a = \"\"\"x\\\n  \xC3\x89 y\"\"\" # \xEF\xB8\xBB\nb = '\xC2\xA1'\n"
                                 "[\"\xC3\xA9\".'\xC2\xA1']\nc = \"\xE2\x80\x80\"\n",
                                 kLimits);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ((**document)["a"].value_or(std::string()), "x\xC3\x89 y");
  EXPECT_EQ((**document)["b"].value_or(std::string()), "\xC2\xA1");
  EXPECT_EQ((**document)["\xC3\xA9"]["\xC2\xA1"]["c"].value_or(std::string()), "\xE2\x80\x80");
  // Whitespace beyond ASCII, the one kind the table was made to tell.
  EXPECT_EQ(outcome("a =\xE2\x80\x80" "1\n").substr(0, 2), "1:");
}

TEST(ZuToml, SizeBoundAndSyntaxErrors) {
  const zu::TomlLimits small{.max_bytes = 8};
  EXPECT_EQ(outcome("x = 12345", small), "the file is 9 bytes, over the 8-byte limit");
  EXPECT_EQ(outcome("x = 1234", small), "<read>");
  EXPECT_EQ(outcome("\n\nx = = 3\n").substr(0, 2), "3:");
  // The parser's own debug assertions once stopped test builds on texts like
  // these; they are syntax errors.
  for (const char* text : {"[= \"c.a]", "a=[}", "a = [1, = 2]", "[a.\"b\" c]"}) {
    const std::string got = outcome(text);
    EXPECT_NE(got, "<read>") << text;
    EXPECT_EQ(got.find(':'), 1u) << text << ": " << got;
  }
}

}  // namespace
