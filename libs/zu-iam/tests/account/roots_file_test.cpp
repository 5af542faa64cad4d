// The accepted-roots text file and the atomic write under it.

#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "zu_iam/account/roots_file.hpp"
#include "zu_iam/wallet/atomic_write.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam {
namespace {
namespace fs = std::filesystem;

const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kBUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(RootsFile, HeaderIsTwoLinesOf122Bytes) {
  EXPECT_EQ(roots_file::kHeader.size(), 122u);
  zu_testing::TempDir tmp;
  ASSERT_TRUE(roots_file::write(tmp.path(), {}));
  EXPECT_EQ(file_text(tmp / "roots"),
            "# Accepted root keys the node trusts (zu_node::load_accepted_roots).\n"
            "# One 64-hex node id per line; `#` starts a comment.\n");
}

TEST(RootsFile, WriteLowersKeysTrimsLabelsAndSkipsMalformedKeys) {
  const std::vector<roots_file::Root> roots = {
      {kBUpper, std::string("  office  ")},
      {kA, std::nullopt},
      {kA.substr(0, 63), std::string("short")},
      {kA + "a", std::string("long")},
      {std::string(63, 'a') + "g", std::string("not hex")},
      {kB, std::string(" \t ")},
      {kA, std::string("")},
  };
  EXPECT_EQ(roots_file::render(roots), std::string(roots_file::kHeader) + kB + "  # office\n" + kA + "\n" + kB +
                                           "\n" + kA + "\n");
}

// A label that could break its line would add a key of its author's choice.
TEST(RootsFile, LabelsCannotStartALineOfTheirOwn) {
  const std::string added(64, 'c');
  struct Case {
    std::string label, comment;
  } cases[] = {
      {"two\n" + added, "two\\n" + added},
      {"cr\r" + added, "cr\\r" + added},
      {"tab\tx", "tab\\tx"},
      {"nel\xC2\x85" + added, "nel\\u{85}" + added},
      {"ls\xE2\x80\xA8" + added, "ls\\u{2028}" + added},
      {"esc\x1b[2J", "esc\\u{1B}[2J"},
      {"bad \xff utf-8", "bad \xEF\xBF\xBD utf-8"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  zu_testing::TempDir tmp;
  for (const auto& c : cases) {
    ASSERT_TRUE(roots_file::write(tmp.path(), {{kA, c.label}}));
    EXPECT_EQ(file_text(tmp / "roots"), std::string(roots_file::kHeader) + kA + "  # " + c.comment + "\n");
    EXPECT_EQ(roots_file::read(tmp.path()), (std::vector<std::string>{kA})) << c.comment;
  }
}

TEST(RootsFile, ReadTakesKeysBeforeCommentsInAnyCase) {
  zu_testing::TempDir tmp;
  put_file(tmp / "roots", std::string(roots_file::kHeader) + kBUpper + "  # office\r\n" + "# " + kA + "\n\n" +
                              kA.substr(1) + "\n" + "  " + kA + "\t\n" + kB + "#x\n" + kA);
  EXPECT_EQ(roots_file::read(tmp.path()), (std::vector<std::string>{kB, kA, kB, kA}));
}

TEST(RootsFile, WrittenFileReadsBack) {
  zu_testing::TempDir tmp;
  ASSERT_TRUE(roots_file::write(tmp / "data", {{kBUpper, std::string("x")}, {kA, std::nullopt}}));
  EXPECT_EQ(roots_file::read(tmp / "data"), (std::vector<std::string>{kB, kA}));
}

TEST(RootsFile, UnreadableFilesGiveNoKeys) {
  zu_testing::TempDir tmp;
  EXPECT_TRUE(roots_file::read(tmp.path()).empty());
  put_file(tmp / "roots", kA + "\n\xff\xfe\n");
  EXPECT_TRUE(roots_file::read(tmp.path()).empty());
  fs::remove(tmp / "roots");
  fs::create_directory(tmp / "roots");
  EXPECT_TRUE(roots_file::read(tmp.path()).empty());
}

TEST(WriteAtomic, CreatesFoldersAndReplacesWhole) {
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

TEST(WriteAtomic, FailedRenameLeavesNoTemporaryFile) {
  zu_testing::TempDir tmp;
  fs::create_directories(tmp / "dir" / "wallet.toml" / "inside");
  auto r = wallet::write_atomic(tmp / "dir" / "wallet.toml", zu::as_bytes("x"));
  ASSERT_FALSE(r);
  const std::string temp = (tmp / "dir" / (".wallet.toml." + std::to_string(::getpid()) + ".tmp")).string();
  EXPECT_EQ(r.error().message().rfind("rename " + temp + " -> " + (tmp / "dir" / "wallet.toml").string() + ": ", 0),
            0u)
      << r.error().message();
  EXPECT_EQ(entries(tmp / "dir"), std::vector<std::string>{"wallet.toml"});
  EXPECT_TRUE(fs::is_directory(tmp / "dir" / "wallet.toml" / "inside"));
}

TEST(WriteAtomic, UnwritableFolderLeavesTargetAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  zu_testing::TempDir tmp;
  put_file(tmp / "roots", "old");
  fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = wallet::write_atomic(tmp / "roots", zu::as_bytes("new"));
  fs::permissions(tmp.path(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(file_text(tmp / "roots"), "old");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"roots"});
}

TEST(WriteAtomic, PathShapeErrors) {
  zu_testing::TempDir tmp;
  auto root = wallet::write_atomic("/", zu::as_bytes("x"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "/ has no parent");
  auto dots = wallet::write_atomic(tmp / "x" / "..", zu::as_bytes("x"));
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message(), "no file name");
  put_file(tmp / "file", "f");
  auto blocked = wallet::write_atomic(tmp / "file" / "sub" / "wallet.toml", zu::as_bytes("x"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("mkdir " + (tmp / "file" / "sub").string() + ": ", 0), 0u)
      << blocked.error().message();
  auto bad_name = wallet::write_atomic(tmp / "bad\xff", zu::as_bytes("x"));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "no file name");
}

}  // namespace
}  // namespace zu_iam
