/*
 * Checks how cells are found: from the lines of an index, from the fields in a manifest's text,
 * and by searching a folder tree for the manifest with a given api. The parsing tests pass text
 * straight in, while the lookup tests write real files below a temporary folder and point HOME or
 * a ZU_ variable at it. The variables have to be in place before a lookup, because they decide
 * which file or tree it reads.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_wire/name.hpp"

namespace zu_wire::name {
namespace {

using zu_testing::ScopedEnv;
using Words = std::vector<std::string>;

// The stream is a temporary, so it closes at the end of the statement and a lookup on the next
// line sees the whole content. Binary mode keeps line ends as given.
void write_index_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string manifest(std::string_view api) { return "[cell]\napi = \"" + std::string(api) + "\"\n"; }

// An entry needs three words once the comment is cut. "a b" has two and "x y #z w" shrinks to two,
// so both are dropped, while a fourth word is ignored.
TEST(WireCells, IndexLines) {
  EXPECT_EQ(parse_cells_index("a b\n"
                              "files src dir extra\r\n"
                              "# comment line\n"
                              "cam git@x:cam.git apps/cam # trailing\n"
                              "  \n"
                              "x y #z w\n"),
            (std::vector<CellEntry>{{"files", "src", "dir"}, {"cam", "git@x:cam.git", "apps/cam"}}));
}

TEST(WireCells, IndexFileFromTheVariableOrHome) {
  zu_testing::TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string()).unset("ZU_CELLS_INDEX");
  // Nothing has been written yet: a missing index counts as an empty one.
  EXPECT_TRUE(cells_index().empty());
  write_index_file(dir / "dev/hollowmere/cells.index", "a b c\n");
  EXPECT_EQ(cells_index(), (std::vector<CellEntry>{{"a", "b", "c"}}));
  write_index_file(dir / "other.index", "d e f\n");
  // The index under HOME still exists, so reading d e f shows that the variable wins.
  env.set("ZU_CELLS_INDEX", (dir / "other.index").string());
  EXPECT_EQ(cells_index(), (std::vector<CellEntry>{{"d", "e", "f"}}));
}

// A header with a comment behind it is not recognised, which hides its fields. A # cuts the value
// even inside quotes: "a#b" loses its tail and then its remaining quote, leaving a. The first
// matching key wins, and the split is at the first =, so a=b survives whole.
TEST(WireCells, WireFieldTable) {
  struct Case {
    std::string_view text;
    std::string_view key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"[wire]\napi = \"cam\"\n", "api", "cam"},
      {"[wire] # main\napi = \"cam\"\n", "api", std::nullopt},
      {"[cell]\napi = \"cam\" # the camera\n", "api", "cam"},
      {"[cell]\napi = 'cam'\n", "api", "'cam'"},
      {"[cell]\napi = \"a#b\"\n", "api", "a"},
      {"api = \"cam\"\n[wire]\n", "api", std::nullopt},
      {"[package]\napi = \"x\"\n[wire]\napi = \"y\"\n", "api", "y"},
      {"[wire]\napi = \"x\"\n[deps]\nbuild = \"z\"\n", "build", std::nullopt},
      {"[wire]\n  api=first\napi = second\n", "api", "first"},
      {"[wire]\napis = \"x\"\napi\n", "api", std::nullopt},
      {"[wire]\r\napi = \"x\"\r\n", "api", "x"},
      {"[cell]\nspawn = [\"a\", \"b\"]\n", "spawn", "[\"a\", \"b\"]"},
      {"[cell]\nurl = \"a=b\"\n", "url", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_field(c.text, c.key), c.value) << c.text;
}

// An empty list and no list differ: [] gives zero words, while a missing key, a value without
// brackets or an unclosed bracket gives nullopt. Blank items are dropped. Quotes around the whole
// value come off first, so "[linux]" still reads as a list.
TEST(WireCells, ArgvFieldTable) {
  EXPECT_EQ(argv_field("[cell]\nargs = []\n", "args"), Words{});
  EXPECT_EQ(argv_field("[cell]\nargs = [\"--port\", \"7\"]\n", "args"), (Words{"--port", "7"}));
  EXPECT_EQ(argv_field("[cell]\nneeds = [ db , , \"cache\" ]\n", "needs"), (Words{"db", "cache"}));
  EXPECT_EQ(argv_field("[cell]\nargs = \"--port\"\n", "args"), std::nullopt);
  EXPECT_EQ(argv_field("[cell]\nargs = [\n", "args"), std::nullopt);
  EXPECT_EQ(argv_field("[cell]\nos = \"[linux]\"\n", "os"), (Words{"linux"}));
  EXPECT_EQ(argv_field("[cell]\n", "args"), std::nullopt);
}

TEST(WireCells, ManifestSearch) {
  zu_testing::TempDir dir;
  ScopedEnv env;
  env.set("ZU_WIRE_APPS", dir.path().string());
  write_index_file(dir / "a/b/c/cell.toml", manifest("deep3"));
  // One level deeper than deep3: the search reaches three folders below the root, not four.
  write_index_file(dir / "a/b/c/d/cell.toml", manifest("deep4"));
  write_index_file(dir / ".hidden/cell.toml", manifest("hidden"));
  write_index_file(dir / "node_modules/cell.toml", manifest("modules"));
  write_index_file(dir / "x/target/cell.toml", manifest("built"));
  write_index_file(dir / "two/cell.toml", manifest("other"));
  // Shares its folder with a cell.toml of another api, so a mismatch there must not end the search
  // of that folder.
  write_index_file(dir / "two/zuapp.toml", manifest("second"));
  write_index_file(dir / "outside/cell.toml", manifest("linked"));
  std::filesystem::create_directories(dir / "links");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "links/to");

  EXPECT_EQ(find_manifest("deep3"), dir / "a/b/c/cell.toml");
  EXPECT_EQ(find_manifest("deep4"), std::nullopt);
  EXPECT_EQ(find_manifest("hidden"), std::nullopt);
  EXPECT_EQ(find_manifest("modules"), std::nullopt);
  EXPECT_EQ(find_manifest("built"), std::nullopt);
  EXPECT_EQ(find_manifest("second"), dir / "two/zuapp.toml");
  EXPECT_EQ(find_manifest("missing"), std::nullopt);

  // Only the real folder holds it; the link to it is passed over.
  std::filesystem::rename(dir / "outside", dir / ".outside");
  // The rename left this link dangling, and its name must be free before a new link can be made.
  std::filesystem::remove(dir / "links/to");
  std::filesystem::create_directory_symlink(dir / ".outside", dir / "links/to");
  EXPECT_EQ(find_manifest("linked"), std::nullopt);
}

TEST(WireCells, ManifestRootDefaultsToHomeDev) {
  zu_testing::TempDir dir;
  ScopedEnv env;
  env.unset("ZU_WIRE_APPS").set("HOME", dir.path().string());
  write_index_file(dir / "dev/cam/cell.toml", manifest("cam"));
  EXPECT_EQ(find_manifest("cam"), dir / "dev/cam/cell.toml");
}

}  // namespace
}  // namespace zu_wire::name
