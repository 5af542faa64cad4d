// Audit rows: their JSON form, digest and reading, the call row, and the
// chain check over texts.

#include "zu_gate/audit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu/clock.hpp"
#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu/text.hpp"

namespace zu_gate::audit {
namespace {

// A fixed row whose detail holds a quote, a backslash, the control characters with short escapes,
// two without, DEL and two-byte letters. target and hash stay empty: an empty target is still
// written, an empty hash leaves its key out.
Row sample_row() {
  Row row;
  row.seq = 7;
  row.at_ms = 1700000000123;
  row.node = "host-1";
  row.kind = "call";
  row.api = "printer.report-receive";
  row.op = "Keep";
  row.right = "ability:printer.report-receive:*";
  row.caller = "caller-key";
  row.grant = "g1";
  row.ok = true;
  row.detail = "say \"hi\"\\ \b\f\n\r\t\x01\x1f\x7f \xC3\xA9/\xC3\xBC";
  row.us = 1234;
  row.prev = zero_hash();
  return row;
}

// Expected texts and digests worked out apart from this code.
constexpr std::string_view kSampleJson =
    R"({"seq":7,"at_ms":1700000000123,"node":"host-1","kind":"call","api":"printer.report-receive","op":"Keep",)"
    R"("right":"ability:printer.report-receive:*","caller":"caller-key","grant":"g1","target":"","ok":true,)"
    "\"detail\":\"say \\\"hi\\\"\\\\ \\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9/\xC3\xBC\",\"us\":1234,"
    R"("prev":"0000000000000000000000000000000000000000000000000000000000000000"})";
// Taken over the zero hash, a line feed and kSampleJson. As fixed text it also catches a change of
// key order or escaping that writer and reader would agree on.
constexpr std::string_view kSampleDigest = "4ca8092a59ddb78eb99ff5bfb3bb704a3bbcaf52dde9e950e8582ef17c1fba69";
// The digest of a nearly empty row of seq 8 whose prev is kSampleDigest.
constexpr std::string_view kNextDigest = "1e273a6cb1ca71052f4def91869a045d3904632af660bc026eb7d70af9a715a3";

// A valid chain of `n` rows from seq 1, as append would write them.
std::vector<Row> chain_rows(std::size_t n) {
  std::vector<Row> rows;
  std::string prev = zero_hash();
  for (std::size_t i = 0; i < n; ++i) {
    Row row = sample_row();
    row.seq = i + 1;
    row.detail = "row " + std::to_string(i + 1);
    row.prev = prev;
    // The digest covers seq, detail and prev, so it comes after all three are set; a field changed
    // later would no longer fit the hash.
    row.hash = row.digest();
    prev = row.hash;
    rows.push_back(row);
  }
  return rows;
}

// Ends every row with a line feed, the last one included.
std::string text_of(const std::vector<Row>& rows) {
  std::string text;
  for (const auto& row : rows) text += to_json(row) + "\n";
  return text;
}

TEST(GateAuditRow, JsonFormHasNoWhitespaceAndEscapesOnlyWhatItMust) { EXPECT_EQ(to_json(sample_row()), kSampleJson); }

TEST(GateAuditRow, DigestIsShaOfPrevLineFeedAndTheRowWithoutHash) {
  Row row = sample_row();
  EXPECT_EQ(row.digest(), kSampleDigest);
  row.hash = "anything";  // the digest leaves the hash out
  EXPECT_EQ(row.digest(), kSampleDigest);

  Row next;
  next.seq = 8;
  next.kind = "call";
  next.prev = std::string(kSampleDigest);
  EXPECT_EQ(next.digest(), kNextDigest);
  // next.hash is still empty, so to_json gives exactly the text that digest hashes. With a hash
  // set, the formula below would not hold.
  const std::string body = to_json(next);
  EXPECT_EQ(next.digest(), zu::hex_encode(zu::sha256(zu::as_bytes(next.prev + "\n" + body))));
}

TEST(GateAuditRow, HashKeyOnlyWhenHashIsSet) {
  Row row = sample_row();
  EXPECT_EQ(to_json(row).find("\"hash\""), std::string::npos);
  row.hash = row.digest();
  const std::string json = to_json(row);
  // The hash key comes last, after all that it covers.
  EXPECT_TRUE(json.ends_with(",\"hash\":\"" + std::string(kSampleDigest) + "\"}")) << json;
}

TEST(GateAuditRow, ReadsBackEveryTextUnchanged) {
  Row row = sample_row();
  row.hash = row.digest();
  auto back = row_from_json(to_json(row));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, row);
  // Worked out anew from the fields just read, so a character changed on the way through the JSON
  // would show here.
  EXPECT_EQ(back->digest(), back->hash);
}

TEST(GateAuditRow, ReadsKeysInAnyOrderIgnoringUnknownOnes) {
  const std::string text =
      R"( {"hash":"h","prev":"p","us":3,"detail":"d","ok":false,"target":"t","grant":"g","caller":"c",)"
      R"("right":"r","op":"o","api":"a","kind":"k","node":"n","at_ms":2,"seq":1,"extra":[1,{"x":null}]} )";
  auto row = row_from_json(text);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->seq, 1u);
  EXPECT_EQ(row->at_ms, 2u);
  EXPECT_EQ(row->node, "n");
  EXPECT_EQ(row->target, "t");
  EXPECT_EQ(row->prev, "p");
  EXPECT_EQ(row->hash, "h");
}

// In the array form the position alone tells the field: 14 values from seq to prev are needed and
// a 15th is the hash. The last text stops after 13, without prev, and is refused.
TEST(GateAuditRow, ArrayFormMayLeaveOutTheHash) {
  auto row = row_from_json(R"([1,2,"n","k","a","o","r","c","g","t",true,"d",3,"p"])");
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->us, 3u);
  EXPECT_TRUE(row->ok);
  EXPECT_EQ(row->hash, "");
  auto full = row_from_json(R"([1,2,"n","k","a","o","r","c","g","t",true,"d",3,"p","h"])");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->hash, "h");
  EXPECT_FALSE(row_from_json(R"([1,2,"n","k","a","o","r","c","g","t",true,"d",3])").has_value());
}

TEST(GateAuditRow, RefusalsNameTheProblem) {
  Row row = sample_row();
  std::string json = to_json(row);
  // The key goes together with its comma, so the text stays valid JSON and the missing field is
  // its only fault.
  const std::string without_op = [&] {
    std::string s = json;
    const auto at = s.find(R"("op":"Keep",)");
    s.erase(at, std::string_view(R"("op":"Keep",)").size());
    return s;
  }();
  struct Case {
    std::string text;
    std::string starts;
  };
  // A fault met while reading comes before the check for missing fields: the texts with a doubled
  // or a negative seq also lack every other field, yet the error names seq.
  const std::vector<Case> cases = {
      {without_op, "missing field `op`"},
      {R"({"seq":1,"seq":2})", "duplicate field `seq`"},
      {json + "x", "trailing characters"},
      {json.substr(0, json.size() - 1), "EOF while parsing an object"},
      {R"({"seq":-1})", "invalid value: integer `-1`, expected u64"},
      {"\"row\"", "invalid type: string \"row\""},
  };
  for (const auto& c : cases) {
    auto read = row_from_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.starts)) << read.error();
  }
}

TEST(GateAuditRow, CallRowStampsNowTheHostAndCutsTheDetail) {
  std::string detail;
  for (int i = 0; i < 301; ++i) detail += "\xC3\xA9";  // 301 two-byte characters
  const std::uint64_t before = zu::unix_ms();
  // The values go in by position and the first five are all texts, so a swap would still compile;
  // distinct values let the checks below notice it.
  const Row row = call_row({"caller-1", "grant-1", "api.x", "Op", "ability:api.x:*", true, detail, 77});
  const std::uint64_t after = zu::unix_ms();

  // call_row gives the row no place in a chain: seq stays 0, and prev and hash stay empty.
  EXPECT_EQ(row.seq, 0u);
  EXPECT_GE(row.at_ms, before);
  EXPECT_LE(row.at_ms, after);
  EXPECT_EQ(row.kind, "call");
  EXPECT_EQ(row.caller, "caller-1");
  EXPECT_EQ(row.grant, "grant-1");
  EXPECT_EQ(row.api, "api.x");
  EXPECT_EQ(row.op, "Op");
  EXPECT_EQ(row.right, "ability:api.x:*");
  EXPECT_TRUE(row.ok);
  EXPECT_EQ(row.us, 77u);
  // The cut counts characters, not bytes: of 301 two-byte characters, 602 bytes, the first 300 are
  // kept, which is 600 bytes.
  EXPECT_EQ(row.detail, detail.substr(0, 600));
  EXPECT_EQ(row.target, "");
  EXPECT_EQ(row.prev, "");
  EXPECT_EQ(row.hash, "");

  // If the file can't be read, host stays empty and so must the node.
  std::string host;
  if (auto bytes = zu::read_file("/etc/hostname", 65536)) host = std::string(zu::trim_unicode(zu::as_text(*bytes)));
  EXPECT_EQ(row.node, host);

  EXPECT_EQ(call_row({"", "", "", "", "", false, "short", 0}).detail, "short");
}

// Bytes that are not UTF-8 are written as one U+FFFD each: the cut counts
// them as the row will hold them, so a detail of stray continuation bytes
// is not kept whole.
TEST(GateAuditRow, CallRowCutsADetailThatIsNotUtf8AsItWillBeWritten) {
  struct Case {
    std::string detail;
    std::string kept;
  };
  std::string replacements;
  for (int i = 0; i < 300; ++i) replacements += "\xEF\xBF\xBD";
  // The first keeps 300 of its 100000 stray bytes, each now three bytes long. The second keeps 2
  // letters, 1 replacement and 297 letters, 300 in all. The third has exactly 300 characters, so
  // its cut-off lead byte is still replaced and not dropped.
  const std::vector<Case> cases = {
      {std::string(100000, '\x80'), replacements},
      {"ok\xFF" + std::string(400, 'a'), "ok\xEF\xBF\xBD" + std::string(297, 'a')},
      {std::string(299, 'a') + "\xC3", std::string(299, 'a') + "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const Row row = call_row({"", "", "", "", "", false, c.detail, 0});
    EXPECT_EQ(row.detail, c.kept);
    // The row in memory must already hold the replaced text. With the raw bytes kept, the detail
    // read back would differ from it.
    auto back = row_from_json(to_json(row));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->detail, row.detail);
  }
}

TEST(GateAuditVerify, AValidChainPasses) {
  const auto rows = chain_rows(4);
  const Verdict v = verify_text(text_of(rows));
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.problem, "");
  EXPECT_EQ(v.rows, 4u);
  EXPECT_EQ(v.last_seq, 4u);
  EXPECT_EQ(v.last_hash, rows[3].hash);
}

TEST(GateAuditVerify, EmptyTextWithAndWithoutHead) {
  const Verdict plain = verify_text("");
  EXPECT_TRUE(plain.ok());
  EXPECT_EQ(plain.rows, 0u);
  EXPECT_EQ(plain.last_seq, 0u);
  // The zero hash is what the first row must carry as prev, so an empty chain ends on it.
  EXPECT_EQ(plain.last_hash, zero_hash());

  const Verdict headed = verify_text("", Head{5, "h"});
  // For removed rows this is the seq after the last good one, here 0 + 1, not the seq of the head.
  EXPECT_EQ(headed.broken_at, 1u);
  EXPECT_EQ(headed.problem, "the signed head is seq 5 but the file ends at seq 0: rows were removed");
}

TEST(GateAuditVerify, ProblemsAndWhereTheyAreReported) {
  const auto rows = chain_rows(4);
  struct Case {
    std::string name;
    std::string text;
    std::optional<Head> head;
    // The seq that the refused row claims, which need not follow the rows counted: a second copy
    // of seq 2 after two good rows gives 2, not 3.
    std::uint64_t broken_at;
    std::string problem;
    std::uint64_t rows;
    std::optional<std::string> last_hash = std::nullopt;  // else the hash of the last good row
  };
  // Keeps the old hash, so number and link still fit and only the digest gives the edit away.
  Row edited = rows[1];
  edited.detail = "edited";
  Row edited3 = rows[2];
  edited3.detail = "edited";
  Row relinked = rows[1];
  relinked.prev = rows[2].hash;  // a hash, but not seq 1's
  // With a fresh hash the row's own digest fits, which leaves the wrong prev as the only fault.
  relinked.hash = relinked.digest();
  // Its prev is still the hash of seq 2, so the row passes the number, link and digest checks. It
  // shows only when the true seq 3 follows, or when a signed head names seq 3.
  Row forged = rows[2];  // a row written in seq 3's place, with a fresh hash
  forged.detail = "forged";
  forged.hash = forged.digest();

  const std::string r1 = to_json(rows[0]) + "\n";
  const std::string r2 = to_json(rows[1]) + "\n";
  const std::string r3 = to_json(rows[2]) + "\n";
  const std::string r4 = to_json(rows[3]) + "\n";
  // Number, link, digest and signed head are tested in that order, and the first fault is
  // reported. A row is counted after all of them: where the head differs at seq 2, that row is
  // sound in itself, yet rows is 1.
  const std::vector<Case> cases = {
      {"edited detail", r1 + to_json(edited) + "\n" + r3, std::nullopt, 2,
       "seq 2: the row was changed after it was written", 1},
      {"middle row deleted", r1 + r2 + r4, std::nullopt, 4, "seq 4 where 3 was next", 2},
      {"first row missing", r2 + r3, std::nullopt, 2, "seq 2 where 1 was next", 0},
      {"relinked", r1 + to_json(relinked) + "\n", std::nullopt, 2, "seq 2: prev is not the hash of seq 1", 1},
      {"rows cut off after the head", r1 + r2, Head{4, rows[3].hash}, 3,
       "the signed head is seq 4 but the file ends at seq 2: rows were removed", 2},
      {"head differs", r1 + r2 + r3, Head{2, rows[0].hash}, 2, "seq 2 differs from the signed head", 1},
      {"row after a good head changed", r1 + r2 + to_json(edited3) + "\n", Head{2, rows[1].hash}, 3,
       "seq 3: the row was changed after it was written", 2},
      {"rows reordered", r1 + r3 + r2 + r4, std::nullopt, 3, "seq 3 where 2 was next", 1},
      {"last two rows swapped", r1 + r2 + r4 + r3, std::nullopt, 4, "seq 4 where 3 was next", 2},
      {"row inserted twice", r1 + r2 + r2 + r3, std::nullopt, 2, "seq 2 where 3 was next", 2},
      {"row inserted with a fresh hash", r1 + r2 + to_json(forged) + "\n" + r3 + r4, std::nullopt, 3,
       "seq 3 where 4 was next", 3, forged.hash},
      {"inserted row found by the signed head", r1 + r2 + to_json(forged) + "\n", Head{3, rows[2].hash}, 3,
       "seq 3 differs from the signed head", 2},
  };
  for (const auto& c : cases) {
    const Verdict v = verify_text(c.text, c.head);
    EXPECT_EQ(v.broken_at, c.broken_at) << c.name;
    EXPECT_EQ(v.problem, c.problem) << c.name;
    EXPECT_EQ(v.rows, c.rows) << c.name;
    // Good rows run from seq 1 without a gap, so their count is also the last seq.
    EXPECT_EQ(v.last_seq, c.rows) << c.name;
    // The inserted row with a fresh hash is the one case where the last good row isn't in rows, so
    // it names its hash. The test for 0 keeps the index from wrapping.
    EXPECT_EQ(v.last_hash, c.last_hash.value_or(c.rows == 0 ? zero_hash() : rows[c.rows - 1].hash)) << c.name;
  }
}

// A crash in the middle of an append leaves a row cut short at the end.
TEST(GateAuditVerify, ATornLastRowIsReported) {
  const auto rows = chain_rows(3);
  // Forty bytes end just after the h of "host-1", so the reader runs out inside a string, at
  // column 40.
  const std::string torn = to_json(rows[2]).substr(0, 40);
  const Verdict v = verify_text(to_json(rows[0]) + "\n" + to_json(rows[1]) + "\n" + torn);
  EXPECT_EQ(v.broken_at, 3u);
  EXPECT_EQ(v.problem, "line 3 is not a row: EOF while parsing a string at line 1 column 40");
  EXPECT_EQ(v.rows, 2u);
  EXPECT_EQ(v.last_hash, rows[1].hash);
}

TEST(GateAuditVerify, BlankLinesCountAndCarriageReturnsAreDropped) {
  const auto rows = chain_rows(2);
  const std::string text = "\n" + to_json(rows[0]) + "\r\n  \t\n" + to_json(rows[1]) + "\r\nnot json\n";
  const Verdict v = verify_text(text);
  // A line that is no row has no seq to report, so its line number stands here, with the blank
  // lines counted.
  EXPECT_EQ(v.broken_at, 5u);
  EXPECT_TRUE(v.problem.starts_with("line 5 is not a row: expected ident at line 1 column 2")) << v.problem;
  EXPECT_EQ(v.rows, 2u);
}

TEST(GateAuditVerify, WhitespaceAroundTheObjectIsAllowed) {
  const auto rows = chain_rows(2);
  // The last row has no line feed after it and is still read.
  const Verdict v = verify_text("  " + to_json(rows[0]) + " \n\t" + to_json(rows[1]));
  EXPECT_TRUE(v.ok()) << v.problem;
  EXPECT_EQ(v.rows, 2u);
}

TEST(GateAuditVerify, AHeadThatMatchesPasses) {
  const auto rows = chain_rows(3);
  // The head may lie before the end of the text: the row after it needs only to follow on in the
  // chain.
  const Verdict v = verify_text(text_of(rows), Head{2, rows[1].hash});
  EXPECT_TRUE(v.ok()) << v.problem;
  EXPECT_EQ(v.rows, 3u);
}

}  // namespace
}  // namespace zu_gate::audit
