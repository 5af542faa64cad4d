// The audit log after crashes and failures: torn last lines, failed writes,
// seals cut short, an appender that waited on a file that was then sealed,
// and the files' modes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "audit_files.hpp"
#include "zu_gate/audit.hpp"
#include "zu_testing/failing_file_call.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_testing/scoped_env.hpp"

namespace zu_gate::audit {
namespace {

namespace fs = std::filesystem;
using namespace zu_gate::audit::testing;
using zu_testing::ScopedEnv;

class GateAuditRecovery : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset("ZU_AUDIT_MAX_BYTES").unset("ZU_AUDIT_FILE"); }
  void limit(std::uint64_t bytes) { env_.set("ZU_AUDIT_MAX_BYTES", std::to_string(bytes)); }
  fs::path live() const { return dir_ / "calls.jsonl"; }
  std::uint64_t add(std::string detail = "d", Durability durability = Durability::Buffered) {
    auto seq = append_at(live(), row_with(std::move(detail)), durability);
    EXPECT_TRUE(seq.has_value()) << seq.error().message();
    return seq.value_or(0);
  }
  Verdict check() {
    auto verdict = verify_chain(live());
    EXPECT_TRUE(verdict.has_value()) << verdict.error().message();
    return verdict.value_or(Verdict{});
  }

  zu_testing::TempDir dir_;
  ScopedEnv env_;
};

// What an append does with each kind of last line that is not a row.
TEST_F(GateAuditRecovery, TornLastLinesAreCutAndOtherBadLinesStopTheAppend) {
  struct Case {
    std::string name;
    int good_rows;             // appended first
    std::string damage;        // then appended by hand
    std::uint64_t seq;         // of the next append; 0: it fails
    std::uint64_t bad_offset;  // from the good rows' end, for the failure's message
  };
  const std::string torn = R"({"seq":3,"at_ms":17000,"node":"h","ki)";
  const std::vector<Case> cases = {
      {"torn row after rows", 2, torn, 3, 0},
      {"torn row after extra line feeds", 2, "\n\n" + torn, 3, 0},
      {"torn row alone", 0, torn, 1, 0},
      {"torn bytes that are not UTF-8", 2, "\xE2\x82", 3, 0},
      {"a whole line that is not a row", 2, "not a row\n", 0, 0},
      {"a line that is not UTF-8", 2, "\xFF\xFE\n", 0, 0},
      {"torn row after a line that is not a row", 2, "not a row\n" + torn, 0, 10},
  };
  for (const auto& c : cases) {
    fs::remove(live());
    for (int i = 0; i < c.good_rows; ++i) add();
    const std::string good = slurp(live());
    put(live(), c.damage, std::ios::app);
    const std::string damaged = slurp(live());

    auto seq = append_at(live(), row_with("after"));
    if (c.seq == 0) {
      ASSERT_FALSE(seq.has_value()) << c.name;
      EXPECT_EQ(seq.error().message(), "audit log " + live().string() + ": its last line (from byte " +
                                           std::to_string(good.size() + c.bad_offset) +
                                           ") is not a row, so no row can follow it; look at that line, then "
                                           "remove it or move the file aside to start a new chain")
          << c.name;
      EXPECT_EQ(slurp(live()), damaged) << c.name;
      continue;
    }
    ASSERT_TRUE(seq.has_value()) << c.name << ": " << seq.error().message();
    EXPECT_EQ(*seq, c.seq) << c.name;
    const std::string now = slurp(live());
    EXPECT_EQ(now.find(torn), std::string::npos) << c.name;
    EXPECT_TRUE(now.starts_with(good)) << c.name;
    const Verdict v = check();
    EXPECT_TRUE(v.ok()) << c.name << ": " << v.problem;
    EXPECT_EQ(v.rows, c.seq) << c.name;
  }
}

TEST_F(GateAuditRecovery, ARowWithoutItsLineFeedIsKept) {
  add();
  add();
  std::string text = slurp(live());
  text.pop_back();
  put(live(), text);
  EXPECT_EQ(add(), 3u);
  EXPECT_EQ(slurp(live()).substr(0, text.size() + 1), text + "\n");

  // Also when that file is sealed next: the segment ends with its line feed.
  text = slurp(live());
  text.pop_back();
  put(live(), text);
  limit(0);
  EXPECT_EQ(add(), 4u);
  EXPECT_EQ(slurp(dir_ / "calls.000000000003.jsonl"), text + "\n");
  const Verdict v = check();
  EXPECT_TRUE(v.ok()) << v.problem;
  EXPECT_EQ(v.rows, 4u);
}

// A write cut short (here by the file size limit) is cut off again, so the
// next append does not find a torn line.
TEST_F(GateAuditRecovery, AFailedWriteLeavesTheFileAsItWas) {
  add();
  const std::string before = slurp(live());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{before.size() + 100, before.size() + 100};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(2);
    auto seq = append_at(live(), row_with(std::string(1000, 'x')));
    if (seq.has_value()) ::_exit(3);
    if (seq.error().message() != "write audit row: File too large (os error 27)") ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(live()), before);
  EXPECT_EQ(add(), 2u);
  EXPECT_TRUE(check().ok());
}

// A crash between linking the segment name and renaming the next live file
// over the path leaves the live file under both names. The next append
// finishes that seal, whatever the limit says now, and removes the
// temporary files of earlier seals cut short.
TEST_F(GateAuditRecovery, ASealCutShortIsFinished) {
  for (const bool full : {true, false}) {
    zu_testing::TempDir dir;
    const fs::path log = dir / "calls.jsonl";
    env_.unset("ZU_AUDIT_MAX_BYTES");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_at(log, row_with("r")).has_value());
    const std::string rows = slurp(log);
    const fs::path segment = dir / "calls.000000000003.jsonl";
    ASSERT_EQ(::link(log.c_str(), segment.c_str()), 0);
    const fs::path orphan = dir / ".calls.jsonl.next-999999-0";
    put(orphan, "a first row never renamed\n");
    if (full) limit(fs::file_size(log));

    auto seq = append_at(log, row_with("next"));
    ASSERT_TRUE(seq.has_value()) << seq.error().message();
    EXPECT_EQ(*seq, 4u) << full;
    EXPECT_EQ(slurp(segment), rows) << full;
    EXPECT_EQ(fs::hard_link_count(segment), 1u) << full;
    ASSERT_EQ(lines_of(slurp(log)).size(), 1u) << full;
    EXPECT_EQ(parse(lines_of(slurp(log))[0]).seq, 4u) << full;
    EXPECT_FALSE(fs::exists(orphan)) << full;
    EXPECT_EQ(segments(log), std::vector<fs::path>{segment}) << full;
    auto v = verify_chain(log);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->ok()) << v->problem;
    EXPECT_EQ(v->rows, 4u);
  }
}

// Until the next append finishes such a seal, the live file and its segment
// are one file under two names: its rows are read once, not as a chain that
// starts over after its last row.
TEST_F(GateAuditRecovery, ASealCutShortReadsAsOneChain) {
  for (int i = 0; i < 3; ++i) add();
  const std::string rows = slurp(live());
  ASSERT_EQ(::link(live().c_str(), sealed_path(live(), 3).c_str()), 0);

  auto text = read_chain(live());
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, rows);
  const Verdict verdict = check();
  EXPECT_TRUE(verdict.ok()) << verdict.problem;
  EXPECT_EQ(verdict.rows, 3u);
}

// True once this process holds `path`'s inode open more than once: the
// appender has opened it and is trying for its lock (it polls, so it shows
// in /proc/locks only while it holds it).
bool someone_waits_on(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  int opened = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    struct stat fd_st {};
    if (::stat(entry.path().c_str(), &fd_st) == 0 && fd_st.st_ino == st.st_ino && fd_st.st_dev == st.st_dev) {
      ++opened;
    }
  }
  return opened >= 2;
}

// An appender that opened the live file and then waited for its lock while
// another one sealed it must not write into the segment.
TEST_F(GateAuditRecovery, AnAppenderThatWaitedOnASealedFileMovesToTheNewOne) {
  add("one");
  add("two");
  const fs::path segment = dir_ / "calls.000000000002.jsonl";
  const int held = ::open(live().c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  zu::Expected<std::uint64_t, zu::Error> waiter_seq = zu::unexpected(zu::Error("not run"));
  std::thread waiter([&] { waiter_seq = append_at(live(), row_with("waiter")); });
  bool waiting = false;
  for (int i = 0; i < 10000 && !waiting; ++i) {
    waiting = someone_waits_on(live());
    if (!waiting) ::usleep(1000);
  }
  EXPECT_TRUE(waiting) << "the appender never waited for the lock";

  // Seal by hand while holding the lock, as another appender would.
  const Row two = parse(lines_of(slurp(live())).back());
  const std::string sealed_rows = slurp(live());
  ASSERT_EQ(::link(live().c_str(), segment.c_str()), 0);
  const fs::path temp = dir_ / "next";
  const int next = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(next, 0);
  auto sealer_seq = write_row(next, row_with("sealer"), two);
  ::close(next);
  ASSERT_TRUE(sealer_seq.has_value());
  EXPECT_EQ(*sealer_seq, 3u);
  ASSERT_EQ(::rename(temp.c_str(), live().c_str()), 0);
  ::close(held);  // releases the lock
  waiter.join();

  ASSERT_TRUE(waiter_seq.has_value()) << waiter_seq.error().message();
  EXPECT_EQ(*waiter_seq, 4u);
  EXPECT_EQ(slurp(segment), sealed_rows);
  const auto live_rows = lines_of(slurp(live()));
  ASSERT_EQ(live_rows.size(), 2u);
  EXPECT_EQ(parse(live_rows[1]).detail, "waiter");
  const Verdict v = check();
  EXPECT_TRUE(v.ok()) << v.problem;
  EXPECT_EQ(v.rows, 4u);
}

TEST_F(GateAuditRecovery, OnlyTheOwnerCanReadTheLog) {
  const mode_t old_mask = ::umask(0);
  const fs::path log = dir_ / "new/calls.jsonl";
  limit(0);
  auto first = append_at(log, row_with("a"));
  auto second = append_at(log, row_with("b"));  // sealed: a new live file
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value() && second.has_value());
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir_ / "new"), 0700u);
  EXPECT_EQ(mode(log), 0600u);
  EXPECT_EQ(mode(dir_ / "new/calls.000000000001.jsonl"), 0600u);
}

// A live file found open to others is closed to them before a row goes in.
TEST_F(GateAuditRecovery, ALogOpenToOthersIsClosedBeforeARowGoesIn) {
  const fs::path log = dir_ / "loose/calls.jsonl";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "";
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  ASSERT_TRUE(append_at(log, row_with("a")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(GateAuditRecovery, SyncedAppendsAcrossSealsKeepTheChain) {
  limit(1500);
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(add("synced", Durability::Synced), static_cast<std::uint64_t>(i));
  EXPECT_GE(segments(live()).size(), 2u);
  const Verdict v = check();
  EXPECT_TRUE(v.ok()) << v.problem;
  EXPECT_EQ(v.rows, 12u);
}

// A seal moves the live name to a new file. Until the sealed rows' new name
// is flushed into the folder, a power cut can keep the move alone, and with
// it the rows after them but none before.
TEST_F(GateAuditRecovery, ASealWhoseFolderCannotBeFlushedLeavesTheLogAsItWas) {
  limit(1);
  for (const auto durability : {Durability::Buffered, Durability::Synced}) {
    const fs::path folder = dir_ / (durability == Durability::Synced ? "synced" : "buffered");
    const fs::path log = folder / "calls.jsonl";
    ASSERT_TRUE(append_at(log, row_with("first"), Durability::Synced).has_value());
    const std::string before = slurp(log);
    {
      zu_testing::FailingFileCall failing(zu_testing::FailingFileCall::Call::Fsync, folder);
      EXPECT_FALSE(append_at(log, row_with("second"), durability).has_value());
    }
    EXPECT_EQ(slurp(log), before);
    EXPECT_TRUE(segments(log).empty());
  }
}

}  // namespace
}  // namespace zu_gate::audit
