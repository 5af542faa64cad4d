#include "zu/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "zu_testing/program.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Children of this process that still have an entry (running or zombie).
std::vector<std::string> child_states() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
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

bool no_children_within(std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (child_states().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Running, not dead and waiting to be reaped by whoever inherited it.
bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Standard input from /dev/null, both outputs captured.
zu::ChildSpec captured(std::vector<std::string> argv) {
  zu::ChildSpec spec(std::move(argv));
  spec.in = zu::ChildStream::null();
  spec.out = zu::ChildStream::pipe();
  spec.err = zu::ChildStream::pipe();
  return spec;
}

// Input through a pipe, output discarded.
zu::Expected<zu::RunResult, zu::Error> fed(std::vector<std::string> argv, std::string input) {
  zu::ChildSpec spec(std::move(argv));
  spec.out = zu::ChildStream::null();
  spec.err = zu::ChildStream::null();
  zu::RunOptions options;
  options.input = std::move(input);
  return zu::run(std::move(spec), options);
}

TEST(CommonChildProcess, RunCapturedTakesBothStreamsAndTheStatus) {
  auto run = zu::run(captured({"sh", "-c", "printf out; printf err >&2; exit 3"}));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_EQ(run->status.code(), 3);
  EXPECT_TRUE(child_states().empty());
}

TEST(CommonChildProcess, RunCapturedReadsNothingFromStdin) {
  auto run = zu::run(captured({"sh", "-c", "cat; echo done"}));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "done\n");
}

TEST(CommonChildProcess, MissingProgramIsTheSystemsText) {
  auto run = zu::run(captured({"zu-net-no-such-program"}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "No such file or directory (os error 2)");
  auto input = fed({"zu-net-no-such-program"}, "x");
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().message(), "No such file or directory (os error 2)");
  auto detached = zu::start_detached(zu::ChildSpec({"zu-net-no-such-program"}));
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "No such file or directory (os error 2)");
  // The same through fork and exec.
  zu::ChildSpec forking({"zu-net-no-such-program"});
  forking.end_with_parent = true;
  auto forked = zu::Child::start(forking);
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(child_states().empty());
}

TEST(CommonChildProcess, LongOutputIsBoundedAndDrained) {
  auto run = zu::run(captured({"sh", "-c", "head -c 3000000 /dev/zero; echo tail >&2"}));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), zu::RunOptions{}.max_capture);
  EXPECT_EQ(run->err, "tail\n");
  EXPECT_EQ(run->status.code(), 0);
}

TEST(CommonChildProcess, InputIsFedWholeAndClosed) {
  zu_testing::TempDir dir;
  const auto file = dir / "got";
  const std::string big(3u << 20, 'x');  // more than a pipe holds
  for (const std::string& input : {std::string("token-bytes"), big}) {
    auto run = fed({"sh", "-c", "cat > \"$0\"", file.string()}, input);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->input_error) << run->input_error->message();
    EXPECT_EQ(run->status.code(), 0);
    EXPECT_EQ(zu_testing::read_file_text(file), input);
  }
}

TEST(CommonChildProcess, ChildIsReapedWhenItsInputCannotBeWritten) {
  // The child leaves at once; 4 MiB cannot fit a pipe, so the write fails
  // (EPIPE) and must neither end this process nor leave a zombie.
  std::string big(4u << 20, 'x');
  auto run = fed({"sh", "-c", "exit 7"}, big);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->input_error);
  EXPECT_EQ(run->input_error->message(), "Broken pipe (os error 32)");
  EXPECT_EQ(run->status.code(), 7);
  EXPECT_TRUE(child_states().empty()) << child_states().size();
}

TEST(CommonChildProcess, DetachedChildIsReapedInTheBackground) {
  ASSERT_TRUE(zu::start_detached(zu::ChildSpec({"sh", "-c", "exit 0"})));
  EXPECT_TRUE(no_children_within(std::chrono::seconds(10)));
}

TEST(CommonChildProcess, DetachedChildRunsInItsOwnSession) {
  zu_testing::TempDir dir;
  const auto file = dir / "sid";
  zu::ChildSpec spec({"sh", "-c", "cut -d' ' -f6 /proc/$$/stat > \"$0\"", file.string()});
  spec.in = zu::ChildStream::null();
  ASSERT_TRUE(zu::start_detached(std::move(spec)));
  ASSERT_TRUE(no_children_within(std::chrono::seconds(10)));
  std::string sid = zu_testing::read_file_text(file);
  EXPECT_NE(std::atoi(sid.c_str()), ::getsid(0)) << sid;
}

TEST(CommonChildProcess, TimeLimitKillsTheWholeGroup) {
  zu_testing::TempDir dir;
  const auto pid_file = dir / "pid";
  zu::ChildSpec spec = captured({"sh", "-c", "sleep 60 & echo $! > \"$0\"; wait", pid_file.string()});
  spec.group = zu::ChildSpec::Group::Own;
  zu::RunOptions options;
  options.limit = 3s;  // room for the shell to write the pid first, even on a loaded machine
  auto run = zu::run(std::move(spec), options);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal(), SIGKILL);
  EXPECT_EQ(run->status.text(), "signal: 9 (SIGKILL)");
  const int grandchild = std::atoi(zu_testing::read_file_text(pid_file).c_str());
  ASSERT_GT(grandchild, 0);
  // Killed with its group; dying takes the kernel a moment.
  for (int i = 0; i < 500 && process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(grandchild));
}

TEST(CommonChildProcess, TimeLimitHoldsOnceTheStreamsAreClosedOrWereNeverPiped) {
  zu::ChildSpec closing = captured({"sh", "-c", "exec >&- 2>&-; sleep 20"});
  zu::ChildSpec unpiped({"sleep", "20"});
  unpiped.in = zu::ChildStream::null();
  unpiped.out = zu::ChildStream::null();
  unpiped.err = zu::ChildStream::null();
  for (zu::ChildSpec& spec : {std::ref(closing), std::ref(unpiped)}) {
    zu::RunOptions options;
    options.limit = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto run = zu::run(spec, options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out) << spec.argv.back();
    EXPECT_EQ(run->status.signal(), SIGKILL) << spec.argv.back();
    EXPECT_LT(took, 10s) << spec.argv.back();
  }
  EXPECT_TRUE(child_states().empty());
}

TEST(CommonChildProcess, EnvironmentFolderAndStreamsAsAsked) {
  zu_testing::TempDir dir;
  ::setenv("ZU_CHILD_TEST_DROP", "old", 1);
  zu::ChildSpec spec =
      captured({"sh", "-c", "echo \"$ZU_CHILD_TEST_SET:${ZU_CHILD_TEST_DROP-unset}:$(pwd)\"; echo e >&2"});
  spec.env = {{"ZU_CHILD_TEST_SET", "a"}, {"ZU_CHILD_TEST_SET", "b"}, {"ZU_CHILD_TEST_DROP", std::nullopt}};
  spec.dir = dir.path();
  spec.err_to_out = true;
  auto run = zu::run(std::move(spec));
  ::unsetenv("ZU_CHILD_TEST_DROP");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "b:unset:" + fs::canonical(dir.path()).string() + "\ne\n");
  EXPECT_EQ(run->err, "");
}

// Only the selected variables are inherited; the changes still apply.
TEST(CommonChildProcess, InheritOnlyTheSelectedVariables) {
  ::setenv("ZU_CHILD_TEST_KEEP", "k", 1);
  ::setenv("ZU_CHILD_TEST_P_ONE", "1", 1);
  ::setenv("ZU_CHILD_TEST_SECRET", "s", 1);
  zu::ChildSpec spec = captured({"/usr/bin/env"});
  spec.inherit_only = std::vector<std::string>{"ZU_CHILD_TEST_KEEP", "ZU_CHILD_TEST_P_*", "ZU_CHILD_TEST_KEE"};
  spec.env = {{"ZU_CHILD_TEST_SET", "a"}};
  auto run = zu::run(std::move(spec));
  for (const char* name : {"ZU_CHILD_TEST_KEEP", "ZU_CHILD_TEST_P_ONE", "ZU_CHILD_TEST_SECRET"}) ::unsetenv(name);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "ZU_CHILD_TEST_KEEP=k\nZU_CHILD_TEST_P_ONE=1\nZU_CHILD_TEST_SET=a\n");
}

TEST(CommonChildProcess, OutputToFilesAndPassedDescriptors) {
  zu_testing::TempDir dir;
  auto extra = zu::make_pipe();
  ASSERT_TRUE(extra);
  zu::ChildSpec spec({"sh", "-c", "echo one; echo two >&2; echo three >&3"});
  spec.out = zu::ChildStream::to_file(dir / "out");
  spec.err = zu::ChildStream::to_file(dir / "out", true);
  spec.pass_fds = {{extra->write.get(), 3}};
  auto run = zu::run(std::move(spec));
  ASSERT_TRUE(run);
  extra->write.reset();
  char buf[16] = {};
  EXPECT_EQ(::read(extra->read.get(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf), "three\n");
  const std::string out = zu_testing::read_file_text(dir / "out");
  EXPECT_NE(out.find("one\n"), std::string::npos) << out;
  EXPECT_NE(out.find("two\n"), std::string::npos) << out;
}

TEST(CommonChildProcess, DroppingAChildKillsAndReapsIt) {
  int pid = -1;
  {
    auto child = zu::Child::start(zu::ChildSpec({"sleep", "60"}));
    ASSERT_TRUE(child);
    pid = child->pid();
    auto early = child->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
  }
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(child_states().empty());
}

TEST(CommonChildProcess, StartsWithDefaultSignalsWhateverTheParentIgnores) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGTERM, &ignore, &previous);
  auto child = zu::Child::start(zu::ChildSpec({"sleep", "60"}));
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(child);
  child->signal(SIGTERM);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_EQ(status->shell_code(), 128 + SIGTERM);
}

}  // namespace
