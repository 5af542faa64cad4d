/*
 * Exercises starting and building cells through real child processes in a temporary folder, plus
 * the two process-wide registries that keep one name from being started or built twice at a time.
 * A typical test writes a manifest and scripts, subscribes to the event log, calls spawn, build or
 * build_then_spawn, then waits for an event that marks the end. Results are checked from two
 * sides: the logged events show what the supervisor did, and text files written by the scripts
 * show what the child received. Subscribing comes before the action, and a script's file is read
 * after the event or return that proves the script has ended.
 */
#include "zu_wire/supervisor/start.hpp"

#include <gtest/gtest.h>

#include "supervisor_fixture.hpp"

namespace zu_wire::name {
namespace {

using testing::details;
using testing::EventTap;
using testing::kinds;
using testing::read_text;
using testing::unique_api;
using testing::write_file;
using testing::write_script;
using Words = std::vector<std::string>;

class SupervisorStart : public testing::SupervisorWorld {};

// Claims are per name: a second claim of a is refused while b is free to be taken.
TEST(SupervisorClaims, OneLiveClaimPerName) {
  const std::string a = unique_api("claim");
  const std::string b = unique_api("claim");
  EXPECT_TRUE(claim_spawn(a, std::chrono::seconds(30)));
  EXPECT_FALSE(claim_spawn(a, std::chrono::seconds(30)));
  EXPECT_TRUE(claim_spawn(b, std::chrono::seconds(30)));
  EXPECT_TRUE(SPAWNING.holds(a));
  // A claim at least as old as the lifetime has lapsed, and every lapsed
  // claim goes at the next attempt of any name.
  EXPECT_TRUE(claim_spawn(a, std::chrono::seconds(0)));
  // The lifetime that counts is the one passed by the current attempt. b was claimed with 30
  // seconds, yet the attempt for a with 0 makes b's claim old enough to go, while a is claimed
  // afresh.
  EXPECT_FALSE(SPAWNING.holds(b));
  SPAWNING.release(a);
  EXPECT_FALSE(SPAWNING.holds(a));
  // A released name can be claimed at once, without waiting for the 30 seconds to pass.
  EXPECT_TRUE(claim_spawn(a, std::chrono::seconds(30)));
  SPAWNING.release(a);
}

// Adding a name that is already present returns false and leaves the entry in place; one remove is
// enough to clear it.
TEST(SupervisorClaims, JobRegistryHoldsOneJobPerName) {
  const std::string a = unique_api("job");
  EXPECT_TRUE(REPRODUCING.add(a));
  EXPECT_FALSE(REPRODUCING.add(a));
  EXPECT_TRUE(REPRODUCING.contains(a));
  REPRODUCING.remove(a);
  EXPECT_FALSE(REPRODUCING.contains(a));
}

TEST_F(SupervisorStart, StartsTheCellInItsFolderWithItsEnvironment) {
  const std::string api = unique_api("cell");
  const auto manifest = script_cell("c", api);
  // Replaces the manifest from script_cell to add two arguments; the cell.sh beside it stays in
  // use.
  write_file(manifest, "[cell]\napi = \"" + api + "\"\nspawn = [\"./cell.sh\", \"one\", \"two\"]\n");
  // The quotes around bar belong to the value and reach the child unchanged. The revision here
  // competes with the "r1" passed to spawn_pid.
  write_file(env_dir() / (api + ".env"), "FOO=\"bar\"\nZU_CELL_REV=from-file\n");
  EventTap tap(api);
  const auto pid = spawn_pid(manifest, "r1");
  ASSERT_TRUE(pid) << pid.error().debug();
  EXPECT_GT(*pid, 0u);
  // The script writes started.txt before it exits, so after this event the file can be read whole.
  const auto events = tap.until("exited");
  EXPECT_EQ(kinds(events), (Words{"start", "exited"}));
  EXPECT_EQ(events[0].detail, "./cell.sh one two");
  EXPECT_EQ(events[1].detail, "exit status: 0");
  // The revision is set after the file's pairs.
  EXPECT_EQ(read_text(apps() / "c/started.txt"),
            "one two rev=r1 foo=\"bar\" pwd=" + std::filesystem::canonical(apps() / "c").string() + "\n");
}

// A manifest whose start command runs to megabytes: its "start" event
// keeps a bounded part of it, and a subscriber that reads every line is not
// cut off as if it had fallen behind.
TEST_F(SupervisorStart, AHugeStartCommandDoesNotCutOffSubscribers) {
  const std::string api = unique_api("huge");
  const auto manifest = apps() / "huge/cell.toml";
  // 9 * 1024 * 1024 is 9437184 bytes for this one argument.
  const std::string arg(9 * 1024 * 1024, 'a');
  write_file(manifest, "[cell]\napi = \"" + api + "\"\nspawn = [\"/nonexistent/zu-cell\", \"" + arg + "\"]\n");
  // Uses the receiver directly instead of an EventTap, because the test has to ask it whether it
  // was cut off.
  auto receiver = watch().second;
  // The program does not exist, so the start fails, but its "start" event has been logged by then.
  ASSERT_FALSE(spawn_pid(manifest));
  EXPECT_FALSE(receiver.cut_off());
  std::optional<testing::Event> start;
  while (auto line = receiver.try_recv()) {
    auto event = testing::parse_event(*line);
    // The event log is shared by the process, so lines of other names are passed over.
    if (event.name == api && event.kind == "start") start = std::move(event);
  }
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->detail.starts_with("/nonexistent/zu-cell aaaa"));
  EXPECT_LE(start->detail.size(), kMaxEventDetail + 64);
}

TEST_F(SupervisorStart, WithoutARevisionTheFileDecides) {
  const std::string api = unique_api("cell");
  const auto manifest = script_cell("c", api);
  write_file(env_dir() / (api + ".env"), "ZU_CELL_REV=from-file\n");
  EventTap tap(api);
  ASSERT_TRUE(spawn(manifest));
  tap.until("exited");
  // The argument list is empty, so the line begins with the space that follows it. The 18
  // characters end after "foo", which leaves FOO's value and the folder out of the comparison.
  EXPECT_EQ(read_text(apps() / "c/started.txt").substr(0, 18), " rev=from-file foo");
}

TEST_F(SupervisorStart, ExitStatusIsLogged) {
  const std::string api = unique_api("cell");
  const auto failing = script_cell("f", api, "", 3);
  EventTap tap(api);
  ASSERT_TRUE(spawn(failing));
  EXPECT_EQ(details(tap.until("exited"), "exited"), (Words{"exit status: 3"}));
  // The manifest stays as it is; the shell now kills itself, so the cell ends by a signal and has
  // no exit code to report.
  write_script(apps() / "f/cell.sh", "kill -9 $$\n");
  ASSERT_TRUE(spawn(failing));
  // The first until consumed the earlier "exited" event, so this wait can't be satisfied by it.
  EXPECT_EQ(details(tap.until("exited"), "exited"), (Words{"signal: 9 (SIGKILL)"}));
}

TEST_F(SupervisorStart, StartErrors) {
  const std::string api = unique_api("bad");
  EventTap tap(api);
  const auto empty = apps() / "e/cell.toml";
  // An empty spawn list is refused with the same message as a manifest without one.
  write_file(empty, "[cell]\napi = \"" + api + "\"\nspawn = []\n");
  EXPECT_EQ(spawn_pid(empty).error().debug(), "Io(\"" + empty.string() + ": no [cell] crate or spawn\")");
  const auto none = apps() / "n/cell.toml";
  write_file(none, "[cell]\napi = \"" + api + "\"\n");
  EXPECT_EQ(spawn_pid(none).error().debug(), "Io(\"" + none.string() + ": no [cell] crate or spawn\")");
  const auto foreign = apps() / "o/cell.toml";
  write_file(foreign, "[cell]\napi = \"" + api + "\"\nos = [\"windows\"]\nspawn = [\"./x\"]\n");
  EXPECT_EQ(spawn_pid(foreign).error(),
            proto::WireError{proto::WireError::Io{foreign.string() + ": needs os [\"windows\"], this is linux"}});
  EXPECT_EQ(spawn_pid(apps() / "gone/cell.toml").error().debug(), "Io(\"No such file or directory (os error 2)\")");
  // None of these got as far as a start event.
  EXPECT_TRUE(tap.drain().empty());

  const auto missing = apps() / "m/cell.toml";
  write_file(missing, "[cell]\napi = \"" + api + "\"\nspawn = [\"./missing.sh\", \"a b\"]\n");
  EXPECT_EQ(spawn_pid(missing).error().debug(),
            "Io(\"spawn [\\\"./missing.sh\\\", \\\"a b\\\"]: No such file or directory (os error 2)\")");
  // A start that fails at launch still leaves its "start" event. The event joins the words with
  // spaces, so "a b" looks like two arguments there, while the error above quotes each word.
  EXPECT_EQ(details(tap.drain(), "start"), (Words{"./missing.sh a b"}));
}

TEST_F(SupervisorStart, BuildsACrateWithTheFixedCommand) {
  const std::string api = unique_api("crate");
  fake_cargo();
  const auto manifest = apps() / "k/cell.toml";
  // With a crate named, the build list is not used: running "false" would make the build fail.
  write_file(manifest, "[cell]\napi = \"" + api + "\"\ncrate = \"k-cell\"\nbuild = [\"false\"]\n");
  EventTap tap(api);
  ::testing::internal::CaptureStderr();
  const auto built = build(manifest);
  // The capture is ended before the assertion, which would otherwise leave the test with standard
  // error still redirected.
  const std::string mirrored = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built) << built.error();
  // At the lowest priority, in the target folder.
  EXPECT_EQ(read_text(target() / "cargo-args"), "19 build --release -j2 -p k-cell " + target().string() + "\n");
  // build has returned, so the events are already queued and drain need not wait.
  EXPECT_EQ(details(tap.drain(), "build"),
            (Words{"nice -n 19 cargo build --release -j2 -p k-cell", "compiling", "warning: fake"}));
  // Both output lines of the tool become events, but just the warning is mirrored to standard
  // error.
  EXPECT_EQ(mirrored, "zu-door: build " + api + ": warning: fake\n");
  EXPECT_FALSE(unbuilt(manifest));
}

// A relative target folder is where the build writes it, under the cell's
// folder: the built program counts as built there, and is started in
// place of an older installed copy.
TEST_F(SupervisorStart, ARelativeTargetFolderIsTheCellFolders) {
  const std::string api = unique_api("reltarget");
  fake_cargo();
  env_.set("CARGO_TARGET_DIR", "rel-target");
  const auto manifest = apps() / "r/cell.toml";
  write_file(manifest, "[cell]\napi = \"" + api + "\"\ncrate = \"" + api + "\"\nargs = [\"x\"]\n");
  // The fake tool writes cargo-args into this folder before it creates release below it, and
  // fake_cargo prepared just the fixture's own target folder.
  std::filesystem::create_directories(apps() / "r/rel-target");
  const auto installed = home() / ".local/bin" / api;
  write_script(installed, "echo installed > started.txt\n");
  // Dates the installed copy an hour back, so the program built next is clearly the newer one.
  std::filesystem::last_write_time(installed, std::filesystem::last_write_time(installed) - std::chrono::hours(1));
  ::testing::internal::CaptureStderr();
  const auto built = build(manifest);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(std::filesystem::exists(apps() / "r/rel-target/release" / api));
  EXPECT_FALSE(unbuilt(manifest));
  EventTap tap(api);
  ASSERT_TRUE(spawn(manifest));
  const auto events = tap.until("exited");
  // The logged path stays relative, and "built x" in started.txt proves that the installed script
  // was not the one run.
  EXPECT_EQ(details(events, "start"), (Words{"rel-target/release/" + api + " x"}));
  EXPECT_EQ(read_text(apps() / "r/started.txt"), "built x\n");
}

TEST_F(SupervisorStart, BuildsWithTheBuildListOrNothing) {
  const std::string api = unique_api("listed");
  const auto manifest = apps() / "l/cell.toml";
  write_script(apps() / "l/build.sh", "echo \"$1 $CARGO_TARGET_DIR\" > built.txt\n");
  write_file(manifest, "[cell]\napi = \"" + api + "\"\nbuild = [\"./build.sh\", \"arg\"]\n");
  ASSERT_TRUE(build(manifest));
  EXPECT_EQ(read_text(apps() / "l/built.txt"), "arg " + target().string() + "\n");

  EventTap tap(api);
  // An empty build list and a missing one both succeed without logging an event.
  write_file(manifest, "[cell]\napi = \"" + api + "\"\nbuild = []\n");
  EXPECT_TRUE(build(manifest));
  write_file(manifest, "[cell]\napi = \"" + api + "\"\n");
  EXPECT_TRUE(build(manifest));
  EXPECT_TRUE(tap.drain().empty());

  write_file(manifest, "[cell]\napi = \"" + api + "\"\nbuild = [\"sh\", \"-c\", \"exit 4\"]\n");
  // The error holds the quoted command words followed by the exit status.
  EXPECT_EQ(build(manifest).error(), "[\"sh\", \"-c\", \"exit 4\"]: exit status: 4");
  EXPECT_EQ(build(apps() / "gone/cell.toml").error(), "No such file or directory (os error 2)");
}

TEST_F(SupervisorStart, BuildThenStartInTheBackground) {
  const std::string api = unique_api("bg");
  const auto gate = dir_ / "go";
  // The tool blocks until the gate file appears, which keeps the job in flight for the second
  // call.
  fake_cargo(gate);
  const auto manifest = apps() / "b/cell.toml";
  write_file(manifest, "[cell]\napi = \"" + api + "\"\ncrate = \"" + api + "\"\nargs = [\"x\"]\n");
  EventTap tap(api);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(build_then_spawn(api, manifest), api + ": building (cargo build --release), retry");
  // The job waits for the gate, so it is still in flight.
  EXPECT_EQ(build_then_spawn(api, manifest), api + ": building, retry");
  // Opens the gate; done any earlier, the job could end before the second call sees it.
  write_file(gate, "");
  const auto events = tap.until("exited");
  // The cell's exit doesn't prove that the job has left the registry, so the job is awaited before
  // the capture ends.
  testing::await_job(api);
  const std::string mirrored = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(details(events, "start"), (Words{(target() / "release" / api).string() + " x"}));
  EXPECT_EQ(details(events, "exited"), (Words{"exit status: 0"}));
  EXPECT_EQ(read_text(apps() / "b/started.txt"), "built x\n");
  // Searches for the line because the capture can hold other mirrored output, such as the tool's
  // warning.
  EXPECT_NE(mirrored.find("zu-door: build " + api + ": started\n"), std::string::npos) << mirrored;
}

TEST_F(SupervisorStart, FailedBackgroundBuildIsReportedAndLogged) {
  const std::string api = unique_api("bgfail");
  fake_cargo(std::nullopt, true);
  const auto manifest = apps() / "b/cell.toml";
  write_file(manifest, "[cell]\napi = \"" + api + "\"\ncrate = \"" + api + "\"\n");
  EventTap tap(api);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(claim_spawn(api, kClaimLifetime));  // as ensure takes it before the build
  EXPECT_EQ(build_then_spawn(api, manifest), api + ": building (cargo build --release), retry");
  // A failed build ends in a "failed" event, so waiting for "exited" here would run into the time
  // limit.
  const auto events = tap.until("failed");
  testing::await_job(api);
  const std::string mirrored = ::testing::internal::GetCapturedStderr();
  const std::string failure = "[\"nice\", \"-n\", \"19\", \"cargo\", \"build\", \"--release\", \"-j2\", \"-p\", \"" +
                              api + "\"]: exit status: 1";
  EXPECT_EQ(details(events, "failed"), (Words{failure}));
  // The failure stops the job before the start step.
  EXPECT_TRUE(details(events, "start").empty());
  EXPECT_NE(mirrored.find("zu-door: build " + api + ": " + failure + "\n"), std::string::npos) << mirrored;
  EXPECT_FALSE(REPRODUCING.contains(api));
  EXPECT_FALSE(SPAWNING.holds(api));  // the next ensure tries again
}

}  // namespace
}  // namespace zu_wire::name
