/*
 * Runs update and reproduce end to end, with real git repositories in a temporary folder or with a
 * fake git script where a test needs control over it. Both calls answer at once and do their work
 * on a background job, so a test opens an EventTap first, makes the call, waits for the closing
 * event and then calls await_job. Results are read from three places: the events, the lines
 * mirrored to stderr, and the files that the scripts leave behind. Names come from unique_api
 * because the claim and job tables are shared by the whole process.
 */
#include "zu_wire/supervisor/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "supervisor_fixture.hpp"

namespace zu_wire::name {
namespace {

using testing::details;
using testing::EventTap;
using testing::kinds;
using testing::ok;
using testing::read_text;
using testing::unique_api;
using testing::write_file;
using testing::write_script;
using Words = std::vector<std::string>;

// Adds to the shared world a git origin for a cell, a checkout of it, and a restart action that
// records how it was run. The scripts leave built.txt and started.txt, so a test can tell which
// steps ran and in which folder.
class SupervisorJobs : public testing::SupervisorWorld {
 protected:
  // A git repository holding a script cell of `api` whose build writes
  // built.txt (after waiting for `gate`, when given).
  std::string origin(const std::string& api, const std::string& extra = "",
                     const std::optional<std::filesystem::path>& gate = std::nullopt) {
    const auto repo = dir_ / "origin" / api;
    std::string build = "echo built > built.txt\n";
    if (gate) {
      // Polls every 0.01 s for at most 3000 rounds, about 30 seconds of sleeping, and then builds
      // anyway, so a test that fails before opening the gate does not leave the script waiting for
      // ever.
      build =
          "i=0; while [ ! -e '" + gate->string() + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n" + build;
    }
    write_script(repo / "build.sh", build);
    write_script(repo / "cell.sh", "echo started > started.txt\n");
    write_file(repo / "cell.toml",
               "[cell]\napi = \"" + api + "\"\nspawn = [\"./cell.sh\"]\nbuild = [\"./build.sh\"]\n" + extra);
    // The files written by build and start stay untracked, so running the cell does not put them
    // into a later commit.
    write_file(repo / ".gitignore", "built.txt\nstarted.txt\n");
    // The branch is named here so that the repository does not depend on the default branch set in
    // the user's git configuration.
    run({"git", "init", "-q", "-b", "main"}, repo);
    commit(repo, "one");
    return "file://" + repo.string();
  }

  void commit(const std::filesystem::path& repo, const std::string& message) {
    run({"git", "add", "-A"}, repo);
    run({"git", "commit", "-q", "-m", message}, repo);
  }

  // A clone of `source` at apps/<folder>, as an operator would have it.
  std::filesystem::path checkout(const std::string& source, const std::string& folder) {
    run({"git", "clone", "-q", source, (apps() / folder).string()}, apps());
    return apps() / folder;
  }

  // Reproduces `api` and waits for its job to fail; the job's events.
  std::vector<testing::Event> reproduce_until_failed(const std::string& api) {
    // The tap is opened before the job starts, so that the "reproduce" event is among those
    // returned.
    EventTap tap(api);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(reproduce(api));
    auto events = tap.until("failed");
    // The "failed" event can arrive while the job is still finishing. Waiting here keeps it from
    // running on into the next step, where the captured stderr or the index file may have changed.
    testing::await_job(api);
    ::testing::internal::GetCapturedStderr();
    return events;
  }

  // Atomic because the action runs on the job's thread while the test holds the same object.
  struct ActionLog {
    std::atomic<int> runs{0};
    std::atomic<bool> saw_new_file{false};
  };
  // The action refers to log without owning it, so a test must await the job before its ActionLog
  // goes out of scope. The path is copied.
  RestartAction action(ActionLog& log, const std::filesystem::path& expected) {
    return [&log, expected] {
      // Looked up at the moment the action runs, which shows whether the pull had already happened
      // by then.
      log.saw_new_file = std::filesystem::exists(expected);
      ++log.runs;
    };
  }
};

TEST_F(SupervisorJobs, UpdateOfACellWithoutManifest) {
  const std::string api = unique_api("none");
  bool ran = false;
  const auto result = update(api, [&] { ran = true; });
  ASSERT_FALSE(result);
  // An update needs a checkout that is already here, so this message does not mention the cell
  // index as ensure's does.
  EXPECT_EQ(result.error(), api + ": no cell.toml here");
  EXPECT_FALSE(ran);
}

TEST_F(SupervisorJobs, UpdateWhileAJobIsInFlight) {
  const std::string api = unique_api("busy");
  script_cell(api, api);
  // Takes the name by hand to stand for a running job. It must be removed by hand too, as no
  // finish_job will do it.
  ASSERT_TRUE(REPRODUCING.add(api));
  // Shared ownership makes a kept copy of the action visible: the lambda holds a second reference,
  // and the count returns to 1 once it is destroyed.
  auto ran = std::make_shared<bool>(false);
  EXPECT_EQ(ok(update(api, [ran] { *ran = true; })), api + ": already building");
  REPRODUCING.remove(api);
  EXPECT_FALSE(*ran);
  EXPECT_EQ(ran.use_count(), 1);  // the action was dropped, not kept for later
}

TEST_F(SupervisorJobs, UpdatePullsBuildsRunsTheActionAndStarts) {
  const std::string api = unique_api("upd");
  const std::string source = origin(api);
  const auto folder = checkout(source, "u");
  const auto repo = dir_ / "origin" / api;
  // Committed after the checkout was made, so v2.txt can reach the folder only through the pull.
  write_file(repo / "v2.txt", "two\n");
  commit(repo, "two");

  ActionLog log;
  EventTap tap(api);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok(update(api, action(log, folder / "v2.txt"))), api + ": updating (git pull, build, restart)");
  // "exited" means that cell.sh has ended, so started.txt is complete when it is read below.
  const auto events = tap.until("exited");
  testing::await_job(api);
  const std::string mirrored = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(log.runs, 1);
  EXPECT_TRUE(log.saw_new_file);  // pulled before the action ran
  EXPECT_EQ(read_text(folder / "built.txt"), "built\n");
  EXPECT_EQ(read_text(folder / "started.txt"), "started\n");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, "update");
  EXPECT_EQ(events[0].detail, folder.string());
  // Only the first "clone" entry is compared, since git's own output may follow it. The build
  // script writes to a file and prints nothing, so its list can be compared whole.
  EXPECT_EQ(details(events, "clone").front(), "git pull --ff-only --progress");
  EXPECT_EQ(details(events, "build"), (Words{"./build.sh"}));
  EXPECT_EQ(details(events, "start"), (Words{"./cell.sh"}));
  EXPECT_NE(mirrored.find("zu-door: update " + api + ": started\n"), std::string::npos) << mirrored;
  EXPECT_FALSE(REPRODUCING.contains(api));
}

TEST_F(SupervisorJobs, UpdateThatCannotFastForward) {
  const std::string api = unique_api("diverged");
  const std::string source = origin(api);
  const auto folder = checkout(source, "d");
  // A local commit here and a different one in the origin leave the two histories diverged, which
  // --ff-only refuses to merge.
  write_file(folder / "local.txt", "mine\n");
  commit(folder, "local");
  const auto repo = dir_ / "origin" / api;
  write_file(repo / "theirs.txt", "theirs\n");
  commit(repo, "theirs");

  ActionLog log;
  EventTap tap(api);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok(update(api, action(log, folder))), api + ": updating (git pull, build, restart)");
  const auto events = tap.until("failed");
  testing::await_job(api);
  const std::string mirrored = ::testing::internal::GetCapturedStderr();

  const std::string failure = "[\"git\", \"pull\", \"--ff-only\", \"--progress\"]: exit status: 128";
  EXPECT_EQ(details(events, "failed"), (Words{failure}));
  EXPECT_TRUE(details(events, "build").empty());
  EXPECT_TRUE(details(events, "start").empty());
  // The pull comes first. When it fails, the restart action must not run, so a cell that is
  // already up is not taken down for an update that did not arrive.
  EXPECT_EQ(log.runs, 0);
  EXPECT_NE(mirrored.find("zu-door: update " + api + ": " + failure + "\n"), std::string::npos) << mirrored;
}

// With "by" naming another starter, the update still builds and runs the restart action, but it
// leaves the start to that starter and says so in its closing line.
TEST_F(SupervisorJobs, UpdateOfACellStartedByAnotherStarter) {
  const std::string api = unique_api("foreign");
  const std::string source = origin(api, "[launch]\nby = \"systemd\"\n");
  const auto folder = checkout(source, "f");
  ActionLog log;
  EventTap tap(api);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(update(api, action(log, folder)));
  // There is no "exited" or "failed" event to wait for here, so the end of the job itself is
  // awaited.
  testing::await_job(api);
  const std::string mirrored = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.runs, 1);
  EXPECT_TRUE(details(tap.drain(), "start").empty());
  EXPECT_NE(mirrored.find("zu-door: update " + api + ": built; not started, as systemd starts it, not the door\n"),
            std::string::npos)
      << mirrored;
}

TEST_F(SupervisorJobs, UpdateLeavesAClaimedStartAlone) {
  const std::string api = unique_api("claimed");
  const auto folder = checkout(origin(api), "c");
  // Stands for a start that another caller has in flight. Starting the cell here as well would
  // give two processes.
  ASSERT_TRUE(claim_spawn(api, kClaimLifetime));
  ActionLog log;
  EventTap tap(api);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(update(api, action(log, folder)));
  testing::await_job(api);
  const std::string mirrored = ::testing::internal::GetCapturedStderr();
  // The update did not take this claim and leaves it in place, so the test releases it.
  SPAWNING.release(api);
  EXPECT_EQ(log.runs, 1);
  EXPECT_TRUE(details(tap.drain(), "start").empty());
  EXPECT_NE(mirrored.find("zu-door: update " + api + ": built; not started, as a start is already in flight\n"),
            std::string::npos)
      << mirrored;
}

// The action runs on the job's thread, where an exception that escaped would end the whole
// process. It has to come back as a failed job with the exception's text.
TEST_F(SupervisorJobs, ThrowingActionIsAFailedUpdate) {
  const std::string api = unique_api("throws");
  checkout(origin(api), "t");
  EventTap tap(api);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(update(api, [] { throw std::runtime_error("no"); }));
  const auto events = tap.until("failed");
  testing::await_job(api);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(details(events, "failed"), (Words{api + ": restart action failed: no"}));
}

TEST_F(SupervisorJobs, ReproduceOfANameNotInTheIndex) {
  const std::string api = unique_api("unknown");
  // The index exists but lists another name, so this is a failed lookup and not a missing file.
  write_file(index_file(), "other src dir\n");
  const auto result = reproduce(api);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), api + ": no cell.toml here and not in the cell index");
}

// Covers the whole path of clone, build and start, with a dependency that has to be reproduced as
// well. The gate holds the build so that a second call can be made while the job is known to be in
// flight.
TEST_F(SupervisorJobs, ReproduceClonesBuildsAndStarts) {
  const std::string api = unique_api("repro");
  const std::string dep = unique_api("dep");
  const auto gate = dir_ / "go";
  const std::string source = origin(api, "needs = [\"" + dep + "\"]\n", gate);
  std::filesystem::create_directories(apps() / "dep-empty");
  write_file(index_file(), "# cells\n" + api + " " + source + " cells/" + api + "\n" + dep + " file:///x dep-empty\n");

  EventTap tap(api);
  EventTap dep_tap(dep);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok(reproduce(api)), api + ": reproducing from " + source + " (clone, build, start), retry");
  // The job waits in the build: a second call only answers.
  EXPECT_EQ(ok(reproduce(api)), api + ": reproducing from " + source + ", retry");
  // The manifest appears through the clone, so the job has got past its lookup of the index when
  // the gate is opened.
  ASSERT_TRUE(testing::await_file(apps() / "cells" / api / "cell.toml"));
  write_file(gate, "");
  const auto events = tap.until("exited");
  testing::await_job(api);
  // The dependency runs as a separate job, so it is awaited on its own before the captured stderr
  // is read.
  const auto dep_events = dep_tap.until("failed");
  testing::await_job(dep);
  const std::string mirrored = ::testing::internal::GetCapturedStderr();

  const auto dest = apps() / "cells" / api;
  EXPECT_EQ(read_text(dest / "built.txt"), "built\n");
  EXPECT_EQ(read_text(dest / "started.txt"), "started\n");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, "reproduce");
  EXPECT_EQ(events[0].detail, source);
  EXPECT_EQ(details(events, "clone").front(), "git clone --progress --depth 1 " + source + " " + dest.string());
  EXPECT_EQ(details(events, "build"), (Words{"./build.sh"}));
  EXPECT_EQ(details(events, "start"), (Words{"./cell.sh"}));
  EXPECT_NE(mirrored.find("zu-door: reproduce " + api + " from " + source + ": started\n"), std::string::npos)
      << mirrored;
  // The missing dependency got a job of its own; the cell did not wait for it.
  EXPECT_EQ(kinds(dep_events), (Words{"reproduce", "failed"}));
  EXPECT_EQ(dep_events[1].detail, "cloned file:///x but no cell.toml with api " + dep);
}

TEST_F(SupervisorJobs, ReproduceUsesAnExistingFolderAsItIs) {
  const std::string api = unique_api("existing");
  write_file(apps() / "here/cell.toml", "[cell]\napi = \"" + api + "\"\nos = [\"windows\"]\n");
  std::filesystem::create_directories(apps() / "empty");
  const std::string other = unique_api("empty");
  write_file(index_file(), api + " file:///nowhere here\n" + other + " file:///nowhere empty\n");
  EventTap tap(api);
  EventTap other_tap(other);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(reproduce(api));
  ASSERT_TRUE(reproduce(other));
  const auto events = tap.until("failed");
  const auto other_events = other_tap.until("failed");
  testing::await_job(api);
  testing::await_job(other);
  const std::string mirrored = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kinds(events), (Words{"reproduce", "failed"}));
  EXPECT_EQ(events[1].detail, api + ": not runnable here, needs os [\"windows\"], this is linux");
  // Without a "clone" event in either list, both folders were used without running git.
  EXPECT_EQ(kinds(other_events), (Words{"reproduce", "failed"}));
  EXPECT_NE(mirrored.find("zu-door: reproduce " + other +
                          " from file:///nowhere: cloned file:///nowhere but no "
                          "cell.toml with api " +
                          other + "\n"),
            std::string::npos)
      << mirrored;
}

TEST_F(SupervisorJobs, ReproduceWhoseCloneFails) {
  const std::string api = unique_api("noclone");
  // The folder is given relative to the apps root, and the expected command shows it joined to
  // that root.
  write_file(index_file(), api + " file:///nonexistent/zu-repo sub/x\n");
  const auto events = reproduce_until_failed(api);
  EXPECT_EQ(details(events, "failed"),
            (Words{"[\"git\", \"clone\", \"--progress\", \"--depth\", \"1\", \"file:///nonexistent/zu-repo\", \"" +
                   (apps() / "sub/x").string() + "\"]: exit status: 128"}));
}

// A cloned manifest that lists a million dependencies, none in the index,
// and names one in the index over and over: the reproduction still comes
// to the start. The bound only stops a hang.
TEST_F(SupervisorJobs, ReproduceOfACellWithAHugeDependencyList) {
  const std::string api = unique_api("manydeps");
  const std::string listed = unique_api("listed");
  const std::string again = "\"" + listed + "\", ";
  std::string needs;
  // The same indexed name 100 times over: it must lead to one reproduction, not to 100.
  for (int i = 0; i < 100; ++i) needs += again;
  const std::string source =
      origin(api, "needs = [" + needs + "]\ndepends_on = [" + testing::many_names("d", 15 * 1024 * 1024).first + "]\n");
  std::filesystem::create_directories(apps() / "listed-empty");
  write_file(index_file(), api + " " + source + " " + api + "\n" + listed + " file:///nowhere listed-empty\n");
  // Runs in a forked process so that a hang can be ended from outside. The 120 second bound is
  // longer than the 100 seconds allowed for the event inside.
  const auto started = testing::in_forked_child(
      [&] {
        EventTap tap(api);
        EventTap listed_tap(listed);
        ::testing::internal::CaptureStderr();
        (void)reproduce(api);
        // Reading a 15 MiB manifest under the sanitizers on a loaded
        // machine can take longer than an ordinary job.
        const auto events = tap.until("exited", std::chrono::seconds(100));
        testing::await_job(api);
        testing::await_job(listed);
        ::testing::internal::GetCapturedStderr();
        // The child shares no memory with the parent after the fork, so what it saw is packed into
        // one string and compared there.
        std::string seen;
        for (const auto& detail : details(events, "start")) seen += detail + "; ";
        for (const auto& kind : kinds(listed_tap.drain())) seen += kind + " ";
        return seen;
      },
      std::chrono::seconds(120));
  // One start of the cell, then exactly one "reproduce" and one "failed" for the listed
  // dependency.
  EXPECT_EQ(started, "./cell.sh; reproduce failed ");
}

// A clone cut off at the time limit has written part of the cell: nothing
// of it stays, so the next reproduction clones again instead of taking the
// part for the cell.
TEST_F(SupervisorJobs, ReproduceWhoseCloneIsKilledLeavesNoPartialFolder) {
  // The limit runs out during the 30 second sleep of the fake git below, after it has written the
  // manifest.
  env_.set(kCommandLimitVariable, "1");
  // The second folder ends in a slash, which gives a path with an empty last component; the
  // cleanup has to find the folder in that form too.
  for (const std::string folder : {"cells/half", "cells/half-too/"}) {
    const std::string api = unique_api("halfclone");
    // The empty loop leaves the last argument, the destination folder, in $last. The script then
    // writes a complete looking manifest there, which a later reproduction would accept if the
    // folder stayed.
    write_script(bin() / "git",
                 "for last; do :; done\nmkdir -p \"$last\"\n"
                 "printf '[cell]\\napi = \"" + api + "\"\\nspawn = [\"./cell.sh\"]\\n' > \"$last/cell.toml\"\n"
                 "sleep 30\n");
    write_file(index_file(), api + " file:///slow/zu-repo " + folder + "\n");
    const auto events = reproduce_until_failed(api);
    ASSERT_EQ(details(events, "failed").size(), 1u) << folder;
    EXPECT_NE(events.back().detail.find("still running after the time limit"), std::string::npos)
        << events.back().detail;
    EXPECT_FALSE(std::filesystem::exists(apps() / folder)) << folder;
  }
}

// An apps root set to the empty value leaves the folder of an entry as it
// is written: one that begins with "-" still reaches git as a folder.
TEST_F(SupervisorJobs, ReproduceNeverHandsGitAFolderAsAnOption) {
  const std::string api = unique_api("dashed");
  // Writes its arguments one per line and exits with 1, so the job ends right after git was called
  // and the test can read exactly what was passed.
  write_script(bin() / "git", "printf '%s\\n' \"$@\" > '" + (dir_ / "git-args").string() + "'\nexit 1\n");
  env_.set("ZU_WIRE_APPS", "");
  write_file(index_file(), api + " file:///r --upload-pack=touch\n");
  const auto events = reproduce_until_failed(api);
  // The leading "./" is what makes git read the last argument as a folder. Without it the same
  // text would be taken as an option.
  EXPECT_EQ(read_text(dir_ / "git-args"), "clone\n--progress\n--depth\n1\nfile:///r\n./--upload-pack=touch\n");
  EXPECT_FALSE(std::filesystem::exists("--upload-pack=touch"));
}

// The last case: a folder of the apps root that is a link (a cell cloned
// earlier may carry one) leads out of it, to a real repository.
TEST_F(SupervisorJobs, ReproduceRefusesEntriesThatLeaveTheAppsRoot) {
  struct Case {
    std::string source;
    std::string dir;
    std::string failure;
  };
  std::filesystem::create_directories(dir_ / "elsewhere");
  // The text linked/cell has no ".." and looks as if it stays inside; only following the link
  // shows that it leads to elsewhere.
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", apps() / "linked");
  // Each entry pairs a source and a folder with the exact refusal. In a/../../b the first ".."
  // undoes a and the second leaves the root, so checking just the start of the path would miss it.
  const Case cases[] = {
      {"--upload-pack=touch", "x", "cell index source --upload-pack=touch looks like an option"},
      {"file:///r", "../outside", "cell index folder ../outside is not inside the apps root"},
      {"file:///r", "a/../../b", "cell index folder a/../../b is not inside the apps root"},
      {"file:///r", "/tmp/abs", "cell index folder /tmp/abs is not inside the apps root"},
      {origin(unique_api("linked")), "linked/cell", "cell index folder linked/cell is not inside the apps root"},
  };
  for (const auto& c : cases) {
    const std::string api = unique_api("unsafe");
    write_file(index_file(), api + " " + c.source + " " + c.dir + "\n");
    EventTap tap(api);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(reproduce(api));
    const auto events = tap.until("failed");
    testing::await_job(api);
    ::testing::internal::GetCapturedStderr();
    // "reproduce" is followed directly by "failed". The absent "clone" event shows that the entry
    // was refused before git ran.
    EXPECT_EQ(kinds(events), (Words{"reproduce", "failed"})) << c.dir;
    EXPECT_EQ(events.back().detail, c.failure);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside"));
  // The source of the linked case is a real repository, so a clone that was let through would have
  // succeeded and left this folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere/cell"));
}

}  // namespace
}  // namespace zu_wire::name
