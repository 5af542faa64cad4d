/*
 * Covers the connection handshake in both directions. A hello payload is the encoded Hello,
 * followed in later forms by a version with a deadline and then by an operation table; the split
 * functions must read every form covered here. The answer is a Refusal, where Ok carries the
 * session and may be followed by a table. Refusals are tagged by an index byte, so their order is
 * part of the wire format. The rest checks the printed forms and the escaping beneath them.
 */
#include "zu_wire/hello.hpp"

#include <gtest/gtest.h>

#include "hex_bytes.hpp"
#include "zu_wire/debug.hpp"

namespace zu_wire::codec {
namespace {

using namespace std::chrono_literals;
using zu_wire_test::hex;

Hello sample_hello() { return Hello{"a", 1, 2, {}, false}; }

TEST(WireHello, FormThreePayloadBytes) {
  // The hello is 01 61 01 02 00 00, with an empty proof and spawn false. Then come version 3, the
  // deadline 1500 as DC 0B (0x5C + 11 * 128) and a table count of 0.
  EXPECT_EQ(hello_payload(sample_hello(), 1500ms), hex("01 61 01 02 00 00 03 DC 0B 00"));
  EXPECT_EQ(hello_payload_ops(sample_hello(), 1500ms, OpTable{{{1, 7}}}), hex("01 61 01 02 00 00 03 DC 0B 01 01 07"));
}

TEST(WireHello, DeadlineMillisecondsSaturate) {
  EXPECT_EQ(deadline_ms(1500ms), 1500u);
  EXPECT_EQ(deadline_ms(1999999ns), 1u);  // rounded down
  // Fifty days are 4,320,000,000 ms, more than 32 bits hold. Wrapping would turn a very long
  // deadline into a short one, so the value stops at the maximum.
  EXPECT_EQ(deadline_ms(std::chrono::hours(24 * 50)), 0xFFFFFFFFu);
  EXPECT_EQ(deadline_ms(std::chrono::milliseconds(0xFFFFFFFFll)), 0xFFFFFFFFu);
  EXPECT_EQ(deadline_ms(std::chrono::milliseconds(0xFFFFFFFEll)), 0xFFFFFFFEu);
  // A deadline already past becomes 0; a plain conversion to unsigned would make it huge.
  EXPECT_EQ(deadline_ms(-5ms), 0u);
  auto parts = split_hello_ops(hello_payload(sample_hello(), std::chrono::hours(24 * 50)));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->ext.deadline_ms, 4294967295u);
}

TEST(WireHello, SplitReadsEachForm) {
  const Hello hello{"net.find", 1, 0xe3ef4bbd3bf3ddd8ull, {1, 2, 3}, true};
  const zu::Bytes form1 = enc(hello);

  auto one = split_hello_ops(form1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->hello, hello);
  // A bare hello has no extension bytes, which is read as version 1 with deadline 0 and is not an
  // error.
  EXPECT_EQ(one->ext, (HelloExt{1, 0}));
  EXPECT_TRUE(one->table.ops.empty());

  zu::Bytes form2 = form1;
  const zu::Bytes ext2 = enc(HelloExt{2, 700});
  form2.insert(form2.end(), ext2.begin(), ext2.end());
  const zu::Bytes trailing = enc(OpTable{{{1, 7}}});
  form2.insert(form2.end(), trailing.begin(), trailing.end());  // ignored: form 2 has no table
  auto two = split_hello_ops(form2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->ext, (HelloExt{2, 700}));
  EXPECT_TRUE(two->table.ops.empty());

  const OpTable table{{{1, 0x88bd6a33343cb07cull}, {2, 5}}};
  auto three = split_hello_ops(hello_payload_ops(hello, 1s, table));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->hello, hello);
  EXPECT_EQ(three->ext, (HelloExt{3, 1000}));
  EXPECT_EQ(three->table, table);

  // A damaged table costs the sender just its table. The hello and the extension before it are
  // still returned, and the table comes back empty.
  zu::Bytes damaged = hello_payload_ops(hello, 1s, table);
  damaged.resize(damaged.size() - 3);  // the table's last varint is cut short
  auto cut = split_hello_ops(damaged);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->ext, (HelloExt{3, 1000}));
  EXPECT_TRUE(cut->table.ops.empty());

  // split_hello gives the hello and the extension as a pair and leaves out the table.
  auto pair = split_hello(hello_payload_ops(hello, 1s, table));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, hello);
  EXPECT_EQ(pair->second.ext_version, 3u);
}

TEST(WireHello, AnUnreadableHelloGivesTheDecoderText) {
  // The string announces five bytes and one follows. Unlike a damaged table, a damaged hello fails
  // the whole split.
  auto r = split_hello_ops(hex("05 61"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Hit the end of buffer, expected more data");
  // The sixth byte is spawn, and 07 is not a bool.
  auto bad_spawn = split_hello_ops(hex("01 61 01 02 00 07"));
  ASSERT_FALSE(bad_spawn.has_value());
  EXPECT_EQ(bad_spawn.error(), "Found a bool that wasn't 0 or 1");
}

TEST(WireHello, OkPayloadCarriesTheTableOnlyForFormThree) {
  const OpTable table{{{1, 7}}};
  EXPECT_EQ(ok_payload(5, 2, table), hex("00 05"));
  // A peer that sent version 1 or 2 gets the bare Ok, with no table after it.
  EXPECT_EQ(ok_payload(5, 1, table), hex("00 05"));
  EXPECT_EQ(ok_payload(5, 3, table), hex("00 05 01 01 07"));
  // Versions above 3 get the table as well; an empty one still takes its count byte.
  EXPECT_EQ(ok_payload(5, 4, OpTable{}), hex("00 05 00"));
}

TEST(WireHello, SplitAnswer) {
  auto plain = split_answer(hex("00 05"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->refusal, (Refusal{Refusal::Ok{5}}));
  EXPECT_TRUE(plain->table.ops.empty());

  auto with_table = split_answer(hex("00 05 01 01 07"));
  ASSERT_TRUE(with_table.has_value());
  EXPECT_EQ(with_table->table, (OpTable{{{1, 7}}}));

  zu::Bytes gate = enc(Refusal{Refusal::Gate{"no"}});
  // The same table bytes that were read after Ok are ignored after a refusal.
  gate.insert(gate.end(), {0x01, 0x01, 0x07});
  auto refused = split_answer(gate);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->refusal, (Refusal{Refusal::Gate{"no"}}));
  EXPECT_TRUE(refused->table.ops.empty());

  // The last refusal index is 0A, so 0B is the first unknown one.
  auto bad = split_answer(hex("0B"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), text(CodecError::BadValue));
}

Received received(std::uint8_t kind, zu::Bytes payload) {
  Received r;
  r.kind = kind;
  // The length must be taken before the payload is moved away on the next line.
  r.len = static_cast<std::uint32_t>(payload.size());
  r.payload = std::move(payload);
  return r;
}

TEST(WireHello, HelloAnswerOfAReceivedFrame) {
  auto ok = received(K_HELLO, hex("00 05")).hello_answer();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 5u);

  // The payload is a good Ok, but the frame kind is wrong, so this must not count as accepted. The
  // decoded Ok is handed back as the error, so a caller cannot tell failure from the refusal's
  // variant alone.
  auto wrong_kind = received(K_ERR, hex("00 05")).hello_answer();
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(wrong_kind.error(), (Refusal{Refusal::Ok{5}}));

  auto unreadable = received(K_HELLO, hex("0B")).hello_answer();
  ASSERT_FALSE(unreadable.has_value());
  // An unreadable answer is reported as a Decode refusal carrying the codec's text, so callers
  // deal with a single error type.
  EXPECT_EQ(unreadable.error(), (Refusal{Refusal::Decode{std::string(text(CodecError::BadValue))}}));

  auto gate = received(K_HELLO, enc(Refusal{Refusal::Gate{"who?"}})).hello_answer();
  ASSERT_FALSE(gate.has_value());
  EXPECT_EQ(gate.error(), (Refusal{Refusal::Gate{"who?"}}));
}

TEST(WireHello, RefusalEncodings) {
  struct Case {
    Refusal refusal;
    const char* hex;
  };
  // The leading byte is the variant's index, from 00 to 0A; inserting or reordering variants would
  // break peers. UnknownOp holds a varint, so 300 is AC 02. Adapt ends with a nested index for its
  // reason: 03 for NoPath, 02 for Missing with its field name.
  const Case cases[] = {
      {Refusal{Refusal::Ok{7}}, "00 07"},
      {Refusal{Refusal::Schema{1, 2, "a"}}, "01 01 02 01 61"},
      {Refusal{Refusal::Gate{"no"}}, "02 02 6E 6F"},
      {Refusal{Refusal::Right{"r"}}, "03 01 72"},
      {Refusal{Refusal::UnknownOp{300}}, "04 AC 02"},
      {Refusal{Refusal::NoCell{""}}, "05 00"},
      {Refusal{Refusal::Decode{"d"}}, "06 01 64"},
      {Refusal{Refusal::Remote{"x"}}, "07 01 78"},
      {Refusal{Refusal::SchemaAt{1, 2, "a", "queued"}}, "08 01 02 01 61 06 71 75 65 75 65 64"},
      {Refusal{Refusal::Adapt{"a", 2, "Keep", 3, 1, AdaptError{AdaptError::NoPath{}}}},
       "09 01 61 02 04 4B 65 65 70 03 01 03"},
      {Refusal{Refusal::Adapt{"a", 2, "K", 3, 1, AdaptError{AdaptError::Missing{"f"}}}},
       "09 01 61 02 01 4B 03 01 02 01 66"},
      {Refusal{Refusal::SchemaMismatch{"a", 1, "Find", 5, 6}}, "0A 01 61 01 04 46 69 6E 64 05 06"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc(c.refusal), hex(c.hex)) << c.refusal.debug();
    auto back = dec<Refusal>(hex(c.hex));
    ASSERT_TRUE(back.has_value()) << c.hex;
    EXPECT_EQ(*back, c.refusal);
  }
}

// The second argument limits which indexes are accepted, standing in for a client that knows fewer
// variants. With the form 1 limit, Remote (7) decodes and SchemaAt (8) is a BadValue; the form 2
// limit lets 8 through and stops Adapt (9).
TEST(WireHello, OlderClientsKnowFewerRefusals) {
  const zu::Bytes schema_at = enc(Refusal{Refusal::SchemaAt{1, 2, "a", "updating"}});
  auto form1 = dec_refusal(schema_at, Refusal::kForm1Variants);
  ASSERT_FALSE(form1.has_value());
  EXPECT_EQ(form1.error(), CodecError::BadValue);
  EXPECT_TRUE(dec_refusal(schema_at, Refusal::kForm2Variants).has_value());
  EXPECT_FALSE(dec_refusal(enc(Refusal{Refusal::Adapt{}}), Refusal::kForm2Variants).has_value());
  EXPECT_TRUE(dec_refusal(enc(Refusal{Refusal::Remote{"x"}}), Refusal::kForm1Variants).has_value());
  EXPECT_EQ(dec_refusal({}, Refusal::kVariants).error(), CodecError::EndOfInput);
}

// Pending depends on both the variant and its text. SchemaAt counts with "updating", "checking" or
// a text such as "queued behind 2". The match is case-sensitive, "queue" is too short, and the
// same word in a Remote does not count.
TEST(WireHello, UpdatePending) {
  const auto at = [](std::string update) { return Refusal{Refusal::SchemaAt{1, 2, "a", std::move(update)}}; };
  EXPECT_TRUE(at("updating").update_pending());
  EXPECT_TRUE(at("checking").update_pending());
  EXPECT_TRUE(at("queued").update_pending());
  EXPECT_TRUE(at("queued behind 2").update_pending());
  EXPECT_FALSE(at("queue").update_pending());
  EXPECT_FALSE(at("Updating").update_pending());
  EXPECT_FALSE(at("").update_pending());
  EXPECT_FALSE((Refusal{Refusal::Schema{1, 2, "a"}}).update_pending());
  EXPECT_FALSE((Refusal{Refusal::Remote{"updating"}}).update_pending());
}

TEST(WireHello, DebugForms) {
  // Variants with named fields print in braces, those with a single unnamed value in parentheses.
  EXPECT_EQ((Refusal{Refusal::Ok{7}}).debug(), "Ok { session: 7 }");
  EXPECT_EQ((Refusal{Refusal::UnknownOp{4}}).debug(), "UnknownOp(4)");
  EXPECT_EQ((Refusal{Refusal::Gate{"no"}}).debug(), "Gate(\"no\")");
  EXPECT_EQ((Refusal{Refusal::Adapt{"a", 2, "Keep", 3, 1, AdaptError{AdaptError::NoPath{}}}}).debug(),
            "Adapt { api: \"a\", op: 2, op_name: \"Keep\", ours: 3, theirs: 1, why: NoPath }");
  EXPECT_EQ((Refusal{Refusal::Schema{9, 8, "x"}}).debug(), "Schema { ours: 9, theirs: 8, api: \"x\" }");
  EXPECT_EQ((Refusal{Refusal::SchemaAt{9, 8, "x", "queued"}}).debug(),
            "SchemaAt { ours: 9, theirs: 8, api: \"x\", update: \"queued\" }");
  EXPECT_EQ((Refusal{Refusal::SchemaMismatch{"x", 1, "Find", 5, 6}}).debug(),
            "SchemaMismatch { api: \"x\", op: 1, op_name: \"Find\", ours: 5, theirs: 6 }");
  EXPECT_EQ((Refusal{Refusal::Remote{"bad error body"}}).debug(), "Remote(\"bad error body\")");
  EXPECT_EQ((AdaptError{AdaptError::Narrow{"f", "300"}}).debug(), "Narrow { field: \"f\", value: \"300\" }");
  EXPECT_EQ((AdaptError{AdaptError::NoVariant{"f", "V"}}).debug(), "NoVariant { field: \"f\", variant: \"V\" }");
  EXPECT_EQ((AdaptError{AdaptError::Missing{"f"}}).debug(), "Missing { field: \"f\" }");
  EXPECT_EQ((AdaptError{AdaptError::Decode{"t"}}).debug(), "Decode(\"t\")");

  // Index 4 with value 4. debug_result wraps the value in Ok(...) or the codec error in Err(...).
  EXPECT_EQ(debug_result(dec<Refusal>(hex("04 04"))), "Ok(UnknownOp(4))");
  EXPECT_EQ(debug_result(dec<Refusal>(hex(""))), "Err(EndOfInput)");
  EXPECT_EQ(debug_result(dec<Refusal>(hex("0B"))), "Err(BadValue)");
}

TEST(WireHello, QuotedTextEscapes) {
  EXPECT_EQ(quoted("plain"), "\"plain\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("\n\r\t"), "\"\\n\\r\\t\"");
  // The explicit length is needed because a plain string literal would end at the zero byte and
  // give an empty view.
  EXPECT_EQ(quoted(std::string_view("\0", 1)), "\"\\0\"");
  EXPECT_EQ(quoted("\x01\x1b\x7f"), "\"\\u{1}\\u{1b}\\u{7f}\"");
  // C2 85 is valid UTF-8 for the control character U+0085, so it is escaped by code point. The
  // accented letter below is printable and passes through unchanged, as do single quotes.
  EXPECT_EQ(quoted("\xc2\x85"), "\"\\u{85}\"");
  EXPECT_EQ(quoted("caf\xc3\xa9 'x'"), "\"caf\xc3\xa9 'x'\"");
  EXPECT_EQ(quoted("\xff"), "\"\\xff\"");  // bytes that are not text show as bytes
}

}  // namespace
}  // namespace zu_wire::codec
