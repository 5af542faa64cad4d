/*
 * Checks how the faces file is found, read and turned into JSON, how request templates are filled,
 * and how a face's own files are read from its folder. The fixture points HOME and BRAMBLE_FACES
 * into a temporary folder, and tests override either one with a further ScopedEnv, which works
 * because the paths are worked out anew on each call. Looking up a face or one of its files goes
 * through the same faces file, so its path appears in their errors. Most errors are compared as
 * whole texts, so their wording is part of what is fixed here.
 */
#include "bramble_native/faces.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bramble_native/ipc.hpp"
#include "test_support.hpp"
#include "zu/error.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace bramble_native {
namespace {

namespace fs = std::filesystem;
using zu_json::Value;

Value parse(const std::string& text) {
  auto value = zu_json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value) return Value();
  return std::move(*value);
}
using zu_testing::ScopedEnv;
using zu_net_test::write_text;

class ZuNetFaces : public ::testing::Test {
 protected:
  // Must stay the first member: the two environment settings below are built from its path, and
  // members are initialised in the order they are declared.
  zu_testing::TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv faces_env{"BRAMBLE_FACES", (dir / "faces.toml").string()};

  // Inside the tests this helper hides the function of the same name in bramble_native, which then
  // has to be called with its namespace.
  void faces(const std::string& toml) { write_text(dir / "faces.toml", toml); }
};

TEST_F(ZuNetFaces, FacesFileIsTheVariableEvenWhenMissingOrEmpty) {
  EXPECT_EQ(faces_file(), dir / "faces.toml");
  ScopedEnv missing("BRAMBLE_FACES", (dir / "nowhere/faces.toml").string());
  // The variable's path is taken as it is, without checking that the file exists and without
  // falling back to the places under HOME.
  EXPECT_EQ(faces_file(), dir / "nowhere/faces.toml");
  ScopedEnv empty("BRAMBLE_FACES", "");
  EXPECT_EQ(faces_file(), fs::path());
  auto read = faces_toml();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ": No such file or directory (os error 2)");
}

TEST_F(ZuNetFaces, FacesFileCandidatesUnderHome) {
  ScopedEnv unset("BRAMBLE_FACES", std::nullopt);
  EXPECT_EQ(faces_file(), dir / "dev/bramble-native/faces.toml");  // nothing exists: the second candidate
  write_text(dir / "dev/bramble-native/faces.toml", "");
  EXPECT_EQ(faces_file(), dir / "dev/bramble-native/faces.toml");
  fs::create_directories(dir / ".config/bramble/faces.toml");  // a folder counts too
  // Now both candidates exist and the one under .config wins, so it is the first to be tried.
  EXPECT_EQ(faces_file(), dir / ".config/bramble/faces.toml");
}

// The user's own file is there but cannot be looked at (a broken link, a
// loop of links): it still counts, so the read names its error, instead of
// another candidate's faces passing for the user's.
TEST_F(ZuNetFaces, AFaceFileThatCannotBeLookedAtIsStillTheOne) {
  ScopedEnv unset("BRAMBLE_FACES", std::nullopt);
  write_text(dir / "dev/bramble-native/faces.toml", "[[face]]\nname = \"dev\"\n");
  const fs::path config = dir / ".config/bramble/faces.toml";
  fs::create_directories(config.parent_path());
  // Following the first link ends in ENOENT and following the second in ELOOP. A check that
  // follows links would take the first for a missing file and move on to the dev candidate, which
  // exists here and would read without an error.
  const struct {
    const char* what;
    fs::path target;
    int err;
  } cases[] = {{"a link to nothing", dir / "gone.toml", ENOENT}, {"a link to itself", config, ELOOP}};
  for (const auto& c : cases) {
    // Removes the link itself, not what it points to. In the first round nothing is there yet,
    // which fs::remove accepts without an error.
    fs::remove(config);
    fs::create_symlink(c.target, config);
    EXPECT_EQ(faces_file(), config) << c.what;
    auto read = faces_toml();
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), config.string() + ": " + zu::os_error_text(c.err)) << c.what;
  }
}

TEST_F(ZuNetFaces, NoHomeMakesPathsRelative) {
  ScopedEnv unset("BRAMBLE_FACES", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(faces_file(), fs::path("dev/bramble-native/faces.toml"));
  // Without HOME the "~/" is simply dropped, giving "x" and not "/x" at the root of the file
  // system.
  EXPECT_EQ(expand("~/x"), fs::path("x"));
}

TEST_F(ZuNetFaces, ReadErrorsNameThePath) {
  auto missing = faces_toml();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir / "faces.toml").string() + ": No such file or directory (os error 2)");

  faces("[[face]]\nname = \"a\"\ntitle = = 3\n");
  auto bad = faces_toml();
  ASSERT_FALSE(bad);
  // A search with rfind at position 0 tests for a prefix: the path must open the message. The
  // column is left open below, and only the line number, 3 for the doubled equals sign, is fixed.
  EXPECT_EQ(bad.error().rfind((dir / "faces.toml").string() + ": ", 0), 0u) << bad.error();
  EXPECT_NE(bad.error().find("line 3, column"), std::string::npos) << bad.error();
}

TEST_F(ZuNetFaces, FaceListIsTheArrayUnderFace) {
  faces(R"(
top = 1
[[face]]
name = "b"
title = "B"
zeta = 1
alpha = [1, 2.5, true, "s"]
when = 1979-05-27
[face.cmds.list]
api = "notes"
op = "List"
req = { after = "$after", n = 3 }
[[face]]
name = "c"
)");
  auto list = faces_toml();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // Keys come out sorted, a TOML date becomes a text, and the cmds table stays inside the face it
  // follows. The top-level key "top" does not appear, since only the array under "face" is taken.
  EXPECT_EQ(zu_json::to_compact(list->element(0)),
            R"({"alpha":[1,2.5,true,"s"],"cmds":{"list":{"api":"notes","op":"List","req":{"after":"$after","n":3}}},)"
            R"("name":"b","title":"B","when":"1979-05-27","zeta":1})");
  EXPECT_EQ(list->element(1), parse(R"({"name":"c"})"));
}

TEST_F(ZuNetFaces, NoFaceArrayIsAnEmptyList) {
  faces("title = 1\n");
  EXPECT_EQ(*faces_toml(), Value::array());
  faces("face = \"x\"\n");
  EXPECT_EQ(*faces_toml(), Value::array());
  // A single [face] table is not the [[face]] array and gives no faces, rather than being taken as
  // a list of one.
  faces("[face]\nname = \"x\"\n");
  EXPECT_EQ(*faces_toml(), Value::array());
}

TEST_F(ZuNetFaces, NonFiniteNumbersHaveNoJsonForm) {
  // inf is valid TOML, so parsing succeeds and the failure comes from the conversion to JSON. One
  // such number fails the whole list, not just its face.
  faces("[[face]]\nname = \"a\"\nscale = inf\n");
  auto list = faces_toml();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().find((dir / "faces.toml").string()), std::string::npos);  // the converter's text alone
  EXPECT_NE(list.error().find("no JSON form"), std::string::npos);
}

TEST_F(ZuNetFaces, FaceFindsTheFirstOfAName) {
  faces("[[face]]\nname = \"a\"\ntitle = \"first\"\n[[face]]\nname = \"a\"\ntitle = \"second\"\n");
  auto a = face("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->member("title"), "first");
  // Names are compared with their case, so "A" does not find "a".
  auto none = face("A");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no face A in " + (dir / "faces.toml").string());
}

TEST_F(ZuNetFaces, SummariesCopyNameTitleUrlOrNull) {
  faces("[[face]]\nname = \"a\"\ntitle = 7\nfrontend = \"x\"\n[[face]]\nname = \"b\"\nurl = \"https://example.test/\"\n");
  auto list = bramble_native::faces();
  ASSERT_TRUE(list);
  // Values are copied whatever their type, so the title stays the number 7. A missing title or url
  // becomes null instead of being left out, and other keys such as frontend are dropped.
  EXPECT_EQ(zu_json::to_compact(*list),
            R"([{"name":"a","title":7,"url":null},{"name":"b","title":null,"url":"https://example.test/"}])");
}

// A template and its arguments as JSON texts, with the filled result expected in compact form.
struct FillCase {
  const char* tmpl;
  const char* args;
  const char* expected;
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << zu_net_test::label(std::string(c.tmpl) + "_" + c.args); }

class ZuNetFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(ZuNetFill, ReplacesDollarStrings) {
  const auto& c = GetParam();
  EXPECT_EQ(zu_json::to_compact(fill(parse(c.tmpl), parse(c.args))), c.expected);
}

// A text that starts with a dollar sign is replaced whole by the argument named after it, which
// keeps its type: a list stays a list. Only the first sign is cut off, so "$$x" looks up "$x" and
// gives 1, not 2. A dollar sign further in, as in "a$x", means nothing, and object keys are never
// filled. Arguments that are not an object act as if each name were missing and give null.
INSTANTIATE_TEST_SUITE_P(
    Table, ZuNetFill,
    ::testing::Values(FillCase{R"({"serial":"$serial"})", R"({"serial":[1,{"a":2}]})", R"({"serial":[1,{"a":2}]})"},
                      FillCase{R"({"serial":"$serial"})", R"({})", R"({"serial":null})"},
                      FillCase{R"("$")", R"({"":5})", "5"},
                      FillCase{R"("$$x")", R"({"$x":1,"x":2})", "1"},
                      FillCase{R"("a$x")", R"({"x":1})", R"("a$x")"},
                      FillCase{R"(["$a",1,true,null,"b"])", R"({"a":"z"})", R"(["z",1,true,null,"b"])"},
                      FillCase{R"({"$k":"$k"})", R"({"k":"v"})", R"({"$k":"v"})"},
                      FillCase{R"({"a":"$a"})", R"([1,2])", R"({"a":null})"},
                      FillCase{R"({"a":"$a"})", "null", R"({"a":null})"},
                      FillCase{"3.5", "{}", "3.5"}));

TEST_F(ZuNetFaces, ExpandOnlyTildeSlash) {
  EXPECT_EQ(expand("~/faces/a"), dir.path() / "faces/a");
  // Only "~/" at the start is expanded; a lone "~" or one followed by a backslash stays an
  // ordinary file name.
  EXPECT_EQ(expand("~"), fs::path("~"));
  EXPECT_EQ(expand("~\\x"), fs::path("~\\x"));
  EXPECT_EQ(expand("/abs/x"), fs::path("/abs/x"));
  EXPECT_EQ(expand("rel/x"), fs::path("rel/x"));
}

TEST_F(ZuNetFaces, FaceFileReadsFromTheFrontendFolder) {
  write_text(dir / "fa/index.html", "<p>hi</p>");
  write_text(dir / "fa/js/app.js", "x()");
  faces("[[face]]\nname = \"a\"\nfrontend = \"~/fa\"\n[[face]]\nname = \"u\"\nurl = \"https://x.test\"\n");
  EXPECT_EQ(*face_file("a", "index.html"), "<p>hi</p>");
  EXPECT_EQ(*face_file("a", "js/app.js"), "x()");
  auto missing = face_file("a", "nope.css");
  ASSERT_FALSE(missing);
  // The error names the face and the path asked for, not the folder on disk.
  EXPECT_EQ(missing.error(), "a/nope.css: No such file or directory (os error 2)");
  EXPECT_EQ(face_file("u", "index.html").error(), "face has no frontend");
  EXPECT_EQ(face_file("zz", "index.html").error(), "no face zz in " + (dir / "faces.toml").string());
}

TEST_F(ZuNetFaces, FaceFilePathsMayNotLeave) {
  write_text(dir / "fa/sub/x.js", "x");
  faces("[[face]]\nname = \"a\"\nfrontend = \"~/fa\"\n");
  // The check goes by the text alone: two dots anywhere are refused, even in the plain name
  // "a..b.js" or in a path that would come back inside, and so is a leading slash.
  for (const char* path : {"sub/../sub/x.js", "../faces.toml", "a..b.js", "/etc/passwd", "//x"}) {
    auto read = face_file("zz-missing-face", path);  // refused before the face is looked up
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), "path may not leave the face's folder") << path;
  }
}

// A face's files come from its folder only: a link among them that leads
// out (planted by whoever wrote the face) would hand the sandboxed page any
// file of the user's. Links that stay inside, and a folder that is itself a
// link, still serve.
TEST_F(ZuNetFaces, FaceFileLinksMayNotLeadOut) {
  write_text(dir / "secret.txt", "the user's secret");
  write_text(dir / "fa/index.html", "<p>hi</p>");
  fs::create_symlink(dir / "secret.txt", dir / "fa/leak.txt");
  // A relative link is resolved from the folder it lies in, so this one points to the same secret
  // file as the link before it.
  fs::create_symlink("../secret.txt", dir / "fa/relative.txt");
  // "up/secret.txt" has no dots and no leading slash, so the check of the path's text lets it
  // pass. Only resolving the links shows that it leaves the folder.
  fs::create_symlink(dir.path(), dir / "fa/up");
  fs::create_symlink("index.html", dir / "fa/same.html");
  // Here the face's folder is itself a link. Its files resolve to places under "fa", so the folder
  // has to be resolved as well before the two are compared, or every file would seem to lie
  // outside.
  fs::create_symlink(dir / "fa", dir / "linked");
  faces("[[face]]\nname = \"a\"\nfrontend = \"~/fa\"\n[[face]]\nname = \"l\"\nfrontend = \"~/linked\"\n");
  for (const char* path : {"leak.txt", "relative.txt", "up/secret.txt"}) {
    auto read = face_file("a", path);
    ASSERT_FALSE(read) << path << " read " << *read;
    EXPECT_EQ(read.error(), "a/" + std::string(path) + ": a link leads out of the face's folder") << path;
  }
  EXPECT_EQ(face_file("a", "same.html").value_or("?"), "<p>hi</p>");
  EXPECT_EQ(face_file("l", "same.html").value_or("?"), "<p>hi</p>");
  EXPECT_FALSE(face_file("l", "leak.txt"));
  EXPECT_EQ(face_file("a", "nope.css").error(), "a/nope.css: No such file or directory (os error 2)");
}

// The page gets a face's files as text: one that is not UTF-8 is refused
// rather than handed on with its bytes replaced.
TEST_F(ZuNetFaces, AFaceFileThatIsNotUtf8IsRefused) {
  // The byte 0xFF occurs nowhere in valid UTF-8.
  write_text(dir / "fa/bin.js", "let x = '\xff';");
  faces("[[face]]\nname = \"a\"\nfrontend = \"~/fa\"\n");
  auto read = face_file("a", "bin.js");
  ASSERT_FALSE(read) << *read;
  EXPECT_EQ(read.error(), "a/bin.js: the file is not UTF-8 text");
}

// A path whose real form is longer than the system's path limit cannot be
// resolved to be checked, yet opening it still follows every link: "s/t/x"
// is short, runs through folders whose real path has about 5,000
// characters, and ends in a link out. It is refused, not read unchecked.
TEST_F(ZuNetFaces, FaceFileRefusesWhatCannotBeCheckedForLinks) {
  write_text(dir / "secret.txt", "the user's secret");
  write_text(dir / "fa/index.html", "<p>hi</p>");
  int at = ::open((dir / "fa").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  int tenth = -1;
  std::string first;
  std::string second;
  for (int i = 0; i < 20; ++i) {
    // Each name has 251 or 252 characters, under the usual limit of 255 for one name. Twenty of
    // them pass the 4,096 that Linux allows for a path, which is why the folders are made step by
    // step relative to an open descriptor.
    const std::string name = std::string(250, 'd') + std::to_string(i);
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
    const int next = ::openat(at, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    // At this point the descriptor is the folder ten levels down. It is kept open because the link
    // "t" is made in it after the loop.
    if (i == 10) {
      tenth = at;
    } else {
      ::close(at);
    }
    at = next;
    // The names are gathered in two halves of about 2,500 characters, each short enough to be the
    // target of a link, while both together are not.
    std::string& part = i < 10 ? first : second;
    part += (part.empty() ? "" : "/") + name;
  }
  // "s" leads through the first ten folders, "t" from there through the other ten, and "x" in the
  // deepest one points to the secret file.
  ASSERT_EQ(::symlinkat(second.c_str(), tenth, "t"), 0);
  ASSERT_EQ(::symlinkat((dir / "secret.txt").c_str(), at, "x"), 0);
  ::close(tenth);
  ::close(at);
  fs::create_symlink(first, dir / "fa/s");
  faces("[[face]]\nname = \"a\"\nfrontend = \"~/fa\"\n");

  auto read = face_file("a", "s/t/x");
  ASSERT_FALSE(read) << "read " << *read;
  EXPECT_EQ(read.error(), "a/s/t/x: File name too long (os error 36)");
  // The refusal concerns that one path only; other files of the same face are still served.
  EXPECT_EQ(face_file("a", "index.html").value_or("?"), "<p>hi</p>");
}

}  // namespace
}  // namespace bramble_native
