/*
 * Starts real programs, mostly sh scripts, through zu::run, zu::Child::start and
 * zu::start_detached, and checks what comes back: output, status, errors, and which processes and
 * descriptors remain. captured() and fed() build the common specs, and the tests then change
 * single fields such as group, env or pass_fds. Several tests end by requiring child_states() to
 * be empty; it looks at the children of the whole test process, so a child left behind by one test
 * can fail a later one. Setting end_with_parent selects the start through fork and exec, and some
 * tests run both ways.
 */
#include "zu/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "zu_testing/heap.hpp"
#include "zu_testing/processes.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/program.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Children of this process that still have an entry (running or zombie).
std::vector<std::string> child_states() {
  // An empty result means that each child has been waited for, not merely that it has ended.
  std::vector<std::string> out;
  for (const auto& child : zu_testing::children()) out.push_back(std::to_string(child.pid) + ":" + child.state);
  return out;
}

// A descriptor opened as Boost.Asio opens its sockets: without
// close-on-exec.
zu::UniqueFd leaky_socket(int type) {
  return zu::UniqueFd(::socket(AF_INET, type, 0));
}

// As an Asio acceptor opens: the port may be bound again while closed
// connections on it linger.
zu::UniqueFd reusing_socket() {
  zu::UniqueFd fd = leaky_socket(SOCK_STREAM);
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

// Port and address are stored in network byte order. Binding to port 0 lets the kernel choose a
// free port, which port_of() then reads back.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool bind_to(int fd, std::uint16_t port) {
  const sockaddr_in addr = loopback(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

// Polls every 20 ms, because the tests that use it start detached children and do not wait for
// them themselves. False means some child was still there at the limit.
bool no_children_within(std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (child_states().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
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
  // The input travels in the options, while spec.in keeps its default. A failure to write it comes
  // back in input_error of the result, not as a failed run.
  options.input = std::move(input);
  return zu::run(std::move(spec), options);
}

TEST(CommonChildProcess, RunCapturedTakesBothStreamsAndTheStatus) {
  // Different text on each stream shows that neither is mixed into the other, and the 3 that a
  // non-zero exit is a result, not an error of run().
  auto run = zu::run(captured({"sh", "-c", "printf out; printf err >&2; exit 3"}));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_EQ(run->status.code(), 3);
  EXPECT_TRUE(child_states().empty());
}

TEST(CommonChildProcess, RunCapturedReadsNothingFromStdin) {
  // cat reads until end of input, which /dev/null gives at once; on an inherited terminal it would
  // wait and "done" would not be printed.
  auto run = zu::run(captured({"sh", "-c", "cat; echo done"}));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "done\n");
}

TEST(CommonChildProcess, MissingProgramIsTheSystemsText) {
  // A failed start must come back as an error of the call itself, not as an exit status such as
  // the 127 a shell gives.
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
  // The child writes 3,000,000 bytes, but no more than max_capture may be kept. The rest must
  // still be read: a full pipe would block head, and the shell would reach neither the echo nor
  // its exit with 0.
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
    // After sh -c, the first argument behind the script becomes $0, so the path needs no quoting
    // inside the script. The 3 MiB input gets through only as cat empties the pipe, so feeding
    // must go on while the child runs. cat stops at end of input, so the run's return also shows
    // that the write end was closed.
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
  // The failed write is reported beside the status, not in place of it: the run itself succeeds
  // and the exit code 7 can still be read.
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
  // Field 6 of /proc/PID/stat is the session id, and $$ is the shell's own pid. Cutting at spaces
  // works because the program name in field 2, "(sh)", holds none.
  zu::ChildSpec spec({"sh", "-c", "cut -d' ' -f6 /proc/$$/stat > \"$0\"", file.string()});
  spec.in = zu::ChildStream::null();
  ASSERT_TRUE(zu::start_detached(std::move(spec)));
  // The file is sure to be complete only once the shell has ended, so it is read after the child
  // is gone.
  ASSERT_TRUE(no_children_within(std::chrono::seconds(10)));
  std::string sid = zu_testing::read_file_text(file);
  EXPECT_NE(std::atoi(sid.c_str()), ::getsid(0)) << sid;
}

TEST(CommonChildProcess, TimeLimitKillsTheWholeGroup) {
  zu_testing::TempDir dir;
  const auto pid_file = dir / "pid";
  // The shell puts sleep in the background, writes its pid ($!) and waits. Killing the shell alone
  // would leave sleep running with both pipes open, so the limit has to reach the whole group.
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
  for (int i = 0; i < 500 && zu_testing::process_running(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(zu_testing::process_running(grandchild));
}

TEST(CommonChildProcess, GroupLeftHoldingTheOutputIsKilledOnceTheChildEnds) {
  for (const auto group : {zu::ChildSpec::Group::Own, zu::ChildSpec::Group::Session}) {
    zu_testing::TempDir dir;
    const auto pid_file = dir / "pid";
    // The shell ends at once; the job it leaves behind keeps both outputs open.
    zu::ChildSpec spec = captured({"sh", "-c", "sleep 60 & echo $! > \"$0\"; echo done", pid_file.string()});
    spec.group = group;
    zu::RunOptions options;
    // Far below the 60 s of sleep, so a run that waited for the outputs to close would show up as
    // timed_out.
    options.limit = 10s;
    auto run = zu::run(std::move(spec), options);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->status.text(), "exit status: 0");
    EXPECT_EQ(run->out, "done\n");
    const int grandchild = std::atoi(zu_testing::read_file_text(pid_file).c_str());
    ASSERT_GT(grandchild, 0);
    // At most 500 waits of 10 ms, about 5 s, for the killed process to disappear.
    for (int i = 0; i < 500 && zu_testing::process_running(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(zu_testing::process_running(grandchild));
  }
}

TEST(CommonChildProcess, TimeLimitHoldsOnceTheStreamsAreClosedOrWereNeverPiped) {
  // This child closes its own outputs, so both pipes reach their end while it sleeps on; the
  // second one has no pipes at all. Either way the end of reading says nothing about the end of
  // the process, and the limit must still hold while waiting for it.
  zu::ChildSpec closing = captured({"sh", "-c", "exec >&- 2>&-; sleep 20"});
  zu::ChildSpec unpiped({"sleep", "20"});
  unpiped.in = zu::ChildStream::null();
  unpiped.out = zu::ChildStream::null();
  unpiped.err = zu::ChildStream::null();
  // std::ref keeps the list from copying the specs; each wrapper converts back to a reference in
  // the loop.
  for (zu::ChildSpec& spec : {std::ref(closing), std::ref(unpiped)}) {
    zu::RunOptions options;
    options.limit = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto run = zu::run(spec, options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out) << spec.argv.back();
    EXPECT_EQ(run->status.signal(), SIGKILL) << spec.argv.back();
    // 10 s lies between the 300 ms limit and the 20 s sleep: it leaves room for a slow machine,
    // yet a run that waited for the child's own end would fail.
    EXPECT_LT(took, 10s) << spec.argv.back();
  }
  EXPECT_TRUE(child_states().empty());
}

TEST(CommonChildProcess, EnvironmentFolderAndStreamsAsAsked) {
  zu_testing::TempDir dir;
  ::setenv("ZU_CHILD_TEST_DROP", "old", 1);
  zu::ChildSpec spec =
      captured({"sh", "-c", "echo \"$ZU_CHILD_TEST_SET:${ZU_CHILD_TEST_DROP-unset}:$(pwd)\"; echo e >&2"});
  // Changes apply in order, so "b" replaces "a". A change without a value removes the variable:
  // the script's ${NAME-unset} prints "unset" only for a variable that is not set, and would print
  // nothing for an empty one.
  spec.env = {{"ZU_CHILD_TEST_SET", "a"}, {"ZU_CHILD_TEST_SET", "b"}, {"ZU_CHILD_TEST_DROP", std::nullopt}};
  spec.dir = dir.path();
  spec.err_to_out = true;
  auto run = zu::run(std::move(spec));
  ::unsetenv("ZU_CHILD_TEST_DROP");
  ASSERT_TRUE(run);
  // The shell reports the resolved folder, so canonical() resolves any link in the temporary path
  // before the comparison. With err_to_out the "e" line lands in out and err stays empty.
  EXPECT_EQ(run->out, "b:unset:" + fs::canonical(dir.path()).string() + "\ne\n");
  EXPECT_EQ(run->err, "");
}

// A zero byte cannot pass to a program: it is refused, not cut off there.
TEST(CommonChildProcess, RefusesAZeroByteInArgumentsOrEnvironment) {
  // The length is given because the literal alone would be taken up to its zero byte, leaving just
  // "a".
  const std::string nul("a\0b", 3);
  zu::ChildSpec in_argument = captured({"echo", nul});
  zu::ChildSpec in_value = captured({"true"});
  in_value.env = {{"ZU_CHILD_TEST_SET", nul}};
  zu::ChildSpec in_name = captured({"true"});
  in_name.env = {{nul, "v"}};
  for (zu::ChildSpec* spec : {&in_argument, &in_value, &in_name}) {
    auto run = zu::run(std::move(*spec));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), zu::Error::from_errno(EINVAL).message());
  }
}

// Only the selected variables are inherited; the changes still apply.
// The texts of the child's environment may be secrets: none of their
// copies is freed unwiped, neither one a later change of the same name
// replaces nor the remains of a short one moved when an inherited variable
// is dropped.
TEST(CommonChildProcess, StartingFreesNoCopyOfAVariablesValue) {
#if ZU_TESTING_UNDER_ASAN
  const zu_testing::ScopedEnv inherited("ZU_CHILD_TEST_DROP", "old");
  // Its 47 characters need a heap block of their own, while the 6 of the short one fit inside the
  // std::string object in the usual libraries, so those bytes lie in whatever block holds the
  // string.
  const std::string long_secret = "s3cr3t-" + std::string(40, 'x');
  const std::string short_secret = "s-4711";
  const std::vector<std::vector<zu::EnvChange>> cases = {
      {{"ZU_CHILD_TEST_SET", long_secret}, {"ZU_CHILD_TEST_SET", std::nullopt}},
      {{"ZU_CHILD_TEST_SET", long_secret}, {"ZU_CHILD_TEST_SET", "other"}},
      {{"PIN", short_secret}, {"ZU_CHILD_TEST_DROP", std::nullopt}},
  };
  for (const auto& changes : cases) {
    // The first change of each case carries the secret and must have a value, since it is
    // dereferenced unchecked.
    const std::string& secret = *changes.front().value;
    zu::ChildSpec spec({"true"});
    spec.env = changes;
    // Made after the spec is filled and read while the spec still lives, so the spec's own copies
    // are not among the freed blocks counted.
    zu_testing::FreedBlocksHolding freed(secret);
    ASSERT_TRUE(freed.hooked());
    auto child = zu::Child::start(spec);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(freed.found(), 0) << changes.back().name;
  }
#else
  GTEST_SKIP() << "needs the sanitizer's free hook";
#endif
}

TEST(CommonChildProcess, InheritOnlyTheSelectedVariables) {
  ::setenv("ZU_CHILD_TEST_KEEP", "k", 1);
  ::setenv("ZU_CHILD_TEST_P_ONE", "1", 1);
  ::setenv("ZU_CHILD_TEST_SECRET", "s", 1);
  zu::ChildSpec spec = captured({"/usr/bin/env"});
  // A trailing * matches by prefix, so "ZU_CHILD_TEST_P_*" takes in P_ONE. "ZU_CHILD_TEST_KEE" has
  // no star and names no variable that is set, so it must add nothing; SECRET is covered by no
  // entry.
  spec.inherit_only = std::vector<std::string>{"ZU_CHILD_TEST_KEEP", "ZU_CHILD_TEST_P_*", "ZU_CHILD_TEST_KEE"};
  spec.env = {{"ZU_CHILD_TEST_SET", "a"}};
  auto run = zu::run(std::move(spec));
  // Removed before the assertion, which leaves the test on failure and would keep them set for
  // later tests.
  for (const char* name : {"ZU_CHILD_TEST_KEEP", "ZU_CHILD_TEST_P_ONE", "ZU_CHILD_TEST_SECRET"}) ::unsetenv(name);
  ASSERT_TRUE(run);
  // The whole output is compared, so one more variable getting through fails the test.
  EXPECT_EQ(run->out, "ZU_CHILD_TEST_KEEP=k\nZU_CHILD_TEST_P_ONE=1\nZU_CHILD_TEST_SET=a\n");
}

TEST(CommonChildProcess, OutputToFilesAndPassedDescriptors) {
  zu_testing::TempDir dir;
  auto extra = zu::make_pipe();
  ASSERT_TRUE(extra);
  zu::ChildSpec spec({"sh", "-c", "echo one; echo two >&2; echo three >&3"});
  spec.out = zu::ChildStream::to_file(dir / "out");
  spec.err = zu::ChildStream::to_file(dir / "out", true);
  // Each pair is a descriptor of this process and the number it takes in the child, so the
  // script's >&3 writes into the pipe.
  spec.pass_fds = {{extra->write.get(), 3}};
  auto run = zu::run(std::move(spec));
  ASSERT_TRUE(run);
  // With the last write end closed, an empty pipe gives 0 at the read below instead of blocking
  // the test. "three\n" is 6 bytes, and the zeroed buffer ends the text.
  extra->write.reset();
  char buf[16] = {};
  EXPECT_EQ(::read(extra->read.get(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf), "three\n");
  const std::string out = zu_testing::read_file_text(dir / "out");
  EXPECT_NE(out.find("one\n"), std::string::npos) << out;
  EXPECT_NE(out.find("two\n"), std::string::npos) << out;
}

// Whatever this process has open without close-on-exec (sockets, files)
// stays here: the child gets its streams and what is passed on purpose.
TEST(CommonChildProcess, ChildGetsOnlyItsStreamsAndPassedDescriptors) {
  zu_testing::TempDir dir;
  const auto secret = dir / "key";
  // The temporary stream ends with the statement, which flushes and closes the file before it is
  // opened for reading.
  std::ofstream(secret) << "key-bytes";
  zu::UniqueFd file(::open(secret.c_str(), O_RDONLY));
  zu::UniqueFd socket = leaky_socket(SOCK_STREAM);
  ASSERT_TRUE(file && socket);
  // Past the passed descriptor's number, and below it.
  zu::UniqueFd high(::fcntl(file.get(), F_DUPFD, 40));
  ASSERT_TRUE(high);
  auto extra = zu::make_pipe();
  ASSERT_TRUE(extra);
  for (const bool forked : {false, true}) {
    zu::ChildSpec spec = captured({"sh", "-c", "ls /proc/$$/fd"});
    spec.pass_fds = {{extra->write.get(), 20}};
    spec.end_with_parent = forked;
    auto run = zu::run(std::move(spec));
    ASSERT_TRUE(run) << run.error().message();
    // The three streams and the passed 20 are all that may be listed; the file, the socket and the
    // copy from 40 up must be gone, whichever way the child was started.
    EXPECT_EQ(run->out, "0\n1\n2\n20\n") << (forked ? "fork and exec" : "spawn");
  }
}

// Through fork and exec a failed start is reported over a pipe of its own,
// whichever numbers the passed descriptors take in the child.
TEST(CommonChildProcess, FailedStartIsReportedWhateverNumberIsPassed) {
  auto extra = zu::make_pipe();
  ASSERT_TRUE(extra);
  // A new pipe takes the lowest free numbers. If those are 5 and 6, the passed descriptor is asked
  // for at 5, then at 6, just where the reporting pipe may lie; putting it there without moving
  // that pipe first would lose the report.
  for (int offset = 0; offset < 2; ++offset) {
    // The numbers the next pipe takes.
    const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(lowest, 3);
    ::close(lowest);
    zu::ChildSpec spec({"zu-net-no-such-program"});
    spec.end_with_parent = true;
    spec.pass_fds = {{extra->write.get(), lowest + offset}};
    auto started = zu::Child::start(spec);
    ASSERT_FALSE(started) << offset;
    EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
  }
  extra->write.reset();
  char byte = 0;
  // 0 means end of file: no child still holds the write end, and no error report was written into
  // the passed pipe by mistake.
  EXPECT_EQ(::read(extra->read.get(), &byte, 1), 0);
}

// A long-lived child must not keep a listening port or a connection the
// parent has closed.
TEST(CommonChildProcess, ClosedSocketsAreNotKeptOpenByAChild) {
  zu::UniqueFd listener = reusing_socket();
  ASSERT_TRUE(bind_to(listener.get(), 0));
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const std::uint16_t port = port_of(listener.get());
  zu::UniqueFd ours = leaky_socket(SOCK_STREAM);
  const sockaddr_in to = loopback(port);
  // The kernel completes the connection in the listen queue before accept() is called, so one
  // thread can play both ends.
  ASSERT_EQ(::connect(ours.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  zu::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(peer);

  zu::ChildSpec spec({"sleep", "60"});
  spec.in = zu::ChildStream::null();
  spec.out = zu::ChildStream::null();
  spec.err = zu::ChildStream::null();
  spec.group = zu::ChildSpec::Group::Session;
  auto child = zu::Child::start(spec);
  ASSERT_TRUE(child);
  // These sockets were open without close-on-exec when the child started, and sleep outlives both
  // closes. A copy in the child would keep the port listening and the connection open.
  listener.reset();
  ours.reset();

  // A restart binds the port again: refused only while some process still
  // listens on it.
  zu::UniqueFd again = reusing_socket();
  EXPECT_TRUE(bind_to(again.get(), port)) << std::strerror(errno);
  // The peer sees the end of the connection at once.
  pollfd wait{peer.get(), POLLIN, 0};
  // If the child still held the connection, poll would return 0 after 2 s; the assertion then
  // leaves before the read, which would block.
  ASSERT_EQ(::poll(&wait, 1, 2000), 1);
  char byte = 0;
  EXPECT_EQ(::read(peer.get(), &byte, 1), 0);
}

TEST(CommonChildProcess, DroppingAChildKillsAndReapsIt) {
  int pid = -1;
  {
    auto child = zu::Child::start(zu::ChildSpec({"sleep", "60"}));
    ASSERT_TRUE(child);
    pid = child->pid();
    auto early = child->try_wait();
    ASSERT_TRUE(early);
    // *early is false while the child is still running, so its end below is the destructor's work.
    EXPECT_FALSE(*early);
  }
  // Checked without polling: the destructor must have waited for the child before it returned.
  EXPECT_FALSE(zu_testing::process_running(pid));
  EXPECT_TRUE(child_states().empty());
}

// Whether the process ignores `sig`, by the "SigIgn:" mask of its status.
bool ignores(int pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The mask is hexadecimal, with signal n at bit n - 1: for signal 10 the shift is 9, and a
    // mask of 200 has that bit set. substr(7) drops the label, and stoull skips the blank after
    // it.
    if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
  }
  ADD_FAILURE() << "no SigIgn line for " << pid;
  // The callers expect false, so a mask that could not be read does not pass for a signal that is
  // not ignored.
  return true;
}

TEST(CommonChildProcess, IgnoresNoSignalWhateverTheParentIgnores) {
  constexpr int kIgnored[] = {SIGUSR1, SIGALRM, SIGTTOU};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous[std::size(kIgnored)] {};
  // An ignored signal stays ignored across exec, unlike a caught one, which returns to its
  // default. The child would therefore inherit these three unless starting it resets them.
  for (std::size_t i = 0; i < std::size(kIgnored); ++i) ::sigaction(kIgnored[i], &ignore, &previous[i]);
  for (const bool end_with_parent : {false, true}) {
    zu::ChildSpec spec({"sleep", "60"});
    spec.end_with_parent = end_with_parent;
    auto child = zu::Child::start(spec);
    ASSERT_TRUE(child) << child.error().message();
    for (const int sig : kIgnored) EXPECT_FALSE(ignores(child->pid(), sig)) << sigabbrev_np(sig) << end_with_parent;
  }
  for (std::size_t i = 0; i < std::size(kIgnored); ++i) ::sigaction(kIgnored[i], &previous[i], nullptr);
}

TEST(CommonChildProcess, StartsWithDefaultSignalsWhateverTheParentIgnores) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGTERM, &ignore, &previous);
  // SIGTERM is ignored just around the start, the moment at which a child takes over its parent's
  // signal settings; the old action is back before an assertion can leave the test.
  auto child = zu::Child::start(zu::ChildSpec({"sleep", "60"}));
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(child);
  child->signal(SIGTERM);
  // Had the child kept ignoring SIGTERM, this would last the full 60 s of sleep and give an exit
  // code instead of a signal.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  // The shell's convention for a death by signal: SIGTERM is 15, so the code is 143.
  EXPECT_EQ(status->shell_code(), 128 + SIGTERM);
}

}  // namespace
