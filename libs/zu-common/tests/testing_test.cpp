// The shared test helpers: what every library's tests lean on.

#include <signal.h>

#include <gtest/gtest.h>

#include "zu_testing/program.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(TestingScopedEnv, PutsEveryVariableBack) {
  ::setenv("ZU_TESTING_A", "old", 1);
  ::unsetenv("ZU_TESTING_B");
  {
    zu_testing::ScopedEnv env;
    // ZU_TESTING_A is changed twice through one object, so restoring must bring back "old", the
    // value before the first change, and not "new".
    env.set("ZU_TESTING_A", "new").set("ZU_TESTING_B", "b").unset("ZU_TESTING_A");
    EXPECT_EQ(std::getenv("ZU_TESTING_A"), nullptr);
    EXPECT_STREQ(std::getenv("ZU_TESTING_B"), "b");
    // Destroyed before env, being declared later: it puts back the unset state, then env puts back
    // "old".
    zu_testing::ScopedEnv one("ZU_TESTING_A", "inner");
    EXPECT_STREQ(std::getenv("ZU_TESTING_A"), "inner");
  }
  EXPECT_STREQ(std::getenv("ZU_TESTING_A"), "old");
  // A variable that did not exist before must be removed again, not left empty.
  EXPECT_EQ(std::getenv("ZU_TESTING_B"), nullptr);
  ::unsetenv("ZU_TESTING_A");
}

TEST(TestingProgram, RunGivesStatusStreamsAndTakesInput) {
  // cat ends only at end of input, so the runner has to close the child's stdin after writing the
  // text, or this would run into the limit.
  auto run = zu_testing::run_program({"sh", "-c", "cat; echo \"$ZU_TESTING_V\" >&2; exit 4"},
                                     {{"ZU_TESTING_V", "v"}}, 60s, {}, "in\n");
  EXPECT_EQ(run.status, 4);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, "in\n");
  EXPECT_EQ(run.err, "v\n");
}

TEST(TestingProgram, RunStopsAtTheLimitAndSaysWhyNothingStarted) {
  auto slow = zu_testing::run_program({"sleep", "60"}, {}, 1s);
  EXPECT_TRUE(slow.timed_out);
  // A status of -1 covers both a timeout and a failed start; timed_out and the text in err tell
  // them apart.
  EXPECT_EQ(slow.status, -1);
  auto missing = zu_testing::run_program({"zu-testing-no-such-program"});
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.err, "cannot start zu-testing-no-such-program: No such file or directory (os error 2)");
}

TEST(TestingProgram, BackgroundWritesItsLogAndEndsOnRequest) {
  zu_testing::TempDir dir;
  const auto log = dir / "log";
  zu_testing::BackgroundOptions options;
  options.input = "in\n";
  options.out_path = log;
  // Both streams go to one file, and the exact content expected below means neither may overwrite
  // the other's text.
  options.err_path = log;
  auto quick = zu_testing::Background::run({"sh", "-c", "cat; echo err >&2; exit 3"}, options, 10s);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(*quick, 3);
  EXPECT_EQ(zu_testing::read_file_text(log), "in\nerr\n");

  auto daemon = zu_testing::Background::start({"sleep", "60"});
  ASSERT_TRUE(daemon) << daemon.error();
  EXPECT_TRUE(daemon->running());
  // A wait that runs out gives an empty result and leaves the program running, so it can be
  // signalled and waited for again.
  EXPECT_FALSE(daemon->wait(10ms));
  daemon->signal(SIGINT);
  // Death by signal is reported as the shell does it: SIGINT is 2, so the status is 130.
  EXPECT_EQ(daemon->wait(10s), 128 + SIGINT);
  EXPECT_FALSE(daemon->running());

  auto missing = zu_testing::Background::start({"zu-testing-no-such-program"});
  ASSERT_FALSE(missing);
  // start itself reports the failure, without the "cannot start" prefix that run_program puts in
  // err.
  EXPECT_EQ(missing.error(), "zu-testing-no-such-program: No such file or directory (os error 2)");
}

}  // namespace
