/*
 * Fixes the canonical text and hash that describe the shape of an API operation, so that a change
 * which would alter them is noticed. The text is built from the API name, the operation and the
 * type definitions reachable from it, with declared names replaced by placeholders; shape_hash
 * takes the same inputs and gives a number. Tests compare hashes of slightly edited definitions to
 * show which edits count and which do not. The tokenizer and the FNV-1a function are checked
 * separately at the end.
 */
#include "zu_wire/shape.hpp"

#include <gtest/gtest.h>

#include "zu_wire/find_records.hpp"

namespace zu_wire {
namespace {

// Checked while compiling, so a type that stops meeting the concept breaks the build before a test
// can run.
static_assert(Api<find::NetFind>);
static_assert(Op<find::Find>);

// Gives the type lists of different APIs one common type for the case table. The span owns nothing
// and relies on A::TYPES staying alive.
template <class A>
std::span<const std::string_view> types_of() {
  return std::span<const std::string_view>(A::TYPES);
}

TEST(WireShape, ReferenceTextsAndHashes) {
  struct Case {
    std::string_view api;
    std::span<const std::string_view> types;
    OpShape op;
    std::string_view text;
    std::uint64_t hash;
  };
  // Types are numbered as they are met: the request is #0, and the reply adds #1 and #2. The
  // definition of #1 then mentions another type, which becomes #3 and is written after #2, not in
  // the middle of #1.
  const Case cases[] = {
      {find::NetFind::NAME, types_of<find::NetFind>(), find::NetFind::OPS[0],
       "net.find|1 #0 -> Result < #1 , #2 >| struct _ { String , u16 }| struct _ { Vec < #3 > , bool , }| enum _ { v "
       ", v , v , v { String , Vec < String > , String } , v { u32 } , }| struct _ { String , String , String , u64 , "
       "u32 , }",
       0x88bd6a33343cb07cull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_text(c.api, c.types, c.op), c.text);
    EXPECT_EQ(shape_hash(c.api, c.types, c.op), c.hash) << c.text;
  }
}

TEST(WireShape, OpHashesAndSchemaConstants) {
  EXPECT_EQ(find::NetFind::SCHEMA, 0xe3ef4bbd3bf3ddd8ull);
  EXPECT_EQ(op_hashes<find::NetFind>(), (codec::OpTable{{{1, 0x88bd6a33343cb07cull}}}));
  EXPECT_EQ(op_deadline<find::Find>(std::chrono::seconds(3)), std::chrono::seconds(3));
}

// The default operation takes a request named A, so a definition under another name needs a
// matching op; otherwise it is not reached and does not enter the hash.
std::uint64_t hash_of(std::string_view def, OpShape op = OpShape{"X", "A", "()", 1, false},
                      std::string_view api = "t") {
  const std::string_view types[] = {def};
  return shape_hash(api, types, op);
}

TEST(WireShape, NamesDocsAndVisibilityDoNotCount) {
  const std::uint64_t base = hash_of("struct A { a: u8, b: String }");
  EXPECT_EQ(hash_of("pub struct A { pub x: u8, pub(crate) y: String }"), base);
  EXPECT_EQ(hash_of("#[doc = \" Docs [with] brackets.\"] struct A { #[doc = \"f\"] a: u8, b: String }"), base);
  // Renaming the record type itself: the op names it, so rename both.
  EXPECT_EQ(hash_of("struct B { a: u8, b: String }", OpShape{"X", "B", "()", 1, false}), base);
  EXPECT_EQ(hash_of("struct A { a: u8, b: String }", OpShape{"Renamed", "A", "()", 1, false}), base);

  // Variant names count as little as field names do; what remains is the order of the variants and
  // their payload types.
  const std::uint64_t e = hash_of("enum A { One, Two(u8), Three { f: u32 } }");
  EXPECT_EQ(hash_of("pub enum A { Uno, Dos(u8), Tres { g: u32 } }"), e);
}

TEST(WireShape, StructureCounts) {
  const std::uint64_t base = hash_of("struct A { a: u8, b: String }");
  // With the names gone, swapping the fields still changes the text from "u8 , String" to "String
  // , u8".
  EXPECT_NE(hash_of("struct A { b: String, a: u8 }"), base);
  EXPECT_NE(hash_of("struct A { a: u16, b: String }"), base);
  EXPECT_NE(hash_of("struct A { a: u8, b: String, }"), base);  // a trailing comma is a token
  EXPECT_NE(hash_of("struct A { a: u8, b: String }", OpShape{"X", "A", "()", 2, false}), base);
  EXPECT_NE(hash_of("struct A { a: u8, b: String }", OpShape{"X", "A", "()", 1, true}), base);
  EXPECT_NE(hash_of("struct A { a: u8, b: String }", OpShape{"X", "A", "()", 1, false}, "u"), base);
  EXPECT_NE(hash_of("enum A { One, Two }"), hash_of("enum A { One, Two, Three }"));
}

TEST(WireShape, CanonicalTextDetails) {
  const std::string_view types[] = {"struct A { a: u8 }"};
  // A type absent from TYPES is an ordinary token; an empty request adds nothing.
  EXPECT_EQ(canonical_text("t", types, OpShape{"X", "", "Missing", 4, false}), "t|4 -> Missing");
  // A is both the request and part of the reply, so it keeps number 0 and its definition is
  // written once. A streaming op is marked by "->stream".
  EXPECT_EQ(canonical_text("t", types, OpShape{"X", "A", "Vec<A>", 4, true}), "t|4 #0 ->stream Vec < #0 >| struct _ { u8 }");
  // A later definition of the same name wins.
  const std::string_view twice[] = {"struct A { a: u8 }", "struct A { a: u64 }"};
  EXPECT_EQ(canonical_text("t", twice, OpShape{"X", "A", "()", 1, false}), "t|1 #0 -> ( )| struct _ { u64 }");
}

TEST(WireShape, Tokens) {
  // Double colons, arrows and quoted strings are single tokens. An escaped quote does not end a
  // string, and a string left open runs to the end of the input.
  const auto toks = tokens("a::b->c  \"q \\\" x\"(\t1_x)\"open");
  const std::vector<std::string_view> want = {"a", "::", "b", "->", "c", "\"q \\\" x\"", "(", "1_x", ")", "\"open"};
  EXPECT_EQ(toks, want);
  // The arrow is recognised only when both characters are adjacent; here a colon parts them.
  EXPECT_EQ(tokens(":-:>"), (std::vector<std::string_view>{":", "-", ":", ">"}));
  EXPECT_TRUE(tokens(" \n\r\f\t").empty());
}

TEST(WireShape, Fnv1a64) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  // A single byte already tells FNV-1a, which mixes the byte in before multiplying, from FNV-1,
  // which does it afterwards.
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

}  // namespace
}  // namespace zu_wire
