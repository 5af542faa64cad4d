/*
 * Runs real `sh` children through `run_captured`, `run_with_input` and `spawn_detached`, and
 * checks what each call reports and what it leaves behind. Results are judged by captured text,
 * exit status and files the child writes. The two helpers read `/proc` to find children of this
 * process, so a child that was never waited for shows up as a zombie. That view covers the whole
 * process, so a child left over from one test would also fail later checks.
 */
#include "bramble_native/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "test_support.hpp"
#include "zu_testing/temp_dir.hpp"

namespace bramble_native {
namespace {

namespace fs = std::filesystem;

// Children of this process that still have an entry (running or zombie).
std::vector<std::string> child_states() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // A process may exit between the listing and this read, and many `/proc` entries are no
    // process at all; both fail here and are skipped.
    if (!std::getline(in, line)) continue;
    // The name in parentheses may itself hold spaces or `)`, so the last `)` ends it: `42 (a) b) Z
    // 7` gives state `Z` and parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::istringstream rest(line.substr(close + 2));
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(entry.path().filename().string() + ":" + state);
  }
  return out;
}

// Polls because a detached child is reaped some time after the spawn returns; the first empty list
// ends the wait.
bool no_children_within(std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (child_states().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ZuNetProcess, RunCapturedTakesBothStreamsAndTheStatus) {
  auto run = run_captured("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_EQ(run->status, 3);
  EXPECT_TRUE(child_states().empty());
}

TEST(ZuNetProcess, RunCapturedReadsNothingFromStdin) {
  auto run = run_captured("sh", {"-c", "cat; echo done"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "done\n");
}

TEST(ZuNetProcess, MissingProgramIsTheSystemsText) {
  auto run = run_captured("zu-net-no-such-program", {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
  auto fed = run_with_input("zu-net-no-such-program", {}, "x");
  EXPECT_FALSE(fed.started);
  EXPECT_EQ(fed.start_error, "No such file or directory (os error 2)");
  auto detached = spawn_detached("zu-net-no-such-program", {});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error(), "No such file or directory (os error 2)");
}

TEST(ZuNetProcess, LongOutputIsBoundedAndDrained) {
  // `sh` reaches the `echo` only after `head` has ended, so a reader that stopped at the bound
  // with the pipe open would hang here.
  auto run = run_captured("sh", {"-c", "head -c 3000000 /dev/zero; echo tail >&2"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), kMaxCapture);
  EXPECT_EQ(run->err, "tail\n");
  EXPECT_EQ(run->status, 0);
}

TEST(ZuNetProcess, InputIsFedWholeAndClosed) {
  zu_testing::TempDir dir;
  const auto file = dir / "got";
  // The first argument after the script becomes `$0`. `cat` ends only at end of input, so the call
  // returns only if the pipe is closed.
  auto fed = run_with_input("sh", {"-c", "cat > \"$0\"", file.string()}, "token-bytes");
  EXPECT_TRUE(fed.started);
  EXPECT_TRUE(fed.input_written) << fed.write_error;
  EXPECT_EQ(fed.status, 0);
  EXPECT_EQ(zu_net_test::read_text(file), "token-bytes");
}

TEST(ZuNetProcess, ChildIsReapedWhenItsInputCannotBeWritten) {
  // The child leaves at once; 4 MiB cannot fit a pipe, so the write fails
  // (EPIPE) and must neither end this process nor leave a zombie.
  std::string big(4u << 20, 'x');
  auto fed = run_with_input("sh", {"-c", "exit 7"}, big);
  EXPECT_TRUE(fed.started);
  EXPECT_FALSE(fed.input_written);
  EXPECT_EQ(fed.write_error, "Broken pipe (os error 32)");
  // The exit status is still collected after the failed write.
  EXPECT_EQ(fed.status, 7);
  EXPECT_TRUE(child_states().empty()) << child_states().size();
}

TEST(ZuNetProcess, DetachedChildIsReapedInTheBackground) {
  ASSERT_TRUE(spawn_detached("sh", {"-c", "exit 0"}));
  EXPECT_TRUE(no_children_within(std::chrono::seconds(10)));
}

TEST(ZuNetProcess, DetachedChildRunsInItsOwnSession) {
  zu_testing::TempDir dir;
  const auto file = dir / "sid";
  // Field 6 of `stat` is the session id, and `$$` is the shell itself, not `cut`.
  ASSERT_TRUE(spawn_detached("sh", {"-c", "cut -d' ' -f6 /proc/$$/stat > \"$0\"", file.string()}));
  // Waiting for the child to be gone means the file is complete before it is read.
  ASSERT_TRUE(no_children_within(std::chrono::seconds(10)));
  std::string sid = zu_net_test::read_text(file);
  EXPECT_NE(std::atoi(sid.c_str()), ::getsid(0)) << sid;
}

}  // namespace
}  // namespace bramble_native
