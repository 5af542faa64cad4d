/*
 * Tests the web export, which gathers the shell, the wire descriptors and the files of local faces
 * in one output folder, writes faces.json and prints a one-line summary. The fixture builds a
 * small faces folder under a temporary directory and points the environment at it; a test then
 * changes those files, exports, and checks the summary, the error or the files left behind. Some
 * tests call export_web::run in this process, others start the built program to see its arguments,
 * exit status and two output streams. File totals in the summaries are sums over the fixture's
 * files, so a file added to SetUp changes many expectations.
 */
#include "bramble_native/export_web.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "bramble_native/dynwire/descriptor.hpp"
#include "bramble_native/startup.hpp"
#include "zu/error.hpp"
#include "test_support.hpp"
#include "zu_testing/failing_listing.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace bramble_native {
namespace {

namespace fs = std::filesystem;
using zu_testing::ScopedEnv;
using zu_net_test::write_text;

// Members are initialised in the order they are declared, and later ones are built from earlier
// ones: base, out and home need dir, and faces_env needs base. Keep dir first. HOME names a folder
// that SetUp does not create.
class ZuNetExport : public ::testing::Test {
 protected:
  zu_testing::TempDir dir;
  const fs::path base = dir / "faces-folder";
  const fs::path out = dir / "out";
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv faces_env{"BRAMBLE_FACES", (base / "faces.toml").string()};

  void SetUp() override {
    // Three descriptors, one in a subfolder, so the wire part of a total is 3 and shows that
    // subfolders are copied too.
    write_text(base / "wire/notes.json", "{}");
    write_text(base / "wire/todo.json", "{}");
    write_text(base / "wire/sub/extra.json", "{}");
    // Each face file holds its own relative name as its text, so a test can tell from a copy's
    // content which source it came from. These four are the face part of the totals.
    for (const char* f : {"index.html", "app.js", "css/a.css", "img/x.svg"}) write_text(dir / "face-a" / f, f);
    write_text(base / "faces.toml", "[[face]]\nname = \"a\"\nfrontend = \"" + (dir / "face-a").string() + "\"\n");
  }

  // Runs the export and answers the summary line (or the error).
  std::string export_ok() {
    ::testing::internal::CaptureStdout();
    // frontend_files() is asked again for every run, after the test has arranged its files, so a
    // frontend folder made in the test body can take effect.
    auto done = export_web::run(out.string(), frontend_files());
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return printed;
  }

  // Runs an export that must fail and answers its error text. It also checks that nothing reached
  // standard output, since a summary line would claim success.
  std::string export_error() {
    ::testing::internal::CaptureStdout();
    auto done = export_web::run(out.string(), frontend_files());
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(done);
    // If the export succeeds against expectation there is no error to read; the empty string then
    // makes the caller's comparison fail as well.
    return done ? std::string() : done.error();
  }
};

TEST_F(ZuNetExport, EmbeddedShellFilesWhenThereIsNoFrontendFolder) {
  EXPECT_EQ(export_ok(), out.string() + ": 17 files, 1 faces\n");  // 9 shell + 3 wire + 4 face + faces.json
  for (const char* f : {"index.html", "main.js", "app.css", "manifest.webmanifest", "icon-192.png", "icon-512.png",
                        "web.js", "webwire.js", "sw.js", "wire/notes.json", "wire/sub/extra.json",
                        "faces/a/index.html", "faces/a/css/a.css"}) {
    EXPECT_TRUE(fs::is_regular_file(out / f)) << f;
  }
  // The text is compared exactly: keys in alphabetical order, two-space indents and no newline at
  // the end.
  EXPECT_EQ(zu_net_test::read_text(out / "faces.json"),
            "[\n  {\n    \"frontend\": \"" + (dir / "face-a").string() + "\",\n    \"name\": \"a\"\n  }\n]");
  // The embedded page must equal the one in the source tree, so a binary built before an edit to
  // that page fails here.
  EXPECT_EQ(zu_net_test::read_text(out / "index.html"), zu_net_test::read_text(zu_net_test::repo_dir() / "frontend/index.html"));
}

TEST_F(ZuNetExport, FrontendFolderOfTheFacesFolderWins) {
  for (const char* f : {"index.html", "main.js", "app.css", "x/1.txt", "x/2.txt"}) write_text(base / "frontend" / f, f);
  // 5 frontend + 3 wire + 4 face + faces.json = 13. The folder replaces the embedded shell as a
  // whole; files it lacks, such as icon-192.png, are not filled in from the embedded set.
  EXPECT_EQ(export_ok(), out.string() + ": 13 files, 1 faces\n");
  EXPECT_EQ(zu_net_test::read_text(out / "main.js"), "main.js");
  EXPECT_FALSE(fs::exists(out / "icon-192.png"));
  // A second run overwrites and counts the same.
  EXPECT_EQ(export_ok(), out.string() + ": 13 files, 1 faces\n");
}

TEST_F(ZuNetExport, MissingWireFailsAfterTheShellFiles) {
  fs::remove_all(base / "wire");
  EXPECT_EQ(export_error(), (base / "wire").string() + ": No such file or directory (os error 2)");
  // The shell is written before the wire folder is read, and a failed export does not remove what
  // it has already written.
  EXPECT_TRUE(fs::exists(out / "index.html"));
}

// A faces file named without a folder: the export takes the descriptors
// that cell calls read, those of the home folder, not the working folder's.
TEST_F(ZuNetExport, WithoutFacesFolderTheBaseIsHome) {
  const fs::path work = dir / "work";
  write_text(dir / "home/wire/notes.json", "{}");
  write_text(work / "wire/elsewhere.json", "{}");
  write_text(work / "faces.toml", "[[face]]\nname = \"a\"\nfrontend = \"" + (dir / "face-a").string() + "\"\n");
  ScopedEnv bare("BRAMBLE_FACES", "faces.toml");
  // Run as a child process because the case depends on the working folder, which is given as work
  // for the child alone.
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--export-web", "site"},
                                      {}, std::chrono::seconds(60), work);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "site: 15 files, 1 faces\n");  // 9 shell + 1 wire + 4 face + faces.json
  // Asked in this process while the bare faces file name is still set, this ties the export's
  // choice of folder to the lookup by descriptor name.
  EXPECT_EQ(dynwire::descriptor_path("notes").value(), dir / "home/wire/notes.json");
  EXPECT_TRUE(fs::is_regular_file(work / "site/wire/notes.json"));
  EXPECT_FALSE(fs::exists(work / "site/wire/elsewhere.json"));
}

TEST_F(ZuNetExport, UrlFacesCountButCopyNothing) {
  write_text(base / "faces.toml", "[[face]]\nname = \"u\"\nurl = \"https://x.test\"\n[[face]]\nname = \"a\"\nfrontend = \"" +
                                      (dir / "face-a").string() + "\"\n");
  // The url face raises the face count to 2 but adds no file, so the total stays at 17.
  EXPECT_EQ(export_ok(), out.string() + ": 17 files, 2 faces\n");
  EXPECT_FALSE(fs::exists(out / "faces/u"));
}

TEST_F(ZuNetExport, FallbackFolderAndItsListingError) {
  write_text(base / "faces.toml", "[[face]]\nname = \"b\"\nfrontend = \"~/nowhere\"\n");
  // The configured folder ~/nowhere does not exist, so the export turns to faces/b beside
  // faces.toml. That is missing too, and the error names this second folder, not the configured
  // one.
  EXPECT_EQ(export_error(), (base / "faces/b").string() + ": No such file or directory (os error 2)");
  write_text(base / "faces/b/index.html", "b");
  // 9 shell + 3 wire + 1 face + faces.json = 14.
  EXPECT_EQ(export_ok(), out.string() + ": 14 files, 1 faces\n");
  EXPECT_EQ(zu_net_test::read_text(out / "faces/b/index.html"), "b");
}

TEST_F(ZuNetExport, NamelessFacesShareTheFolderFace) {
  write_text(dir / "face-b/other.html", "o");
  // One face has no name and the other has a number for a name; both are treated as nameless and
  // land in faces/face. Their file names differ, so the merged folder holds 4 + 1 files and the
  // total is 9 + 3 + 5 + 1 = 18.
  write_text(base / "faces.toml", "[[face]]\nfrontend = \"" + (dir / "face-a").string() + "\"\n[[face]]\nname = 3\nfrontend = \"" +
                                      (dir / "face-b").string() + "\"\n");
  EXPECT_EQ(export_ok(), out.string() + ": 18 files, 2 faces\n");
  EXPECT_TRUE(fs::exists(out / "faces/face/index.html"));
  EXPECT_TRUE(fs::exists(out / "faces/face/other.html"));
}

TEST_F(ZuNetExport, FaceNamesMustBePlainFolderNames) {
  // The backslash name is escaped twice: the C++ literal yields two backslashes in the TOML text,
  // which TOML reads as one. An empty name is refused, unlike a missing one, which falls back to a
  // shared folder.
  for (const char* name : {"../../escape", "a/b", "a\\\\b", ".", "..", ""}) {
    write_text(base / "faces.toml",
               std::string("[[face]]\nname = \"") + name + "\"\nfrontend = \"" + (dir / "face-a").string() + "\"\n");
    std::string expected_name = name;
    if (expected_name == "a\\\\b") expected_name = "a\\b";
    EXPECT_EQ(export_error(), "face name \"" + expected_name + "\" is not a plain folder name") << name;
  }
  // This is where "../../escape" would lead from out/faces: up to out, then up to dir.
  EXPECT_FALSE(fs::exists(dir / "escape"));
  EXPECT_TRUE(export_web::is_plain_folder_name("notes-2.beta"));
}

TEST_F(ZuNetExport, LinksAreFollowedOnlyInsideTheFolder) {
  write_text(dir / "secret.txt", "secret");
  fs::create_directories(dir / "outside");
  write_text(dir / "outside/o.txt", "o");
  fs::create_symlink(dir / "secret.txt", dir / "face-a/leak.txt");
  fs::create_symlink(dir / "outside", dir / "face-a/leakdir");
  fs::create_symlink(dir / "face-a/app.js", dir / "face-a/alias.js");    // inside: copied as a file
  fs::create_symlink(dir / "face-a/css", dir / "face-a/styles");         // inside: copied as a folder
  // The target lies within the face folder, so the rule about leaving the folder would let this
  // link pass; it needs the separate check against folders already being copied. It is also
  // reachable through styles, which links to css.
  fs::create_symlink(dir / "face-a", dir / "face-a/css/loop");           // back up: would never end
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(export_ok(), out.string() + ": 19 files, 1 faces\n");  // 9 + 3 + (4 + alias + styles/a.css) + 1
  const std::string notes = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(out / "faces/a/leak.txt"));
  EXPECT_FALSE(fs::exists(out / "faces/a/leakdir"));
  EXPECT_EQ(zu_net_test::read_text(out / "faces/a/alias.js"), "app.js");
  EXPECT_TRUE(fs::is_regular_file(out / "faces/a/styles/a.css"));
  EXPECT_FALSE(fs::exists(out / "faces/a/css/loop"));
  EXPECT_NE(notes.find("leak.txt: the link leads out of the folder being copied"), std::string::npos) << notes;
  EXPECT_NE(notes.find("loop: the link leads back into a folder being copied"), std::string::npos) << notes;
}

// A folder whose listing fails part-way is an error, not a smaller copy.
TEST_F(ZuNetExport, AListingThatFailsPartWayFailsTheExport) {
  // Eight files are more than the listing delivers before it fails, so a copy that took the
  // failure for the end of the folder would come out short.
  for (int i = 0; i < 8; ++i) write_text(dir / "face-a/many" / ("f" + std::to_string(i)), "x");
  ::testing::internal::CaptureStdout();
  // The lambda limits the life of the failing listing to the export itself, so the checks below
  // and the fixture's cleanup run without it.
  auto done = [&] {
    const zu_testing::FailingListing failing(dir / "face-a/many", 4);  // ".", "..", and two files
    return export_web::run(out.string(), frontend_files());
  }();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(done) << printed;
  EXPECT_NE(done.error().find(zu::os_error_text(EIO)), std::string::npos) << done.error();
  EXPECT_EQ(printed, "");
}

// Links planted in the output folder (by an earlier export's user or anyone
// who can write there) must not carry the export's writes elsewhere.
TEST_F(ZuNetExport, NothingIsWrittenThroughLinksInTheOutputFolder) {
  write_text(dir / "victim.txt", "keep");
  fs::create_directories(out / "faces/a");
  fs::create_symlink(dir / "victim.txt", out / "faces.json");
  fs::create_symlink(dir / "victim.txt", out / "index.html");
  fs::create_symlink(dir / "victim.txt", out / "faces/a/app.js");
  EXPECT_EQ(export_ok(), out.string() + ": 17 files, 1 faces\n");
  EXPECT_EQ(zu_net_test::read_text(dir / "victim.txt"), "keep");
  for (const char* f : {"faces.json", "index.html", "faces/a/app.js"}) {
    // symlink_status looks at the entry itself. Plain status would follow a surviving link to
    // victim.txt and report a regular file as well.
    EXPECT_EQ(fs::symlink_status(out / f).type(), fs::file_type::regular) << f;
  }
  EXPECT_EQ(zu_net_test::read_text(out / "faces/a/app.js"), "app.js");

  // A linked folder below the output folder is refused, whichever part links.
  for (const char* linked : {"wire", "faces", "faces/a/css"}) {
    // Each round starts from an empty output folder. Removing it deletes the link of the round
    // before but not the folder it points to, so elsewhere stays and can be checked again.
    fs::remove_all(out);
    fs::create_directories(dir / "elsewhere");
    // Only the folders above the link are made as real ones, for example out/faces/a for
    // "faces/a/css", so the link is the one thing the export can stumble over.
    fs::create_directories((out / linked).parent_path());
    fs::create_symlink(dir / "elsewhere", out / linked);
    EXPECT_EQ(export_error(), (out / linked).string() +
                                  ": is a link in the output folder; the export writes nothing through links")
        << linked;
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << linked;
  }
}

TEST_F(ZuNetExport, OutputInsideTheCopiedFolderIsNotCopiedIntoItself) {
  write_text(base / "faces.toml", "[[face]]\nname = \"a\"\nfrontend = \"" + (dir / "face-a").string() + "\"\n");
  const fs::path inner = dir / "face-a/build";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The output lies within face-a, so copying that face meets the export's own files. Without an
  // exception for the output folder, they would be copied to build/faces/a/build.
  auto done = export_web::run(inner.string(), frontend_files());
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(inner / "faces/a/build"));
}

TEST_F(ZuNetExport, ProgramWritesTheExportAndItsSummary) {
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--export-web", "site"},
                                      {}, std::chrono::seconds(60), dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // The summary repeats the folder as it was given on the command line, here a relative name, not
  // its full path.
  EXPECT_EQ(run.out, "site: 17 files, 1 faces\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "site/faces.json"));
}

// A summary that cannot be written is not a success: whoever ran the export
// would learn nothing of it, and status 0 would tell them all went well.
TEST_F(ZuNetExport, ASummaryThatCannotBeWrittenFailsTheProgram) {
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--export-web", "site"},
                                      {}, std::chrono::seconds(60), dir.path(), std::nullopt, "/dev/full");
  // Writes to /dev/full fail with ENOSPC. The summary comes after the files, so the export is
  // complete on disk even though the program ends with status 1.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "export-web: standard output: " + zu::os_error_text(ENOSPC) + "\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "site/faces.json"));
}

TEST_F(ZuNetExport, ProgramExportsIntoWebOutAndIgnoresShots) {
  // With --export-web as the last argument there is no folder to take, so the default web-out is
  // used. No pics folder appears, so --shots has no effect beside an export.
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--shots", "pics", "--export-web"},
                                      {}, std::chrono::seconds(60), dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "web-out: 17 files, 1 faces\n");
  EXPECT_FALSE(fs::exists(dir / "pics"));
  // The argument after --export-web is taken as the folder even when it begins with dashes, so the
  // output goes to a folder literally named "--shots".
  auto dashed = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--export-web", "--shots", "pics"},
                                         {}, std::chrono::seconds(60), dir.path());
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_TRUE(fs::is_regular_file(dir / "--shots/faces.json"));
}

TEST_F(ZuNetExport, ProgramReportsAFailedExport) {
  fs::remove_all(base / "wire");
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--export-web", "site"},
                                      {}, std::chrono::seconds(60), dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "export-web: " + (base / "wire").string() + ": No such file or directory (os error 2)\n");
}

// An output folder named "" (an unset variable in a script) is none given:
// read as the working folder, the shell's files would replace its own.
TEST_F(ZuNetExport, ProgramExportsAnEmptyOutputFolderIntoWebOut) {
  const fs::path work = dir / "work";
  write_text(work / "index.html", "mine");
  auto run = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--export-web", ""}, {},
                                      std::chrono::seconds(60), work);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "web-out: 17 files, 1 faces\n");
  EXPECT_EQ(zu_net_test::read_text(work / "index.html"), "mine");
  // Two entries are the untouched index.html and web-out; any shell file written beside them would
  // raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::is_regular_file(work / "web-out/faces.json"));
}

// Names from faces.toml and from a face's folder reach standard error with
// their control characters as escapes, never as commands to the terminal.
TEST_F(ZuNetExport, ProgramShowsControlCharactersInNamesAsEscapes) {
  write_text(dir / "secret.txt", "secret");
  fs::create_symlink(dir / "secret.txt", dir / "face-a/x\x1b]0;t\x07");
  auto skipped = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--export-web", "site"}, {},
                                          std::chrono::seconds(60), dir.path());
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_EQ(skipped.err, "export-web: skipped " + (dir / "face-a").string() +
                             "/x\\u{1b}]0;t\\u{7}: the link leads out of the folder being copied\n");

  write_text(base / "faces.toml",
             "[[face]]\nname = \"a\\u001b[2J/b\"\nfrontend = \"" + (dir / "face-a").string() + "\"\n");
  auto refused = zu_testing::run_program({zu_net_test::zu_net_binary().string(), "--export-web", "site"}, {},
                                          std::chrono::seconds(60), dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "export-web: face name \"a\\u{1b}[2J/b\" is not a plain folder name\n");
}

}  // namespace
}  // namespace bramble_native
