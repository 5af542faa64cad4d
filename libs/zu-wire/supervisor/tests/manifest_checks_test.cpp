/*
 * Checks what the supervisor draws from a cell's manifest: its dependencies, the reason it cannot
 * run here, its launcher, its start command and its environment. Several readers come as a pair,
 * one taking manifest text, which suits tables of cases, and one taking a path. Given a path to a
 * missing manifest, the checks answer as if there were nothing to report; read_manifest alone
 * hands back the system's error. The fixture supplies the folders and sets the variables that
 * point at them before a test body runs, and tests then change these through env_. Expected
 * reasons name linux, so the suite holds only there.
 */
#include "zu_wire/supervisor/manifest_checks.hpp"

#include <gtest/gtest.h>

#include "supervisor_fixture.hpp"

namespace zu_wire::name {
namespace {

using testing::write_file;
using Words = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class SupervisorManifest : public testing::SupervisorWorld {};

TEST_F(SupervisorManifest, NeedsThenDependsOnUpToTheAt) {
  write_file(
      apps() / "a/cell.toml",
      "[cell]\nneeds = [\"n\", \"k\", \"k\"]\ndepends_on = [\"n@1.2\", \"m@\", \"@x\", \"n\", \"m@2\", \"p@1@2\"]\n");
  EXPECT_EQ(needs(apps() / "a/cell.toml"), (Words{"n", "k", "k", "m", "p"}));
  write_file(apps() / "b/cell.toml", "[cell]\ndepends_on = [\"q@1\"]\n");
  EXPECT_EQ(needs(apps() / "b/cell.toml"), (Words{"q"}));
  EXPECT_TRUE(needs(apps() / "missing/cell.toml").empty());
}

// A cloned manifest may be as large as a manifest may be, with a
// depends_on list of a million names: reading its dependencies must not
// take hours. The bound only stops a hang.
TEST_F(SupervisorManifest, AHugeDependsOnListIsReadWhole) {
  auto [list, count] = testing::many_names("d", 15 * 1024 * 1024);
  // Repeats the first and the last name at the far end of the list, so dropping duplicates has to
  // work across its whole length.
  list += ", \"d0\", \"d" + std::to_string(count - 1) + "\"";
  write_file(apps() / "a/cell.toml", "[cell]\nneeds = [\"d7\"]\ndepends_on = [" + list + "]\n");
  const auto read = testing::in_forked_child(
      [&] {
        const auto names = needs(apps() / "a/cell.toml");
        return std::to_string(names.size()) + " " + names.front() + " " + names[1] + " " + names.back();
      },
      std::chrono::seconds(120));
  // The d7 from needs comes first and its later copy is skipped, as are the two repeats, so the
  // total is still count, and d0 follows d7.
  EXPECT_EQ(read, std::to_string(count) + " d7 d0 d" + std::to_string(count - 1));
}

TEST_F(SupervisorManifest, UnmetTable) {
  write_file(bin() / "tool", "x");
  write_file(bin() / "tool2.exe", "x");
  std::filesystem::create_directories(bin() / "folder");
  // The search path also holds an empty entry and a folder that does not exist; neither may stop
  // tool from being found in the first entry.
  const std::optional<std::string> path = bin().string() + "::/nonexistent";
  struct Case {
    std::string manifest;
    std::optional<std::string> path;
    std::optional<std::string> reason;
  };
  // A missing os key allows every system, while an empty list allows none. Names are compared with
  // case, so "Linux" does not match. The reason repeats the whole os list but only those required
  // programs that were not found, in manifest order, with backslashes escaped. Without a search
  // path every required program is missing, yet an empty requires list still passes.
  const Case cases[] = {
      {"[cell]\napi = \"a\"\n", path, std::nullopt},
      {"[cell]\nos = [\"linux\"]\nrequires = [\"tool\"]\n", path, std::nullopt},
      {"[cell]\nos = [\"windows\", \"linux\"]\n", path, std::nullopt},
      {"[cell]\nos = []\n", path, "needs os [], this is linux"},
      {"[cell]\nos = [\"Linux\"]\n", path, "needs os [\"Linux\"], this is linux"},
      // The os check ends the checks.
      {"[cell]\nos = [\"windows\", \"mac\\os\"]\nrequires = [\"nothere\"]\n", path,
       "needs os [\"windows\", \"mac\\\\os\"], this is linux"},
      // No extension is added; a folder is not a program.
      {"[cell]\nrequires = [\"tool2\", \"tool\", \"folder\", \"gone\"]\n", path,
       "requires [\"tool2\", \"folder\", \"gone\"] on PATH"},
      {"[cell]\nrequires = [\"tool\"]\n", std::nullopt, "requires [\"tool\"] on PATH"},
      {"[cell]\nrequires = []\n", std::nullopt, std::nullopt},
      // Keys outside [cell] and [wire] are not read.
      {"[package]\nos = []\n", path, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unmet_in(c.manifest, c.path), c.reason) << c.manifest;
}

TEST_F(SupervisorManifest, UnmetReadsPathAndTheManifest) {
  write_file(bin() / "tool", "x");
  write_file(apps() / "a/cell.toml", "[cell]\nrequires = [\"tool\", \"absent\"]\n");
  EXPECT_EQ(unmet(apps() / "a/cell.toml"), "requires [\"absent\"] on PATH");
  // With PATH unset, even tool, which is still in its folder, counts as missing.
  env_.unset("PATH");
  EXPECT_EQ(unmet(apps() / "a/cell.toml"), "requires [\"tool\", \"absent\"] on PATH");
  EXPECT_EQ(unmet(apps() / "missing/cell.toml"), std::nullopt);
}

// The launcher is found line by line, not by a TOML parser: unquoted values are accepted, and a
// header followed by a comment does not open the section. A launcher of door, or an empty one,
// gives no answer. Quotes are stripped from both ends however many there are, so ""x"" gives x.
// Once a by line has decided, a second [launch] section changes nothing.
TEST_F(SupervisorManifest, LaunchedByTable) {
  struct Case {
    std::string manifest;
    std::optional<std::string> starter;
  };
  const Case cases[] = {
      {"[cell]\napi = \"a\"\n", std::nullopt},
      {"[launch]\nby = \"door\"\n", std::nullopt},
      {"[launch]\nby = door\n", std::nullopt},
      {"[launch]\nby = \"\"\n", std::nullopt},
      {"[launch]\n  by   =   \"systemd\"   # the service manager\n", "systemd"},
      {"[launch]\r\nby = other\r\n", "other"},
      {"[cell]\nby = \"other\"\n", std::nullopt},
      {"by = \"other\"\n[launch]\n", std::nullopt},
      {"[launch] # main\nby = \"other\"\n", std::nullopt},
      // The first by line decides; other keys and lines without "=" pass.
      {"[launch]\nbyx = \"x\"\nby\nby = \"door\"\nby = \"other\"\n", std::nullopt},
      {"[launch]\nwhen = boot\nby = \"\"x\"\"\n", "x"},
      {"[launch]\nby = \"other\"\n[cell]\n[launch]\nby = door\n", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(launched_by_in(c.manifest), c.starter) << c.manifest;
  EXPECT_EQ(launched_by(apps() / "missing/cell.toml"), std::nullopt);
}

TEST_F(SupervisorManifest, TargetFolder) {
  EXPECT_EQ(target_dir(), target());
  // A variable that is set but empty is used as it stands and gives an empty path; only an unset
  // one leads to the default under the home folder.
  env_.set("CARGO_TARGET_DIR", "");
  EXPECT_EQ(target_dir(), std::filesystem::path());
  env_.unset("CARGO_TARGET_DIR");
  EXPECT_EQ(target_dir(), home() / ".cache/zu-cargo-target");
}

// Without a crate the spawn list is the whole command and args is not appended. An empty list is
// still an answer, unlike a missing key or a plain string, which give none.
TEST_F(SupervisorManifest, StartCommandWithoutCrate) {
  EXPECT_EQ(spawn_cmd("[cell]\nspawn = [\"./run\", \"--port\", \"0\"]\nargs = [\"x\"]\n"),
            (Words{"./run", "--port", "0"}));
  EXPECT_EQ(spawn_cmd("[cell]\nspawn = []\n"), Words{});
  EXPECT_EQ(spawn_cmd("[cell]\nspawn = \"./run\"\n"), std::nullopt);
  EXPECT_EQ(spawn_cmd("[cell]\napi = \"a\"\n"), std::nullopt);
}

// A crate takes precedence over spawn, and args follow the chosen program. The candidates are the
// build target copy and the installed copy: one that exists beats one that does not, the later
// write time wins between two, and a tie goes to the build target.
TEST_F(SupervisorManifest, StartCommandOfACratePicksTheNewerProgram) {
  const std::string manifest = "[cell]\ncrate = \"files-cell\"\nargs = [\"--port\", \"0\"]\nspawn = [\"ignored\"]\n";
  const auto built = target() / "release/files-cell";
  const auto installed = home() / ".local/bin/files-cell";
  const auto with_args = [](const std::filesystem::path& p) { return Words{p.string(), "--port", "0"}; };
  // Neither exists: the build target copy.
  EXPECT_EQ(spawn_cmd(manifest), with_args(built));
  write_file(installed, "x");
  EXPECT_EQ(spawn_cmd(manifest), with_args(installed));
  write_file(built, "x");
  // Both times are set from this one value, so the outcome does not hang on how quickly the files
  // were written or how finely the file system keeps time.
  const auto t = std::filesystem::last_write_time(built);
  std::filesystem::last_write_time(installed, t);
  EXPECT_EQ(spawn_cmd(manifest), with_args(built));  // a tie
  std::filesystem::last_write_time(installed, t + std::chrono::seconds(5));
  EXPECT_EQ(spawn_cmd(manifest), with_args(installed));
  std::filesystem::last_write_time(built, t + std::chrono::seconds(10));
  EXPECT_EQ(spawn_cmd(manifest), with_args(built));
  EXPECT_EQ(spawn_cmd("[cell]\ncrate = \"c\"\n"), (Words{(target() / "release/c").string()}));
}

TEST_F(SupervisorManifest, UnbuiltOnlyForACrateWithoutItsProgram) {
  write_file(apps() / "a/cell.toml", "[cell]\ncrate = \"a-cell\"\n");
  EXPECT_TRUE(unbuilt(apps() / "a/cell.toml"));
  write_file(target() / "release/a-cell", "x");
  EXPECT_FALSE(unbuilt(apps() / "a/cell.toml"));
  // The spawn program does not exist and a build command is given, yet without a crate the cell
  // does not count as unbuilt.
  write_file(apps() / "b/cell.toml", "[cell]\nspawn = [\"/nonexistent/b\"]\nbuild = [\"make\"]\n");
  EXPECT_FALSE(unbuilt(apps() / "b/cell.toml"));
  EXPECT_FALSE(unbuilt(apps() / "missing/cell.toml"));
}

// Names and values are trimmed and split at the first equals sign, so EQ keeps a=b. Quotes stay
// part of the value, an empty value is kept, and a repeated name yields both pairs in file order.
// A line is skipped when its name is empty or holds a hyphen or a non-ASCII letter.
TEST_F(SupervisorManifest, CellEnvironmentLines) {
  EXPECT_EQ(parse_cell_env("# comment\n"
                           "FOO=bar\r\n"
                           "  SPACED  =  two words  \n"
                           "QUOTED=\"kept\"\n"
                           "HAS-HYPHEN=x\n"
                           "=novalue\n"
                           "no equals here\n"
                           "\n"
                           "EQ=a=b\n"
                           "EMPTY=\n"
                           "  # indented comment\n"
                           "caf\xC3\xA9=x\n"
                           "FOO=again\n"),
            (Pairs{{"FOO", "bar"},
                   {"SPACED", "two words"},
                   {"QUOTED", "\"kept\""},
                   {"EQ", "a=b"},
                   {"EMPTY", ""},
                   {"FOO", "again"}}));
}

TEST_F(SupervisorManifest, CellEnvironmentFile) {
  write_file(env_dir() / "files.env", "TOKEN=\"abc\"\n");
  EXPECT_EQ(cell_env("files"), (Pairs{{"TOKEN", "\"abc\""}}));
  EXPECT_EQ(cell_env_file("files"), env_dir() / "files.env");
  // Names that could leave the folder are never read.
  write_file(env_dir() / ".hidden.env", "A=1\n");
  write_file(env_dir() / "sub/x.env", "A=1\n");
  // This is the file the name "." would lead to once .env is added. As it exists, an empty result
  // shows that the name was refused, not that the file was absent.
  write_file(env_dir() / "..env", "A=1\n");
  for (std::string_view api : {".hidden", "sub/x", "sub\\x", ".", ""}) EXPECT_TRUE(cell_env(api).empty()) << api;
  // The explicit length keeps the zero byte inside the name. Without it the view would end at
  // "files", whose file exists and has an entry.
  EXPECT_TRUE(cell_env(std::string_view("files\0x", 7)).empty());
  EXPECT_TRUE(cell_env("absent").empty());
  // Bounded, and text only.
  write_file(env_dir() / "big.env", "A=1\n" + std::string(kMaxCellEnvFile, '#'));
  EXPECT_TRUE(cell_env("big").empty());
  write_file(env_dir() / "bin.env", "A=\xFF\n");
  EXPECT_TRUE(cell_env("bin").empty());
  std::filesystem::create_directories(env_dir() / "dir.env");
  EXPECT_TRUE(cell_env("dir").empty());
}

TEST_F(SupervisorManifest, CellEnvironmentFolderDefaultsUnderHome) {
  env_.unset("ZU_DOOR_ENV_DIR");
  write_file(home() / ".config/zu-door/env/files.env", "A=1\n");
  EXPECT_EQ(cell_env("files"), (Pairs{{"A", "1"}}));
  // Present counts, whatever the value.
  env_.set("ZU_DOOR_ENV_DIR", "");
  // An empty folder joined with the file name leaves a relative path, not the default under the
  // home folder.
  EXPECT_EQ(cell_env_file("files"), std::filesystem::path("files.env"));
}

TEST_F(SupervisorManifest, PinnedAway) {
  const std::string api = testing::unique_api("pinned");
  EXPECT_EQ(find::pinned_away(api), std::nullopt);
  write_file(apps() / "x/cell.toml", "[cell]\napi = \"" + api + "\"\nos = [\"windows\"]\n");
  EXPECT_EQ(find::pinned_away(api), "needs os [\"windows\"], this is linux");
  // The same manifest is rewritten in place, so the next answer must come from its new content and
  // not from the earlier lookup.
  write_file(apps() / "x/cell.toml", "[cell]\napi = \"" + api + "\"\nos = [\"linux\"]\n");
  EXPECT_EQ(find::pinned_away(api), std::nullopt);
}

TEST_F(SupervisorManifest, ManifestFolder) {
  // A bare file name has an empty parent path; the answer is "." so that it still names a folder.
  EXPECT_EQ(manifest_dir("cell.toml"), std::filesystem::path("."));
  EXPECT_EQ(manifest_dir("/apps/x/cell.toml"), std::filesystem::path("/apps/x"));
  const auto unreadable = read_manifest(apps() / "missing.toml");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zu_wire::name
