#include "zu_wire/supervisor/run_logged.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "line_reader.hpp"
#include "zu_wire/debug.hpp"
#include "supervisor_fixture.hpp"

namespace zu_wire::name {
namespace {

using testing::details;
using testing::EventTap;
using testing::unique_api;
using Words = std::vector<std::string>;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    out.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

TEST(SupervisorRunLogged, StandardOutputLinesBecomeEvents) {
  zu_testing::TempDir dir;
  const std::string name = unique_api("out");
  EventTap tap(name);
  const Words words{"sh", "-c", "printf 'one\\r\\ntwo\\n\\n  last \\r'"};
  ASSERT_TRUE(run_logged(words, dir.path(), name, "build", {}));
  const auto events = tap.drain();
  // The command line first, then each line as read: a carriage return is
  // dropped only before a line feed, blank lines are kept.
  EXPECT_EQ(details(events, "build"),
            (Words{"sh -c printf 'one\\r\\ntwo\\n\\n  last \\r'", "one", "two", "", "  last \r"}));
  const auto lines = watch().first;
  const auto blank = std::find_if(lines.begin(), lines.end(),
                                  [&](const std::string& l) { return l.ends_with(" build " + name + " "); });
  EXPECT_NE(blank, lines.end());
}

TEST(SupervisorRunLogged, ErrorOutputIsCutAtCarriageReturnsAndMirrored) {
  zu_testing::TempDir dir;
  const std::string name = unique_api("err");
  EventTap tap(name);
  ::testing::internal::CaptureStderr();
  const auto done = run_logged({"sh", "-c", "printf ' 10%%\\r50%%\\r \\r100%% \\n' >&2; printf 'tail' >&2"}, dir.path(),
                               name, "clone", {});
  const std::string mirrored = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(details(tap.drain(), "clone"), (Words{"sh -c printf ' 10%%\\r50%%\\r \\r100%% \\n' >&2; printf 'tail' >&2",
                                                  "10%", "50%", "100%", "tail"}));
  EXPECT_EQ(split_lines(mirrored), (Words{"zu-door: clone " + name + ": 10%", "zu-door: clone " + name + ": 50%",
                                          "zu-door: clone " + name + ": 100%", "zu-door: clone " + name + ": tail"}));
}

// A cell's build (or a manifest's API name) may hold terminal control
// sequences: on the supervisor's standard error they are shown, not obeyed.
TEST(SupervisorRunLogged, ControlCharactersAreNotMirroredToTheTerminal) {
  zu_testing::TempDir dir;
  const std::string name = unique_api("esc") + "\x1b[2J";
  ::testing::internal::CaptureStderr();
  const auto done = run_logged({"sh", "-c", "printf '\\033]0;title\\007\\033[31mred\\033[0m\\tx\\b\\n' >&2"},
                               dir.path(), name, "build", {});
  const std::string mirrored = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(mirrored, "zu-door: build " + name.substr(0, name.size() - 4) +
                          "\\u{1b}[2J: \\u{1b}]0;title\\u{7}\\u{1b}[31mred\\u{1b}[0m\tx\\u{8}\n");
}

TEST(SupervisorRunLogged, ErrorOutputThatIsNotUtf8IsReadLeniently) {
  zu_testing::TempDir dir;
  const std::string name = unique_api("lossy");
  EventTap tap(name);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_logged({"sh", "-c", "printf 'a\\377b\\n' >&2"}, dir.path(), name, "build", {}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(details(tap.drain(), "build").back(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(SupervisorRunLogged, StandardOutputThatIsNotUtf8IsReadToTheEnd) {
  zu_testing::TempDir dir;
  const std::string name = unique_api("bad-out");
  EventTap tap(name);
  ::testing::internal::CaptureStderr();
  // After the bad line, more output than a pipe holds (about 100 KB): a
  // reader that gave up would kill the command with SIGPIPE.
  const auto done = run_logged(
      {"sh", "-c",
       "printf 'good\\n\\377bad\\n'; i=0; while [ $i -lt 3000 ]; do echo line-$i-0123456789abcdefghijklmn; "
       "i=$((i+1)); done; echo after; printf 'e1\\n' >&2"},
      dir.path(), name, "build", {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  const auto logged = details(tap.drain(), "build");
  ASSERT_EQ(logged.size(), 1u + 2u + 3000u + 2u);
  EXPECT_EQ(logged[1], "good");
  EXPECT_EQ(logged[2], "\xEF\xBF\xBD" "bad");
  EXPECT_EQ(logged[3], "line-0-0123456789abcdefghijklmn");
  EXPECT_NE(std::find(logged.begin(), logged.end(), "after"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "e1"), logged.end());
}

// Commands that never end, one holding the pipes through a child of its
// own, one with its output closed: each is killed with its whole group at
// the limit and fails naming it.
TEST(SupervisorRunLogged, TheTimeLimitKillsTheProcessGroup) {
  zu_testing::TempDir dir;
  for (const std::string script : {"sleep 30 & echo started; wait", "exec >/dev/null 2>&1; sleep 30"}) {
    const Words words{"sh", "-c", script};
    const auto start = std::chrono::steady_clock::now();
    const auto done = run_logged(words, dir.path(), unique_api("slow"), "build", {}, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << script;
    ASSERT_FALSE(done) << script;
    EXPECT_EQ(done.error(), quoted_list(words) +
                                ": still running after the time limit of 300 ms, so it was killed with its process "
                                "group (ZU_WIRE_CMD_LIMIT_S sets the limit in seconds)");
  }
}

// A command that ends while a process it left in the background still
// holds its output: the command's own end is the result, at once, with the
// output it wrote; the time limit is not waited for.
TEST(SupervisorRunLogged, AProcessLeftBehindDoesNotHoldTheCommand) {
  zu_testing::TempDir dir;
  const std::string name = unique_api("left");
  EventTap tap(name);
  const Words words{"sh", "-c", "sleep 30 & echo $! > leftover; echo done; printf tail; exit 3"};
  const auto start = std::chrono::steady_clock::now();
  const auto done = run_logged(words, dir.path(), name, "build", {}, std::chrono::seconds(4));
  const auto took = std::chrono::steady_clock::now() - start;
  if (const auto pid = std::atoi(testing::read_text(dir / "leftover").c_str()); pid > 0) ::kill(pid, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), quoted_list(words) + ": exit status: 3");
  EXPECT_EQ(details(tap.drain(), "build"), (Words{"sh -c " + words[2], "done", "tail"}));
}

// A process left behind that never stops writing to the pipes it holds:
// the command's own end is still the result, not a kill at the limit.
TEST(SupervisorRunLogged, AProcessLeftBehindThatKeepsWritingDoesNotHoldTheCommand) {
  zu_testing::TempDir dir;
  const Words words{"sh", "-c", "yes & echo $! > leftover; sleep 0.2; exit 0"};
  const auto done = run_logged(words, dir.path(), unique_api("chatty"), "build", {}, std::chrono::seconds(3));
  if (const auto pid = std::atoi(testing::read_text(dir / "leftover").c_str()); pid > 0) ::kill(pid, SIGKILL);
  EXPECT_TRUE(done) << done.error();
}

TEST(SupervisorRunLogged, TheLimitComesFromTheEnvironment) {
  zu_testing::ScopedEnv env;
  struct Case {
    const char* value;
    std::chrono::milliseconds limit;
  };
  for (const auto& c : {Case{"90", std::chrono::seconds(90)}, Case{"0", kCommandLimit}, Case{"x", kCommandLimit},
                        Case{"-5", kCommandLimit}, Case{"99999999999999999999", kCommandLimit}}) {
    env.set(kCommandLimitVariable, c.value);
    EXPECT_EQ(command_limit(), c.limit) << c.value;
  }
  env.unset(kCommandLimitVariable);
  EXPECT_EQ(command_limit(), kCommandLimit);
}

TEST(SupervisorRunLogged, ProgramThatCannotStart) {
  zu_testing::TempDir dir;
  const std::string name = unique_api("nostart");
  EventTap tap(name);
  const auto done = run_logged({"/nonexistent/zu-prog", "x"}, dir.path(), name, "build", {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "[\"/nonexistent/zu-prog\", \"x\"]: No such file or directory (os error 2)");
  // Only the command-line event was written.
  EXPECT_EQ(details(tap.drain(), "build"), (Words{"/nonexistent/zu-prog x"}));
}

TEST(SupervisorRunLogged, MissingWorkingFolderIsAStartFailure) {
  zu_testing::TempDir dir;
  const auto done = run_logged({"true"}, dir / "missing", unique_api("nodir"), "build", {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "[\"true\"]: No such file or directory (os error 2)");
}

TEST(SupervisorRunLogged, UnsuccessfulExit) {
  zu_testing::TempDir dir;
  const auto done = run_logged({"sh", "-c", "exit 2"}, dir.path(), unique_api("exit"), "build", {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "[\"sh\", \"-c\", \"exit 2\"]: exit status: 2");
  const auto killed = run_logged({"sh", "-c", "kill -9 $$"}, dir.path(), unique_api("exit"), "build", {});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "[\"sh\", \"-c\", \"kill -9 $$\"]: signal: 9 (SIGKILL)");
}

TEST(SupervisorRunLogged, FolderEnvironmentAndNoInput) {
  zu_testing::TempDir dir;
  zu_testing::ScopedEnv env;
  env.set("CARGO_TARGET_DIR", "/inherited").set("ZU_SUPERVISOR_TEST_KEPT", "kept");
  const std::string name = unique_api("env");
  EventTap tap(name);
  // Standard input is the null device: cat ends at once.
  ASSERT_TRUE(run_logged({"sh", "-c", "cat; echo \"$CARGO_TARGET_DIR $ZU_SUPERVISOR_TEST_KEPT $(pwd)\""}, dir.path(),
                         name, "build", {{"CARGO_TARGET_DIR", "/first"}, {"CARGO_TARGET_DIR", "/x y"}}));
  const auto logged = details(tap.drain(), "build");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1], "/x y kept " + std::filesystem::canonical(dir.path()).string());
}

// What run_logged gives back when called from a process that has a
// terminal (a supervisor started from a shell): a forked child takes a
// pseudo-terminal of its own.
std::optional<std::string> run_logged_with_a_terminal(const Words& words, const std::filesystem::path& dir,
                                                      std::chrono::milliseconds limit) {
  return testing::in_forked_child(
      [&]() -> std::string {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        // A session leader that opens a terminal makes it its controlling one.
        if (::setsid() < 0 || master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no terminal";
        const char* name = ::ptsname(master);
        const int terminal = name != nullptr ? ::open(name, O_RDWR) : -1;
        const int own = ::open("/dev/tty", O_RDWR);
        if (terminal < 0 || own < 0) return "no terminal";
        const auto done = run_logged(words, dir, "terminal-test", "clone", {}, limit);
        return done ? "ok" : done.error();
      },
      limit + std::chrono::seconds(30));
}

// A clone or pull over SSH may ask for a host key answer or a passphrase on
// the terminal or on standard input. No one answers a background job: the
// command must fail at once, not wait out the time limit.
TEST(SupervisorRunLogged, ACommandHasNoTerminalOrInputToAskOn) {
  zu_testing::TempDir dir;
  testing::write_script(dir / "asking-git",
                        "if { printf 'Enter passphrase: ' > /dev/tty; } 2>/dev/null; then\n"
                        "  read answer < /dev/tty || exit 128\n"
                        "else\n"
                        "  read answer || exit 128\n"
                        "fi\n");
  const Words words{(dir / "asking-git").string(), "pull"};
  const auto answer = run_logged_with_a_terminal(words, dir.path(), std::chrono::seconds(15));
  if (answer == "no terminal") GTEST_SKIP() << "no pseudo-terminal to be had here";
  EXPECT_EQ(answer, quoted_list(words) + ": exit status: 128");
}

TEST(SupervisorRunLogged, OverlongLinesAreLoggedInBoundedPieces) {
  zu_testing::TempDir dir;
  const std::string name = unique_api("long");
  EventTap tap(name);
  ASSERT_TRUE(run_logged({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' a; echo; echo next"}, dir.path(), name,
                         "build", {}));
  const auto logged = details(tap.drain(), "build");
  ASSERT_EQ(logged.size(), 6u);
  std::size_t total = 0;
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_LE(logged[i].size(), detail::kMaxLine);
    total += logged[i].size();
  }
  EXPECT_EQ(total, 200000u);
  EXPECT_EQ(logged[5], "next");
}

TEST(SupervisorLineSplitter, LinesKeepTheirLineFeed) {
  detail::LineSplitter splitter(8);
  std::vector<std::string> out;
  splitter.feed("ab\ncd", out);
  splitter.feed("\n\nxyz", out);
  EXPECT_EQ(out, (Words{"ab\n", "cd\n", "\n"}));
  EXPECT_EQ(splitter.finish(), "xyz");
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

TEST(SupervisorLineSplitter, ALineOfExactlyTheBoundIsNotCut) {
  detail::LineSplitter splitter(4);
  std::vector<std::string> out;
  splitter.feed("abcd\nabcde\n", out);
  EXPECT_EQ(out, (Words{"abcd\n", "abcd", "e\n"}));
}

TEST(SupervisorLineSplitter, CutsBeforeAnUnfinishedUtf8Sequence) {
  detail::LineSplitter splitter(5);
  std::vector<std::string> out;
  splitter.feed(
      "abc\xE2\x82\xAC"
      "d\n",
      out);  // "abc€d"
  EXPECT_EQ(out, (Words{"abc",
                        "\xE2\x82\xAC"
                        "d\n"}));
}

TEST(SupervisorLineSplitter, PrefersTheLastSoftBreak) {
  detail::LineSplitter splitter(6, '\r');
  std::vector<std::string> out;
  splitter.feed("1%\r2%\r3%\r4%\n", out);
  EXPECT_EQ(out, (Words{"1%\r2%\r", "3%\r4%\n"}));
}

}  // namespace
}  // namespace zu_wire::name
