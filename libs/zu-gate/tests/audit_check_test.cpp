// The chain check's own ways: lines in the writer's form hashed as they
// stand must give the verdicts of reading every row as JSON, and a text fed
// in pieces the verdict of the whole text.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reference_check.hpp"
#include "zu_gate/audit.hpp"

namespace zu_gate::audit {
namespace {

// Derives everything from its arguments, so the same calls give the same chain each time. target
// keeps its default, which the array form below spells as an empty text.
Row row_at(std::uint64_t seq, const std::string& prev, std::string detail) {
  Row row;
  row.seq = seq;
  row.at_ms = 1700000000000 + seq;
  // The two-byte character sends each row through the non-ASCII path of the scanner.
  row.node = "host-\xC3\xA9";
  row.kind = "call";
  row.api = "api.x";
  row.op = "Op";
  row.right = "ability:api.x:*";
  row.caller = "caller";
  row.grant = "grant";
  row.ok = seq % 2 == 0;
  row.detail = std::move(detail);
  row.us = seq * 10;
  row.prev = prev;
  // Must come last: the digest is taken from the fields as they stand, so one changed after it
  // would no longer match.
  row.hash = row.digest();
  return row;
}

// Replaces the first occurrence only. Text that is not found fails the test, or a form could
// silently stay the canonical line and prove nothing.
std::string replaced(std::string text, std::string_view what, std::string_view with) {
  const auto at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what << " in " << text;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// The middle row of a three-row chain written in many forms. Each form
// either reads as the same row (so its hash holds) or not as a row at all;
// the check must agree with the plain reading either way.
TEST(GateAuditCheck, EveryFormOfARowGetsTheVerdictOfReadingItAsJson) {
  const Row first = row_at(1, zero_hash(), "first");
  const Row middle = row_at(2, first.hash, "A/\x1f\n\x7f \xE2\x82\xAC \"q\" \\");
  const Row last = row_at(3, middle.hash, "last");
  const std::string canonical = to_json(middle);
  // Starts with the comma, so that cutting it out leaves a well-formed object.
  const std::string hash_field = ",\"hash\":\"" + middle.hash + "\"";
  const std::string detail_json = R"("detail":"A/\u001f\n)"
                                  "\x7f"
                                  R"( \u20ac \"q\" \\")";
  char prev_escape[7];
  std::snprintf(prev_escape, sizeof prev_escape, "\\u%04x", static_cast<unsigned>(first.hash[0]));
  // The detail field byte for byte as it stands in the canonical line. The array form drops the
  // first 9 characters, "detail": with its quotes and colon, and keeps the value.
  const std::string detail_raw = "\"detail\":\"A/\\u001f\\n\x7f \xE2\x82\xAC \\\"q\\\" \\\\\"";

  struct Form {
    std::string name;
    std::string line;
    // Whether the three-row chain should verify with this form in the middle.
    bool passes;
  };
  // The forms marked true decode to the same row although most miss the canonical scan; those
  // marked false are either no row or a row whose hash fails. The seq over 64 bits is 2^64 + 2,
  // which would wrap to the right value 2 in a reader that did not check for overflow.
  const std::vector<Form> forms = {
      {"as written", canonical, true},
      {"hash first", "{\"hash\":\"" + middle.hash + "\"," + replaced(canonical, hash_field, "").substr(1), true},
      {"spaces after the colons", replaced(canonical, "\"seq\":2", "\"seq\" : 2"), true},
      {"white space around", " \t" + canonical + "  ", true},
      {"carriage return before the line feed", canonical + "\r", true},
      {"an escape for a plain letter", replaced(canonical, "\"detail\":\"A", "\"detail\":\"\\u0041"), true},
      {"an escaped slash", replaced(canonical, "A/", "A\\/"), true},
      {"upper-case hex in an escape", replaced(canonical, "\\u001f", "\\u001F"), true},
      {"\\u000a for a line feed", replaced(canonical, "\\n", "\\u000a"), true},
      {"the euro sign escaped", replaced(canonical, detail_raw, detail_json), true},
      {"an escape inside prev",
       replaced(canonical, "\"prev\":\"" + first.hash.substr(0, 1), std::string("\"prev\":\"") + prev_escape), true},
      {"an unknown key", replaced(canonical, "{\"seq\"", "{\"extra\":[1,{}],\"seq\""), true},
      {"the array form",
       "[2," + std::to_string(middle.at_ms) +
           R"(,"host-)"
           "\xC3\xA9"
           R"(","call","api.x","Op","ability:api.x:*","caller","grant","",true,)" +
           detail_raw.substr(9) + ",20,\"" + first.hash + "\",\"" + middle.hash + "\"]",
       true},
      {"no hash", replaced(canonical, hash_field, ""), false},
      {"an empty hash", replaced(canonical, hash_field, ",\"hash\":\"\""), false},
      {"an upper-case hash", replaced(canonical, middle.hash.substr(0, 8), "ABCDEF12"), false},
      {"a leading zero", replaced(canonical, "\"seq\":2", "\"seq\":02"), false},
      {"a seq over 64 bits", replaced(canonical, "\"seq\":2", "\"seq\":18446744073709551618"), false},
      {"a raw control character", replaced(canonical, "\\u001f", "\x1f"), false},
      {"bytes that are not UTF-8", replaced(canonical, "\xE2\x82\xAC", "\xE2\x82"), false},
      {"a surrogate escape", replaced(canonical, "\\u001f", "\\ud800"), false},
      {"an edited detail", replaced(canonical, R"(\"q\")", R"(\"Q\")"), false},
      {"a duplicated key", replaced(canonical, "{\"seq\":2", "{\"seq\":2,\"seq\":2"), false},
      {"text after the object", canonical + "x", false},
  };
  for (const auto& form : forms) {
    // Each form is tried twice: followed by the third row, and as the last line with no line feed
    // after it.
    for (const bool at_end : {false, true}) {
      const std::string text = to_json(first) + "\n" + form.line + (at_end ? "" : "\n" + to_json(last) + "\n");
      const Verdict expected = reference::verify(text);
      const Verdict got = verify_text(text);
      EXPECT_TRUE(reference::same(got, expected))
          << form.name << (at_end ? " (last line)" : "") << ": got " << got.problem << " / " << got.rows
          << ", expected " << expected.problem << " / " << expected.rows;
      // `passes` describes the form in mid-chain; as the last line it is held only to the
      // reference verdict.
      if (!at_end) {
        EXPECT_EQ(expected.ok(), form.passes) << form.name << ": " << expected.problem;
      }
    }
  }
}

// Each row takes the hash of the one before as its prev, and the first takes zero_hash(). line_end
// follows the last row too, and n = 0 gives an empty text.
std::string chain_text(std::size_t n, std::string_view line_end = "\n") {
  std::string text;
  std::string prev = zero_hash();
  for (std::size_t i = 1; i <= n; ++i) {
    const Row row = row_at(i, prev, "row " + std::to_string(i));
    prev = row.hash;
    text += to_json(row);
    text += line_end;
  }
  return text;
}

// Cuts must ascend and stay within the text, or cut - from would wrap. Cuts {7, 14} of 20 bytes
// feed pieces of 7, 7 and 6; a cut at 0 or at the end feeds an empty piece.
Verdict fed(std::string_view text, const std::vector<std::size_t>& cuts, std::optional<Head> head = std::nullopt,
            std::size_t max_line = std::numeric_limits<std::size_t>::max()) {
  ChainCheck check(std::move(head), max_line);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    check.feed(text.substr(from, cut - from));
    from = cut;
  }
  check.feed(text.substr(from));
  return check.finish();
}

TEST(GateAuditCheck, PiecesSplitAnywhereGiveTheVerdictOfTheWholeText) {
  const std::string good = chain_text(3);
  const std::string crlf = chain_text(3, "\r\n");
  std::string edited = good;
  // Changes one letter in the second row's detail and keeps its length, so the line still parses
  // but its stored hash no longer fits.
  edited[edited.find("row 2")] = 'R';
  const std::vector<std::string> texts = {
      good,
      crlf,
      "\n  \n" + good + "\n\n",
      edited,
      good + good.substr(0, 50),        // a torn last row
      crlf.substr(0, crlf.size() - 1),  // a carriage return without its line feed
      good.substr(0, good.size() - 1) + "\r",
  };
  const Head head{2, reference::verify(good).last_hash};
  for (const auto& text : texts) {
    const Verdict whole = verify_text(text);
    // Runs through both ends and every byte between, so cuts also fall inside escapes, inside the
    // two-byte character and between a carriage return and its line feed.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ASSERT_TRUE(reference::same(fed(text, {cut}), whole)) << "cut at " << cut << ": " << whole.problem;
    }
    // Many pieces for each row: with a step of 1 every byte arrives alone, so a line has to be
    // gathered over many calls.
    for (std::size_t step : {1, 7, 64}) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = step; at < text.size(); at += step) cuts.push_back(at);
      EXPECT_TRUE(reference::same(fed(text, cuts), whole)) << "pieces of " << step;
      // "x" is no row's hash, so this compares the two ways when the expected head does not match
      // the chain.
      EXPECT_TRUE(reference::same(fed(text, cuts, Head{3, "x"}), verify_text(text, Head{3, "x"})))
          << "pieces of " << step;
    }
  }
}

TEST(GateAuditCheck, ALineOverTheLimitIsNotARow) {
  const std::string text = chain_text(3);
  // The offset of the first line feed is also the first line's length, so a limit of first_line -
  // 1 is one byte too short for it.
  const std::size_t first_line = text.find('\n');
  // The step of text.size() yields no cuts and feeds the text whole; the step of 5 makes the limit
  // apply to a line gathered from pieces.
  for (const std::size_t step : {std::size_t{5}, text.size()}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < text.size(); at += step) cuts.push_back(at);
    const Verdict v = fed(text, cuts, std::nullopt, first_line - 1);
    EXPECT_EQ(v.broken_at, 1u);
    EXPECT_EQ(v.problem, "line 1 is not a row: longer than " + std::to_string(first_line - 1) + " bytes");
    EXPECT_EQ(v.rows, 0u);

    // This limit is an offset into the text, not a line length: it spans the first two rows, so
    // each of the three fits easily.
    const Verdict fits = fed(text, cuts, std::nullopt, text.find('\n', first_line + 1));
    EXPECT_TRUE(fits.ok()) << fits.problem;
    EXPECT_EQ(fits.rows, 3u);
  }
  // Also a last line without a line feed.
  const std::size_t longest = text.find('\n', first_line + 1);
  // One byte over the limit used below, and with no line feed to end it.
  const std::string cut_short = text + std::string(longest + 1, 'x');
  // The first cut falls inside the third row, so the long line arrives in one piece; the second
  // falls ten bytes into the long line and splits it.
  for (const std::size_t cut : {text.size() - 10, text.size() + 10}) {
    const Verdict v = fed(cut_short, {cut}, std::nullopt, longest);
    EXPECT_EQ(v.broken_at, 4u) << v.problem;
    EXPECT_EQ(v.problem, "line 4 is not a row: longer than " + std::to_string(longest) + " bytes");
    // The three rows before the overlong line still count.
    EXPECT_EQ(v.rows, 3u);
  }
}

}  // namespace
}  // namespace zu_gate::audit
