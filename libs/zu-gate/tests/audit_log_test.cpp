// The audit log's files: appending, sealing, segments, reading the chain,
// and appenders in several threads and processes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "audit_files.hpp"
#include "zu/file_io.hpp"
#include "zu_gate/audit.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_gate::audit {
namespace {

namespace fs = std::filesystem;
using namespace zu_gate::audit::testing;
using zu_testing::ScopedEnv;

// Starts each test with both variables unset, so the size limit and the path come from their
// defaults until the test sets them.
class GateAuditLog : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset("ZU_AUDIT_MAX_BYTES").unset("ZU_AUDIT_FILE"); }
  // The limit is looked up again by later appends, so a test can build a file first and then lower
  // the limit to force a seal.
  void limit(std::uint64_t bytes) { env_.set("ZU_AUDIT_MAX_BYTES", std::to_string(bytes)); }
  // Returns 0 on failure, which cannot be mistaken for a real seq because a chain starts at 1. The
  // streamed message is evaluated only when the expectation fails, so error() is not called on a
  // success.
  std::uint64_t add(const fs::path& live, std::string detail = "d") {
    auto seq = append_at(live, row_with(std::move(detail)));
    EXPECT_TRUE(seq.has_value()) << seq.error().message();
    return seq.value_or(0);
  }
  // Checks the joined text of segments and live file, without an expected head. A failed read has
  // already failed the test before the empty text stands in for it.
  Verdict check(const fs::path& live) {
    auto text = read_chain(live);
    EXPECT_TRUE(text.has_value());
    return verify_text(text.value_or(""));
  }

  zu_testing::TempDir dir_;
  ScopedEnv env_;
};

TEST_F(GateAuditLog, FirstAppendCreatesFoldersAndStartsTheChain) {
  const fs::path live = dir_ / "a/b/calls.jsonl";
  EXPECT_EQ(add(live), 1u);
  const std::string text = slurp(live);
  // Checked on the raw text, because lines_of gives the same single line with or without the final
  // line feed.
  ASSERT_TRUE(text.ends_with("\n"));
  const auto rows = lines_of(text);
  ASSERT_EQ(rows.size(), 1u);
  const Row first = parse(rows[0]);
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.prev, zero_hash());
  // The stored hash must equal the digest computed again from the parsed row, so writing and
  // parsing must keep what the digest covers.
  EXPECT_EQ(first.hash, first.digest());

  EXPECT_EQ(add(live), 2u);
  EXPECT_EQ(add(live), 3u);
  const Verdict v = check(live);
  EXPECT_TRUE(v.ok()) << v.problem;
  EXPECT_EQ(v.rows, 3u);
}

TEST_F(GateAuditLog, AppendUsesTheEnvironmentsPath) {
  const fs::path live = dir_ / "env/calls.jsonl";
  env_.set("ZU_AUDIT_FILE", live.string());
  EXPECT_EQ(path(), live);
  auto seq = append(row_with("x"));
  ASSERT_TRUE(seq.has_value()) << seq.error().message();
  EXPECT_EQ(lines_of(slurp(live)).size(), 1u);

  env_.set("ZU_AUDIT_FILE", "");
  EXPECT_EQ(path(), fs::path(""));
  EXPECT_FALSE(append(row_with("x")).has_value());

  // With the file variable unset, the path is built under the data folder: data becomes
  // data/audit/calls.jsonl.
  env_.unset("ZU_AUDIT_FILE").set("ZU_DATA_DIR", (dir_ / "data").string());
  EXPECT_EQ(path(), dir_ / "data/audit/calls.jsonl");
}

TEST_F(GateAuditLog, SizeLimitFromTheEnvironment) {
  // A value counts only if the whole text is decimal digits with an optional plus sign; spaces, a
  // minus sign or an exponent give the default. The last two cases are the largest 64-bit number
  // and one more, which must give the default and not wrap to 0, a limit that seals before nearly
  // every append.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, kDefaultMaxBytes},
      {"", kDefaultMaxBytes},
      {"+", kDefaultMaxBytes},
      {"0", 0},
      {"+5", 5},
      {"0012", 12},
      {" 5", kDefaultMaxBytes},
      {"5 ", kDefaultMaxBytes},
      {"-1", kDefaultMaxBytes},
      {"1e3", kDefaultMaxBytes},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", kDefaultMaxBytes},
  };
  for (const auto& [value, expected] : cases) {
    if (value) {
      env_.set("ZU_AUDIT_MAX_BYTES", *value);
    } else {
      env_.unset("ZU_AUDIT_MAX_BYTES");
    }
    EXPECT_EQ(max_bytes(), expected) << value.value_or("(unset)");
  }
}

TEST_F(GateAuditLog, LimitZeroSealsBeforeEveryAppendButTheFirst) {
  limit(0);
  const fs::path live = dir_ / "calls.jsonl";
  // The first append has no row to seal. Each later one seals the single row before it, so four
  // appends leave segments 1, 2 and 3 and a live file holding seq 4.
  for (int i = 0; i < 4; ++i) add(live);
  const auto segs = segments(live);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0], dir_ / "calls.000000000001.jsonl");
  EXPECT_EQ(segs[1], dir_ / "calls.000000000002.jsonl");
  EXPECT_EQ(segs[2], dir_ / "calls.000000000003.jsonl");
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto rows = lines_of(slurp(segs[i]));
    ASSERT_EQ(rows.size(), 1u);
    // With one row in each segment, the number in the name, the row's seq and i + 1 are all the
    // same.
    EXPECT_EQ(parse(rows[0]).seq, i + 1);
  }
  ASSERT_EQ(lines_of(slurp(live)).size(), 1u);
  EXPECT_EQ(parse(lines_of(slurp(live))[0]).seq, 4u);
  const Verdict v = check(live);
  EXPECT_TRUE(v.ok()) << v.problem;
  EXPECT_EQ(v.rows, 4u);
}

TEST_F(GateAuditLog, AFullFileIsSealedUnderItsLastSeqAndTheChainGoesOn) {
  const fs::path live = dir_ / "calls.jsonl";
  for (int i = 0; i < 41; ++i) add(live);
  const Row seq41 = parse(lines_of(slurp(live)).back());
  // The size is compared before the new row is written, so row 42 goes into a fresh file and the
  // segment keeps exactly 41 rows.
  limit(fs::file_size(live));  // at the limit: the next append seals
  EXPECT_EQ(add(live), 42u);

  const fs::path segment = dir_ / "calls.000000000041.jsonl";
  ASSERT_TRUE(fs::exists(segment));
  EXPECT_EQ(lines_of(slurp(segment)).size(), 41u);
  const auto live_rows = lines_of(slurp(live));
  ASSERT_EQ(live_rows.size(), 1u);
  const Row seq42 = parse(live_rows[0]);
  EXPECT_EQ(seq42.seq, 42u);
  // The link crosses the file boundary: the first row of the new live file carries the hash of the
  // last sealed row.
  EXPECT_EQ(seq42.prev, seq41.hash);
  const Verdict v = check(live);
  EXPECT_TRUE(v.ok()) << v.problem;
  EXPECT_EQ(v.rows, 42u);

  // Below the limit again: the new live file takes rows in place.
  EXPECT_EQ(add(live), 43u);
  // Rows 42 and 43 share the live file, since one row is far smaller than a limit set to the size
  // of 41.
  EXPECT_EQ(lines_of(slurp(live)).size(), 2u);
  EXPECT_EQ(segments(live).size(), 1u);
}

TEST_F(GateAuditLog, LongLastLinesAndSplitCharactersAreStillFound) {
  const fs::path live = dir_ / "calls.jsonl";
  struct Case {
    std::string name;
    std::string detail;
  };
  std::string wide;
  // This makes 21,000 bytes, so a backward search has to join several pieces without treating a
  // split character as bad text.
  for (int i = 0; i < 7000; ++i) wide += "\xE2\x82\xAC";  // three-byte characters across every window edge
  const std::vector<Case> cases = {
      {"short", "x"},
      {"just over one window", std::string(4100, 'a')},
      {"several windows", std::string(300000, 'b')},
      {"multi-byte", wide},
  };
  std::uint64_t expected = 0;
  for (const auto& c : cases) {
    Row row = row_with("");
    // Set on the finished Row and not passed through row_with, so nothing call_row does to its
    // argument can change the length under test.
    row.detail = c.detail;
    auto seq = append_at(live, std::move(row));
    ASSERT_TRUE(seq.has_value()) << c.name;
    // Each append has to find the row of the case before it to get the next seq. The add after the
    // loop does the same for the last case.
    EXPECT_EQ(*seq, ++expected) << c.name;
  }
  EXPECT_EQ(add(live), ++expected);
  EXPECT_TRUE(check(live).ok());
}

TEST_F(GateAuditLog, TrailingLineFeedsDoNotHideTheLastRow) {
  const fs::path live = dir_ / "calls.jsonl";
  add(live);
  // The last row now lies 5,000 bytes before the end of the file, so looking only at the final
  // bytes would find nothing but line feeds.
  put(live, std::string(5000, '\n'), std::ios::app);
  EXPECT_EQ(add(live), 2u);
  const Verdict v = check(live);
  EXPECT_TRUE(v.ok()) << v.problem;
  // The blank lines stay between the two rows, and the check neither counts them as rows nor
  // treats them as damage.
  EXPECT_EQ(v.rows, 2u);
}

TEST_F(GateAuditLog, ASealNeverReplacesAnExistingSegment) {
  const fs::path live = dir_ / "calls.jsonl";
  add(live);
  add(live);
  // This is the name a seal would use now, since the live file's last seq is 2.
  const fs::path taken = dir_ / "calls.000000000002.jsonl";
  put(taken, "an older chain's segment\n");
  limit(0);
  EXPECT_EQ(add(live), 3u);
  EXPECT_EQ(slurp(taken), "an older chain's segment\n");
  // The append still succeeds: when the name is taken the seal is skipped, and the live file grows
  // past its limit to three rows.
  EXPECT_EQ(lines_of(slurp(live)).size(), 3u);
  // Once the seq moves past the taken number, sealing works again.
  EXPECT_EQ(add(live), 4u);
  // The last seq is now 3, whose name is free, so the append of row 4 seals rows 1 to 3 together.
  EXPECT_TRUE(fs::exists(dir_ / "calls.000000000003.jsonl"));
  EXPECT_EQ(lines_of(slurp(live)).size(), 1u);
}

TEST_F(GateAuditLog, RowsTooLongToFindAgainAreRefused) {
  const fs::path live = dir_ / "calls.jsonl";
  add(live);
  const std::string before = slurp(live);
  Row huge = row_with("");
  // The detail alone fills the line limit, so the JSON around it is certain to push the line over.
  huge.detail.assign(kMaxRowLine, 'z');
  auto seq = append_at(live, std::move(huge));
  ASSERT_FALSE(seq.has_value());
  EXPECT_NE(seq.error().message().find("line limit"), std::string::npos) << seq.error().message();
  // The refusal must come before any byte is written, or the next append would meet a damaged last
  // line.
  EXPECT_EQ(slurp(live), before);
}


// A last row at the largest seq (a file made by hand or damaged) has no
// next seq: a row after it would wrap to 0 and break the chain.
TEST_F(GateAuditLog, NoRowFollowsTheLargestSeq) {
  const fs::path live = dir_ / "calls.jsonl";
  Row last = row_with("last");
  last.seq = ~std::uint64_t{0};
  last.prev = zero_hash();
  // Computed after seq and prev are set, so the row is sound in itself and its seq is the only
  // reason to refuse the next one.
  last.hash = last.digest();
  put(live, to_json(last) + "\n");
  const std::string before = slurp(live);
  auto seq = append_at(live, row_with("next"));
  // Dereferencing seq here is valid because the message is built only if the assertion fails,
  // which means a value is present.
  ASSERT_FALSE(seq.has_value()) << *seq;
  EXPECT_NE(seq.error().message().find("cannot grow"), std::string::npos) << seq.error().message();
  EXPECT_EQ(slurp(live), before);
}
TEST_F(GateAuditLog, FailuresNameTheStepAndThePath) {
  // A regular file stands where the log's folder should be, so the append fails before it can open
  // the log.
  put(dir_ / "file", "x");
  auto seq = append_at(dir_ / "file/calls.jsonl", row_with("x"));
  ASSERT_FALSE(seq.has_value());
  EXPECT_NE(seq.error().message().find((dir_ / "file").string()), std::string::npos) << seq.error().message();

  // Here the folder is fine but the live path is itself a directory, so the failure moves on to
  // the opening step.
  fs::create_directories(dir_ / "dir.jsonl");
  auto on_dir = append_at(dir_ / "dir.jsonl", row_with("x"));
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_NE(on_dir.error().message().find("open audit log"), std::string::npos) << on_dir.error().message();
}

TEST_F(GateAuditLog, ALinkAtTheLivePathIsNotFollowed) {
  // A link planted where the live file goes: no row may reach its target.
  put(dir_ / "target", "other data\n");
  const fs::path live = dir_ / "calls.jsonl";
  fs::create_symlink(dir_ / "target", live);
  auto seq = append_at(live, row_with("x"));
  ASSERT_FALSE(seq.has_value());
  // The message names the live path and not the link's target, so the reader is sent to the entry
  // that has to be moved.
  EXPECT_NE(seq.error().message().find("open audit log " + live.string()), std::string::npos)
      << seq.error().message();
  EXPECT_EQ(slurp(dir_ / "target"), "other data\n");
  // Reading refuses the link as well: the result is an error, not a verdict on the target's text.
  EXPECT_FALSE(verify_chain(live, std::nullopt).has_value());
}

TEST_F(GateAuditLog, ALinkAmongTheSegmentsIsNotFollowed) {
  // A link planted under a segment's name: the check reads no rows of its target.
  const fs::path elsewhere = dir_ / "elsewhere/calls.jsonl";
  // A real chain starting at seq 1, so following the link would give a good verdict with one row
  // and not an error.
  add(elsewhere);
  const fs::path live = dir_ / "calls.jsonl";
  const fs::path planted = sealed_path(live, 1);
  fs::create_symlink(elsewhere, planted);
  auto got = verify_chain(live, std::nullopt);
  // No live file exists in this folder, so the error can only come from the planted segment.
  ASSERT_FALSE(got.has_value()) << got->rows;
  EXPECT_NE(got.error().message().find("read " + planted.string()), std::string::npos) << got.error().message();
}

TEST_F(GateAuditLog, AFifoUnderTheLogsNamesIsRefusedAtOnce) {
  // A FIFO with no writer would hold a reading open for ever.
  const fs::path live = dir_ / "calls.jsonl";
  ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);
  auto checked = verify_chain(live, std::nullopt);
  ASSERT_FALSE(checked.has_value());
  // The same text is expected from the check and from the append, so both must test the file type
  // when they open the live path.
  EXPECT_EQ(checked.error().message(), "open audit log " + live.string() + ": not a regular file");
  auto seq = append_at(live, row_with("x"));
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(seq.error().message(), "open audit log " + live.string() + ": not a regular file");

  // Removed so that the second half meets a FIFO only under a segment's name, where the message
  // begins with "read".
  fs::remove(live);
  const fs::path planted = sealed_path(live, 1);
  ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
  checked = verify_chain(live, std::nullopt);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "read " + planted.string() + ": not a regular file");
}

TEST(GateAuditFiles, SealedNamesAndStems) {
  EXPECT_EQ(sealed_path("/d/calls.jsonl", 4211), fs::path("/d/calls.000000004211.jsonl"));
  // Twelve digits is the least width, not a cut: this number has thirteen digits and keeps them
  // all.
  EXPECT_EQ(sealed_path("/d/calls.jsonl", 1234567890123), fs::path("/d/calls.1234567890123.jsonl"));
  EXPECT_EQ(sealed_path("calls.jsonl", 1), fs::path("calls.000000000001.jsonl"));
  EXPECT_EQ(sealed_path("/d/log", 7), fs::path("/d/log.000000000007.jsonl"));
  // Only the last extension is replaced, so a.b.c keeps a.b as its stem. A name without an
  // extension still gets .jsonl.
  EXPECT_EQ(sealed_path("/d/a.b.c", 7), fs::path("/d/a.b.000000000007.jsonl"));
  // A path with no usable file name falls back to "calls", and so does a name that is not valid
  // UTF-8, as in the last case.
  EXPECT_EQ(stem_of("/d/"), "calls");
  EXPECT_EQ(stem_of("/d/.."), "calls");
  EXPECT_EQ(stem_of(fs::path("/d/\xFF.jsonl")), "calls");
}

TEST(GateAuditFiles, SegmentsListsOnlyTwelveDigitNamesOfTheStemInOrder) {
  zu_testing::TempDir dir;
  // Number 10 is created before 2 to show that the result is sorted. The other names each break
  // one rule: thirteen or eleven digits, another stem, another extension, a letter among the
  // digits, an ending after .jsonl, or no number at all.
  for (const char* name : {"calls.000000000010.jsonl", "calls.000000000002.jsonl", "calls.0000000000003.jsonl",
                           "calls.00000000001.jsonl", "other.000000000001.jsonl", "calls.000000000004.json",
                           "calls.00000000000a.jsonl", "calls.000000000005.jsonl.tmp", "calls.jsonl"}) {
    put(dir / name, "");
  }
  const auto found = segments(dir / "calls.jsonl");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], dir / "calls.000000000002.jsonl");
  EXPECT_EQ(found[1], dir / "calls.000000000010.jsonl");
  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(segments(dir / "missing/calls.jsonl").empty());
}

TEST(GateAuditFiles, ReadChainJoinsSegmentsAndLiveAndReportsBadFiles) {
  zu_testing::TempDir dir;
  const fs::path live = dir / "calls.jsonl";
  // Written in reverse order, and with text that is no row: read_chain joins files by segment
  // number and does not parse them.
  put(dir / "calls.000000000002.jsonl", "b\n");
  put(dir / "calls.000000000001.jsonl", "a\n");
  // A missing live file is no error here; the segments alone make up the chain.
  auto only_segments = read_chain(live);
  ASSERT_TRUE(only_segments.has_value());
  EXPECT_EQ(*only_segments, "a\nb\n");

  put(live, "c\n");
  EXPECT_EQ(read_chain(live).value_or(""), "a\nb\nc\n");

  // The three files hold six bytes together. The cap counts the joined text and is inclusive, so 5
  // fails and 6 passes.
  auto capped = read_chain(live, 5);
  ASSERT_FALSE(capped.has_value());
  EXPECT_NE(capped.error().message().find("exceeds 5 bytes"), std::string::npos) << capped.error().message();
  EXPECT_TRUE(read_chain(live, 6).has_value());

  // The byte C3 opens a two-byte UTF-8 character, and a line feed cannot complete it.
  put(dir / "calls.000000000003.jsonl", "\xC3\n");
  auto bad = read_chain(live);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("valid UTF-8"), std::string::npos) << bad.error().message();
}

// The file check gives the verdict of the joined text, whatever the damage.
TEST_F(GateAuditLog, VerifyChainAgreesWithTheWholeText) {
  limit(2000);
  const fs::path live = dir_ / "calls.jsonl";
  struct Case {
    std::string name;
    std::function<void()> damage;
    // A seq and hash the chain is expected to contain. Rows cut off the end leave a shorter chain
    // whose links still hold, so only a head can reveal the loss.
    std::optional<Head> head;
  };
  std::string third_hash;
  const std::vector<Case> cases = {
      {"untouched", [] {}, std::nullopt},
      {"untouched with its head", [] {}, Head{3, "set below"}},
      {"a row edited in a segment",
       [&] {
         const fs::path seg = segments(live)[1];
         std::string text = slurp(seg);
         // The search text starts at the quote before detail, and its value begins 10 characters
         // later. Changing d to D keeps the length and the JSON valid, so only the hash can show
         // the edit.
         text[text.find("\"detail\":\"d") + 10] = 'D';
         put(seg, text);
       },
       std::nullopt},
      {"a segment removed", [&] { fs::remove(segments(live)[1]); }, std::nullopt},
      {"a segment without its last line feed",
       [&] {
         const fs::path seg = segments(live)[0];
         std::string text = slurp(seg);
         // Without this line feed, the segment's last row and the first row of the next file run
         // together as one line.
         text.pop_back();
         put(seg, text);
       },
       std::nullopt},
      {"rows cut off the live file", [&] { put(live, ""); }, Head{40, "h"}},
  };
  for (const auto& c : cases) {
    // Each case starts from a new chain, since the damage of the case before would otherwise carry
    // over.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    for (int i = 0; i < 40; ++i) add(live);
    // The damage steps index segments 0 and 1, so this must hold before they run. A third segment
    // means that segment 1 has sealed rows on both sides.
    ASSERT_GE(segments(live).size(), 3u);
    c.damage();
    std::optional<Head> head = c.head;
    // The hash exists only once the rows are written. Index 2 is the row with seq 3, which also
    // shows that a head may lie well before the end of the chain.
    if (head && head->hash == "set below") head->hash = parse(lines_of(read_chain(live).value_or(""))[2]).hash;
    auto text = read_chain(live);
    ASSERT_TRUE(text.has_value()) << c.name;
    const Verdict expected = verify_text(*text, head);
    auto got = verify_chain(live, head);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->broken_at, expected.broken_at) << c.name;
    EXPECT_EQ(got->problem, expected.problem) << c.name;
    EXPECT_EQ(got->rows, expected.rows) << c.name;
    EXPECT_EQ(got->last_hash, expected.last_hash) << c.name;
    // Guards against both checks agreeing on a wrong answer. The case name takes part: only names
    // starting with "untouched" are expected to pass.
    EXPECT_EQ(c.name.starts_with("untouched"), got->ok()) << c.name << ": " << got->problem;
  }
}

TEST_F(GateAuditLog, VerifyChainReportsWhatReadChainRefuses) {
  const fs::path live = dir_ / "calls.jsonl";
  add(live);
  put(live, "{\"seq\":2,\"node\":\"\xFF\"}\n", std::ios::app);
  EXPECT_FALSE(read_chain(live).has_value());
  // read_chain gives up on the whole text, while verify_chain still returns a verdict that points
  // to the bad line.
  auto bad_bytes = verify_chain(live);
  ASSERT_TRUE(bad_bytes.has_value());
  EXPECT_EQ(bad_bytes->broken_at, 2u);
  EXPECT_TRUE(bad_bytes->problem.starts_with("line 2 is not a row: ")) << bad_bytes->problem;

  fs::remove(live);
  add(live);
  // One byte over the limit, so the line is rejected for its length and not for being blank.
  put(live, std::string(kMaxRowLine + 1, ' ') + "\n", std::ios::app);
  auto too_long = verify_chain(live);
  ASSERT_TRUE(too_long.has_value());
  EXPECT_EQ(too_long->problem, "line 2 is not a row: longer than " + std::to_string(kMaxRowLine) + " bytes");
  // Rows accepted before the break are still counted.
  EXPECT_EQ(too_long->rows, 1u);

  auto missing = verify_chain(dir_ / "none/calls.jsonl");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->ok());
  EXPECT_EQ(missing->rows, 0u);
}

// Appenders racing through seals must still leave one unbroken chain.
TEST_F(GateAuditLog, ThreadsAppendingThroughSealsKeepOneChain) {
  limit(2000);
  const fs::path live = dir_ / "calls.jsonl";
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Failures are counted here and checked once after the joins.
        if (!append_at(live, row_with("threaded"))) ++failed;
      }
    });
  }
  // A check running meanwhile never sees a broken chain.
  std::atomic<bool> appending{true};
  std::atomic<int> checks{0};
  std::atomic<int> false_alarms{0};
  std::thread checker([&] {
    // The second condition forces at least one check even if the appenders finish first; otherwise
    // zero false alarms could mean that nothing was checked.
    while (appending.load() || checks.load() == 0) {
      auto v = verify_chain(live);
      // An error counts as a false alarm too, so a file moved by a seal during the reading must
      // not make the check fail.
      if (!v || !v->ok()) ++false_alarms;
      ++checks;
    }
  });
  for (auto& t : threads) t.join();
  // Cleared only after the appenders are joined, so checks overlap the whole run. The checker's
  // join would never return if this stayed true.
  appending = false;
  checker.join();
  EXPECT_EQ(false_alarms.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // Shows that seals really happened during the race; without them the test would cover plain
  // appends only.
  EXPECT_GT(segments(live).size(), 5u);
  const Verdict v = check(live);
  EXPECT_TRUE(v.ok()) << v.problem;
  EXPECT_EQ(v.rows, static_cast<std::uint64_t>(kThreads * kEach));
}

// Every row of every process is found once, in the order its process wrote
// it, in one chain across many seals.
TEST_F(GateAuditLog, ProcessesAppendingThroughSealsKeepOneChain) {
  limit(3000);
  const fs::path live = dir_ / "calls.jsonl";
  constexpr int kProcesses = 4;
  constexpr int kEach = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends with _exit and reports through its status, so it never returns into the test
    // runner or runs the fixture's destructors.
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        // The detail holds process and index, such as "2 17", and is parsed again below to rebuild
        // each process's order.
        if (!append_at(live, row_with(std::to_string(p) + " " + std::to_string(i)))) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal exit, so WIFEXITED has to be tested
    // first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Verdict v = check(live);
  EXPECT_TRUE(v.ok()) << v.problem;
  EXPECT_EQ(v.rows, static_cast<std::uint64_t>(kProcesses * kEach));
  EXPECT_GT(segments(live).size(), 5u);

  std::map<int, std::vector<int>> written;  // process -> its indexes in chain order
  // A failed read gives no lines, which the size check on written then catches.
  for (const auto& line : lines_of(read_chain(live).value_or(""))) {
    int p = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(parse(line).detail.c_str(), "%d %d", &p, &i), 2) << line;
    written[p].push_back(i);
  }
  std::vector<int> in_order(kEach);
  for (int i = 0; i < kEach; ++i) in_order[static_cast<std::size_t>(i)] = i;
  // Needed before the loop, which would simply skip a process that left no rows.
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kProcesses));
  // Comparing with 0 to 49 catches lost, repeated and reordered rows at once, while rows of
  // different processes may interleave freely.
  for (const auto& [p, indexes] : written) EXPECT_EQ(indexes, in_order) << "process " << p;
}

}  // namespace
}  // namespace zu_gate::audit
