/*
 * Checks what ensure answers and which events it causes for cells that are up, startable, blocked,
 * unbuilt or known only from the index. Tests write manifests into a temporary world, pass a
 * registered callback that they control, and compare the answer with the events seen by a tap
 * opened on the name beforehand. The claim table SPAWNING and the job table are process-wide, so
 * each test takes fresh names from unique_api. Where a process or job is started, the test waits
 * for its last event before the fixture goes away.
 */
#include "zu_wire/supervisor/ensure.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "supervisor_fixture.hpp"

namespace zu_wire::name {
namespace {

using testing::details;
using testing::EventTap;
using testing::ok;
using testing::unique_api;
using testing::write_file;
using Words = std::vector<std::string>;

// The caller's registered test over a set it controls.
class Registry {
 public:
  // The callable keeps a pointer to this Registry, so the Registry must outlive it.
  Registered test() {
    return [this](std::string_view api) {
      std::lock_guard lock(mutex_);
      ++asked_;
      return up_.count(std::string(api)) != 0;
    };
  }
  void up(const std::string& api) {
    std::lock_guard lock(mutex_);
    up_.insert(api);
  }

 private:
  // Needed because TwoCallersStartTheCellOnce calls the test from two threads at once.
  std::mutex mutex_;
  std::set<std::string> up_;
  int asked_ = 0;
};

class SupervisorEnsure : public testing::SupervisorWorld {
 protected:
  // A cell "<api>" in its own folder that needs the given names.
  std::filesystem::path cell(const std::string& api, const Words& needs = {}, const std::string& extra = "") {
    // Builds a quoted list: {"a", "b"} becomes needs = ["a", "b"]. The extra text follows it, so
    // it may open a table such as [launch] without swallowing the needs line.
    std::string list;
    for (const auto& n : needs) list += (list.empty() ? "\"" : ", \"") + n + "\"";
    return script_cell(api, api, "needs = [" + list + "]\n" + extra);
  }

  Registry registry_;
};

TEST_F(SupervisorEnsure, RegisteredFromTheStartIsRunningAndClearsItsClaim) {
  const std::string api = unique_api("up");
  cell(api);
  registry_.up(api);
  // Leaves a claim behind as an earlier start would, to show that ensure drops it once the cell is
  // registered.
  ASSERT_TRUE(claim_spawn(api, kClaimLifetime));
  EXPECT_EQ(ok(ensure(api, registry_.test())), api + ": running");
  EXPECT_FALSE(SPAWNING.holds(api));
}

TEST_F(SupervisorEnsure, StartsDependenciesFirstAndEndsCycles) {
  const std::string a = unique_api("a");
  const std::string b = unique_api("b");
  cell(a, {b});
  // b needs both a, which closes a cycle, and itself. Each is still started once, the dependency
  // before the cell that was asked for.
  cell(b, {a, b});
  EventTap tap_a(a);
  EventTap tap_b(b);
  EXPECT_EQ(ok(ensure(a, registry_.test())), "started " + b + "; started " + a);
  // Both scripts have ended by now, yet neither name is registered, so the next call has just the
  // claims to go by.
  tap_a.until("exited");
  tap_b.until("exited");
  // Within the claim's life a repeated call attaches to the start in flight.
  EXPECT_EQ(ok(ensure(a, registry_.test())),
            b + ": starting (attached to the spawn in flight); " + a + ": starting (attached to the spawn in flight)");
  // Once both are registered nothing is noted for the dependency.
  registry_.up(a);
  registry_.up(b);
  EXPECT_EQ(ok(ensure(a, registry_.test())), a + ": running");
  EXPECT_FALSE(SPAWNING.holds(a));
}

TEST_F(SupervisorEnsure, RegisteredDependencyNeedsNoStart) {
  const std::string a = unique_api("a");
  const std::string b = unique_api("b");
  cell(a, {b});
  cell(b);
  // b is registered before the call, so the answer has no part for it, although it has a manifest
  // and could be started.
  registry_.up(b);
  EventTap tap(a);
  EXPECT_EQ(ok(ensure(a, registry_.test())), "started " + a);
  tap.until("exited");
}

TEST_F(SupervisorEnsure, DependencyWithoutManifestMayRegisterByItself) {
  const std::string a = unique_api("a");
  const std::string b = unique_api("other");
  cell(a, {b});
  int polls = 0;
  const Registered registered = [&](std::string_view api) {
    // Looks at a itself are not counted and say it is down, so polls follows b alone.
    if (api != b) return false;
    return ++polls >= 4;  // the fourth look (the third poll) sees it
  };
  EventTap tap(a);
  EXPECT_EQ(ok(ensure(a, registered)), b + ": registered by its own supervisor; started " + a);
  tap.until("exited");
}

TEST_F(SupervisorEnsure, DependencyThatNeverRegistersFailsTheCell) {
  const std::string a = unique_api("a");
  const std::string b = unique_api("never");
  cell(a, {b});
  EventTap tap(a);
  const auto started = std::chrono::steady_clock::now();
  const auto result = ensure(a, registry_.test());
  ASSERT_FALSE(result);
  // The failure may come only after the full wait for b has passed; an earlier one would cut off a
  // supervisor that is slow to register it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(NEED_WAIT_MS));
  EXPECT_EQ(result.error(), b + ": no cell.toml here and not in the cell index, and it did not register");
  EXPECT_TRUE(tap.drain().empty());
  // The dependency failed first, so a must be left without a claim that would make the next call
  // attach to a start that does not exist.
  EXPECT_FALSE(SPAWNING.holds(a));
}

// Unlike a dependency, the cell that was asked for gets no waiting period, and its message lacks
// the "did not register" part.
TEST_F(SupervisorEnsure, AskedCellWithoutManifestOrIndexEntryFailsAtOnce) {
  const std::string api = unique_api("nowhere");
  const auto result = ensure(api, registry_.test());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), api + ": no cell.toml here and not in the cell index");
}

TEST_F(SupervisorEnsure, CellsThatCannotOrMustNotBeStartedHere) {
  const std::string api = unique_api("x");
  const std::string dep = unique_api("dep");
  // Both conditions fail here, and the expected message names os: that check comes before the one
  // for programs. An empty os list matches no system.
  cell(api, {dep}, "os = []\nrequires = [\"absent\"]\n");
  cell(dep);
  EventTap tap(dep);
  EXPECT_EQ(ensure(api, registry_.test()).error(), api + ": not runnable here, needs os [], this is linux");
  // "sh" is found on PATH, so the message must list "absent" alone.
  cell(api, {dep}, "requires = [\"absent\", \"sh\"]\n");
  EXPECT_EQ(ensure(api, registry_.test()).error(), api + ": not runnable here, requires [\"absent\"] on PATH");
  cell(api, {dep}, "[launch]\nby = \"systemd\" # not us\n");
  EXPECT_EQ(ensure(api, registry_.test()).error(), api + ": not running; started by systemd, not the door");
  // The dependency was never tried.
  EXPECT_TRUE(tap.drain().empty());
}

TEST_F(SupervisorEnsure, LaunchByTheDoorStartsNormally) {
  // A quoted name, a bare word and an empty string must each leave the start to the door.
  for (const std::string by : {"\"door\"", "door", "\"\""}) {
    const std::string api = unique_api("door");
    cell(api, {}, "[launch]\nby = " + by + "\n");
    EventTap tap(api);
    EXPECT_EQ(ok(ensure(api, registry_.test())), "started " + api) << by;
    tap.until("exited");
  }
}

TEST_F(SupervisorEnsure, DependencyFailureIsTheCallsFailure) {
  const std::string a = unique_api("a");
  const std::string b = unique_api("b");
  const std::string c = unique_api("c");
  // b is listed before c. Its failure ends the call, so c must show no events even though it could
  // run.
  cell(a, {b, c});
  cell(b, {}, "os = [\"windows\"]\n");
  cell(c);
  EventTap tap_c(c);
  EXPECT_EQ(ensure(a, registry_.test()).error(), b + ": not runnable here, needs os [\"windows\"], this is linux");
  EXPECT_TRUE(tap_c.drain().empty());
}

TEST_F(SupervisorEnsure, TwoCallersStartTheCellOnce) {
  const std::string api = unique_api("twice");
  cell(api);
  EventTap tap(api);
  // Filled with empty strings until the two calls assign to them; each thread writes its own
  // element, so no lock is needed.
  zu::Expected<std::string, std::string> results[2] = {std::string(), std::string()};
  std::thread other([&] { results[1] = ensure(api, registry_.test()); });
  results[0] = ensure(api, registry_.test());
  other.join();
  ASSERT_TRUE(results[0] && results[1]);
  Words answers{*results[0], *results[1]};
  Words expected{api + ": starting (attached to the spawn in flight)", "started " + api};
  // Either thread may win the claim, so the answers are compared without regard to which caller
  // got which.
  std::sort(answers.begin(), answers.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(answers, expected);
  const auto events = tap.until("exited");
  // The answers alone could hide a second process; the single "start" event shows there was one.
  EXPECT_EQ(details(events, "start").size(), 1u);
}

TEST_F(SupervisorEnsure, FailedStartReleasesItsClaim) {
  const std::string api = unique_api("nostart");
  // A build list without "crate" is never run by ensure: the missing
  // program shows as a start error.
  write_file(apps() / api / "cell.toml",
             "[cell]\napi = \"" + api + "\"\nspawn = [\"./missing.sh\"]\nbuild = [\"./build.sh\"]\n");
  EventTap tap(api);
  const auto result = ensure(api, registry_.test());
  // spawn_pid emits "start" before it tries to run the program, so a failed start leaves that
  // event with no "exited" after it.
  EXPECT_EQ(testing::kinds(tap.drain()), (Words{"start"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), api + ": Io(\"spawn [\\\"./missing.sh\\\"]: No such file or directory (os error 2)\")");
  EXPECT_FALSE(SPAWNING.holds(api));
  // Nothing is starting, so the next call tries again and reports the failure.
  const auto again = ensure(api, registry_.test());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), result.error());
  EXPECT_EQ(testing::kinds(tap.drain()), (Words{"start"}));
}

TEST_F(SupervisorEnsure, UnbuiltCrateIsBuiltInTheBackground) {
  const std::string api = unique_api("crate");
  const std::string dep = unique_api("dep");
  const auto gate = dir_ / "go";
  // The fake build is held until the gate file exists, which keeps the job in flight while the
  // calls below are made.
  fake_cargo(gate);
  cell(dep);
  write_file(apps() / api / "cell.toml",
             "[cell]\napi = \"" + api + "\"\ncrate = \"" + api + "\"\nneeds = [\"" + dep + "\"]\n");
  EventTap tap(api);
  EventTap dep_tap(dep);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok(ensure(api, registry_.test())),
            "started " + dep + "; " + api + ": building (cargo build --release), retry");
  // With dep registered, the next answer is about the crate alone.
  registry_.up(dep);
  // The claim taken by the first call is still live and is looked at before the job table, hence
  // "attached" and not "building".
  EXPECT_EQ(ok(ensure(api, registry_.test())), api + ": starting (attached to the spawn in flight)");
  // A lapsed claim meets the job still in flight.
  EXPECT_EQ(ok(ensure_in(api, registry_.test(), std::chrono::seconds(0))), api + ": building, retry");
  write_file(gate, "");
  const auto events = tap.until("exited");
  // "exited" comes from the watcher thread and may arrive before the job has written its line and
  // freed its name, so the job is awaited before the capture ends.
  testing::await_job(api);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(details(events, "exited"), (Words{"exit status: 0"}));
  dep_tap.until("exited");
  registry_.up(api);
  EXPECT_EQ(ok(ensure(api, registry_.test())), api + ": running");
}

TEST_F(SupervisorEnsure, DependencyInTheIndexIsReproduced) {
  const std::string a = unique_api("a");
  const std::string b = unique_api("indexed");
  cell(a, {b});
  std::filesystem::create_directories(apps() / "empty");
  // An index line holds the name, the source and the folder under the apps root.
  write_file(index_file(), b + " file:///nonexistent/repo empty\n");
  EventTap tap_a(a);
  EventTap tap_b(b);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok(ensure(a, registry_.test())),
            b + ": reproducing from file:///nonexistent/repo (clone, build, start), retry; started " + a);
  tap_a.until("exited");
  // The folder exists, so nothing is cloned, and it holds no manifest.
  const auto events = tap_b.until("failed");
  testing::await_job(b);
  ::testing::internal::GetCapturedStderr();
  // No "clone" event: the existing folder was taken as it is, and the job failed on looking for
  // the manifest in it.
  EXPECT_EQ(testing::kinds(events), (Words{"reproduce", "failed"}));
  EXPECT_EQ(events[1].detail, "cloned file:///nonexistent/repo but no cell.toml with api " + b);
}

}  // namespace
}  // namespace zu_wire::name
