// The accepted-roots text file and the atomic write under it.

#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu_iam/account/roots_file.hpp"
#include "zu_iam/wallet/atomic_write.hpp"
#include "zu_testing/failing_file_call.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam {
namespace {
namespace fs = std::filesystem;

const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same key as `kB` in upper case, so a result equal to `kB` shows that the case was lowered.
const std::string kBUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Binary mode keeps carriage returns and other bytes as they are. A file that cannot be opened
// gives an empty string.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text is on file before the next call reads it.
void put_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The order is whatever the folder gives, so the tests compare it only where one name is expected.
// Names that start with a dot are listed too, which is how a leftover temporary file would show.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(IamRootsFile, HeaderIsTwoLinesOf122Bytes) {
  EXPECT_EQ(roots_file::kHeader.size(), 122u);
  zu_testing::TempDir tmp;
  // The argument is the folder, and the file in it is named `roots`. An empty list still writes
  // the header.
  ASSERT_TRUE(roots_file::write(tmp.path(), {}));
  EXPECT_EQ(file_text(tmp / "roots"),
            "# Accepted root keys the node trusts (zu_node::load_accepted_roots).\n"
            "# One 64-hex node id per line; `#` starts a comment.\n");
}

// Order and duplicates are kept. A key that is not exactly 64 hex digits loses its whole line,
// label included, and the write goes on.
TEST(IamRootsFile, WriteLowersKeysTrimsLabelsAndSkipsMalformedKeys) {
  const std::vector<roots_file::Root> roots = {
      {kBUpper, std::string("  office  ")},
      {kA, std::nullopt},
      {kA.substr(0, 63), std::string("short")},
      {kA + "a", std::string("long")},
      {std::string(63, 'a') + "g", std::string("not hex")},
      {kB, std::string(" \t ")},
      {kA, std::string("")},
      {kB, std::string("two\nlines")},
  };
  // Five of the eight roots remain: the keys of 63 and 65 digits and the one with a "g" are gone.
  // A label that is blank after trimming leaves the key alone on its line, without a "#".
  EXPECT_EQ(roots_file::render(roots), std::string(roots_file::kHeader) + kB + "  # office\n" + kA + "\n" + kB +
                                           "\n" + kA + "\n" + kB + "  # two\\u{a}lines\n");
}

// A label can never start a line of its own, however the node splits lines.
TEST(IamRootsFile, LabelsAreWrittenAsOneLine) {
  struct Case {
    std::string label;
    std::string written;
    // Whether the label passes `is_one_line` as it stands. Where it is false, `written` differs
    // from `label`.
    bool one_line;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x85b" would
  // be read as one character. The label with a zero byte needs its length given, or it would end
  // at that byte. A byte that is not UTF-8 becomes the replacement character.
  const Case cases[] = {
      {"ops", "ops", true},
      {"a\tb", "a\tb", true},
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
      {"a\nb", "a\\u{a}b", false},
      {"a\rb", "a\\u{d}b", false},
      {"a\vb\fc", "a\\u{b}b\\u{c}c", false},
      {"a\x1b[2Jb", "a\\u{1b}[2Jb", false},
      {"a\x7f", "a\\u{7f}", false},
      {"a\xc2\x85" "b", "a\\u{85}b", false},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u{2028}b\\u{2029}c", false},
      {std::string("a\0b", 3), "a\\u{0}b", false},
      {"a\xff" "b", "a\xef\xbf\xbd" "b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zu::is_one_line(c.label), c.one_line) << c.written;
    EXPECT_EQ(zu::escape_label(c.label), c.written);
    EXPECT_EQ(roots_file::render({{kA, c.label}}), std::string(roots_file::kHeader) + kA + "  # " + c.written + "\n");
  }
}

// A line with a control character was not written by this program: its key
// is not taken, even where a reader splitting at that character would see one.
TEST(IamRootsFile, ReadPassesOverLinesWithControlCharacters) {
  zu_testing::TempDir tmp;
  // Four lines are passed over, for a carriage return inside the line, a vertical tab, a next-line
  // character and a line separator. The last line counts, because its carriage return belongs to
  // the line ending, so `kA` comes back exactly once.
  put_file(tmp / "roots", std::string(roots_file::kHeader) + kA + "  # x\r" + kB + "\n" + kB + "\x0b\n" + kB +
                              "  # \xc2\x85\n" + kB + "  # \xe2\x80\xa8" + kA + "\n" + kA + "  # fine\r\n");
  EXPECT_EQ(roots_file::read(tmp.path()), (std::vector<std::string>{kA}));
}

TEST(IamRootsFile, ReadTakesKeysBeforeCommentsInAnyCase) {
  zu_testing::TempDir tmp;
  // Four keys are taken: the upper-case one, the one between blanks, the one directly before "#x"
  // and the last, which has no line end. The key behind "#", the empty line and the key of 63
  // digits give nothing. Repeated keys stay repeated.
  put_file(tmp / "roots", std::string(roots_file::kHeader) + kBUpper + "  # office\r\n" + "# " + kA + "\n\n" +
                              kA.substr(1) + "\n" + "  " + kA + "\t\n" + kB + "#x\n" + kA);
  EXPECT_EQ(roots_file::read(tmp.path()), (std::vector<std::string>{kB, kA, kB, kA}));
}

// A file an editor saved with a byte-order mark keeps its first key: the
// next save rewrites the file from what was read.
TEST(IamRootsFile, ReadTakesTheFirstKeyAfterAByteOrderMark) {
  zu_testing::TempDir tmp;
  put_file(tmp / "roots", "\xEF\xBB\xBF" + kA + "\n" + kB + "\n");
  EXPECT_EQ(roots_file::read(tmp.path()), (std::vector<std::string>{kA, kB}));
  // Here the mark stands before the header, which must still count as a comment and not disturb
  // the key below it.
  put_file(tmp / "roots", "\xEF\xBB\xBF" + std::string(roots_file::kHeader) + kB + "\n");
  EXPECT_EQ(roots_file::read(tmp.path()), (std::vector<std::string>{kB}));
}

TEST(IamRootsFile, WrittenFileReadsBack) {
  zu_testing::TempDir tmp;
  // The folder `data` does not exist yet, so `write` has to make it. Reading gives back keys only;
  // the label is not returned.
  ASSERT_TRUE(roots_file::write(tmp / "data", {{kBUpper, std::string("x")}, {kA, std::nullopt}}));
  EXPECT_EQ(roots_file::read(tmp / "data"), (std::vector<std::string>{kB, kA}));
}

// `read` reports no error: a missing file, one that is not UTF-8 and a folder of that name all
// look like an empty list. A caller that must tell them apart cannot do so from this result.
TEST(IamRootsFile, UnreadableFilesGiveNoKeys) {
  zu_testing::TempDir tmp;
  EXPECT_TRUE(roots_file::read(tmp.path()).empty());
  // The first line holds a good key, yet it is not returned: bad bytes on one line rule out the
  // whole file.
  put_file(tmp / "roots", kA + "\n\xff\xfe\n");
  EXPECT_TRUE(roots_file::read(tmp.path()).empty());
  fs::remove(tmp / "roots");
  fs::create_directory(tmp / "roots");
  EXPECT_TRUE(roots_file::read(tmp.path()).empty());
}

// Missing parent folders are made for the owner alone (0700) and the file likewise (0600). The
// listing shows that the temporary file is gone after the second write.
TEST(IamWriteAtomic, CreatesFoldersAndReplacesWhole) {
  zu_testing::TempDir tmp;
  const fs::path target = tmp / "a" / "b" / "wallet.toml";
  ASSERT_TRUE(wallet::write_atomic(target, zu::as_bytes("first")));
  ASSERT_TRUE(wallet::write_atomic(target, zu::as_bytes("second, longer")));
  EXPECT_EQ(file_text(target), "second, longer");
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"wallet.toml"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(IamWriteAtomic, FailedRenameLeavesNoTemporaryFile) {
  zu_testing::TempDir tmp;
  // A file cannot be renamed over a folder, so the write gets as far as the rename and fails
  // there.
  fs::create_directories(tmp / "dir" / "wallet.toml" / "inside");
  auto r = wallet::write_atomic(tmp / "dir" / "wallet.toml", zu::as_bytes("x"));
  ASSERT_FALSE(r);
  // The temporary file lies beside the target, named after it and the process: process 4321 would
  // use `.wallet.toml.4321.tmp`. The same folder keeps the rename within one file system.
  const std::string temp = (tmp / "dir" / (".wallet.toml." + std::to_string(::getpid()) + ".tmp")).string();
  EXPECT_EQ(r.error().message().rfind("rename " + temp + " -> " + (tmp / "dir" / "wallet.toml").string() + ": ", 0),
            0u)
      << r.error().message();
  EXPECT_EQ(entries(tmp / "dir"), std::vector<std::string>{"wallet.toml"});
  EXPECT_TRUE(fs::is_directory(tmp / "dir" / "wallet.toml" / "inside"));
}

// A flush that fails (a disk going bad, a quota) leaves the file it would
// have replaced as it was, and no temporary file.
TEST(IamWriteAtomic, FailedFlushLeavesTheTargetAlone) {
  zu_testing::TempDir tmp;
  const fs::path target = tmp / "wallet.toml";
  put_file(target, "old");
  // The temporary file's name is fixed per process, so it can be failed
  // before it is written.
  const fs::path temp = zu::private_temp_path(target);
  put_file(temp, "");
  // Fails the flush of that one path for as long as `failing` lives, here to the end of the test.
  zu_testing::FailingFileCall failing(zu_testing::FailingFileCall::Call::Fsync, temp);
  auto r = wallet::write_atomic(target, zu::as_bytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fsync: Input/output error (os error 5)");
  EXPECT_EQ(file_text(target), "old");
  // The temporary file is gone as well, even though the test itself had put one there beforehand.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"wallet.toml"});
}

TEST(IamWriteAtomic, UnwritableFolderLeavesTargetAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  zu_testing::TempDir tmp;
  put_file(tmp / "roots", "old");
  // Without write permission on the folder no temporary file can be made in it, so the write stops
  // before it touches the target.
  fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = wallet::write_atomic(tmp / "roots", zu::as_bytes("new"));
  // Given back before the first assertion: a failed `ASSERT` leaves the test at once, and the
  // folder must be writable for its contents to be removed.
  fs::permissions(tmp.path(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(file_text(tmp / "roots"), "old");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"roots"});
}

// Paths that cannot name a file to write are refused, each with the step that failed.
TEST(IamWriteAtomic, PathShapeErrors) {
  zu_testing::TempDir tmp;
  auto root = wallet::write_atomic("/", zu::as_bytes("x"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "/ has no parent");
  // The last part is "..", which names a folder and not a file.
  auto dots = wallet::write_atomic(tmp / "x" / "..", zu::as_bytes("x"));
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message(), "no file name");
  put_file(tmp / "file", "f");
  // `file` is a regular file, so the folder `sub` cannot be made under it. The message names the
  // folder that was asked for.
  auto blocked = wallet::write_atomic(tmp / "file" / "sub" / "wallet.toml", zu::as_bytes("x"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("mkdir " + (tmp / "file" / "sub").string() + ": ", 0), 0u)
      << blocked.error().message();
  // The name is not valid UTF-8 and is refused with the same words as a missing name.
  auto bad_name = wallet::write_atomic(tmp / "bad\xff", zu::as_bytes("x"));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "no file name");
}

}  // namespace
}  // namespace zu_iam
