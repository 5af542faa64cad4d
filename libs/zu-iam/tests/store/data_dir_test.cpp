// The data directory rule and the node identity under it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "zu/file_io.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::store {
namespace {
namespace fs = std::filesystem;

using zu_testing::ScopedEnv;
using Value = std::optional<std::string>;

// The empty braces build the end-of-stream iterator. A file that cannot be opened gives an empty
// string, not an error.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IamDataDir, XdgDataHomeWhenAbsolute) {
  ScopedEnv xdg("XDG_DATA_HOME", "/x/share");
  // Both variables are set, so the result shows that XDG_DATA_HOME is taken first.
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(*default_data_dir(), fs::path("/x/share/zu/data"));
  EXPECT_EQ(*identity_dir(std::nullopt), fs::path("/x/share/zu/data/identity"));
}

TEST(IamDataDir, HomeWhenXdgIsUnsetEmptyOrRelative) {
  ScopedEnv home("HOME", "/home/u");
  // Value() leaves the variable unset, while Value("") sets it to an empty text; both, like a
  // relative path, fall through to HOME.
  for (const Value& xdg_value : {Value(), Value(""), Value("rel/share")}) {
    ScopedEnv xdg("XDG_DATA_HOME", xdg_value);
    EXPECT_EQ(*default_data_dir(), fs::path("/home/u/.local/share/zu/data"));
  }
}

TEST(IamDataDir, NeitherIsAnError) {
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  for (const Value& home_value : {Value(), Value(""), Value("relative")}) {
    ScopedEnv home("HOME", home_value);
    auto dir = default_data_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "cannot determine the default ZU data dir; pass --data-dir");
    EXPECT_TRUE(dir.error().causes().empty());
    // With no directory given, load_identity depends on the same rule and fails with it.
    EXPECT_FALSE(load_identity(std::nullopt));
  }
}

TEST(IamDataDir, GivenDirIsUsedAsTyped) {
  // With neither variable set, success shows that a given directory does not need the environment.
  // It is not made absolute either.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(*identity_dir(fs::path("rel/dir")), fs::path("rel/dir/identity"));
}

TEST(IamLoadIdentity, CreatesTheKeyOnceAndKeepsIt) {
  zu_testing::TempDir tmp;
  // Neither folder exists yet, so the load has to create the parents as well as identity.
  const fs::path data = tmp / "new" / "data";
  auto first = load_identity(data);
  ASSERT_TRUE(first) << first.error().message();
  const fs::path key = data / "identity" / "node.key";
  EXPECT_EQ(fs::file_size(key), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((data / "identity").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto second = load_identity(data);
  ASSERT_TRUE(second);
  // Equal ids show that the second load read the stored key instead of making a new one.
  EXPECT_EQ(first->node_id_hex(), second->node_id_hex());
  EXPECT_EQ(first->node_id_hex().size(), 64u);

  auto other = load_identity(tmp / "other");
  ASSERT_TRUE(other);
  EXPECT_NE(other->node_id_hex(), first->node_id_hex());
}

TEST(IamLoadIdentity, WrongSizedKeyIsReportedAndLeftAlone) {
  // One byte short, one byte over, and empty. An empty key file does not count as a missing one.
  for (std::size_t size : {31u, 33u, 0u}) {
    zu_testing::TempDir tmp;
    const fs::path key = tmp / "identity" / "node.key";
    fs::create_directories(key.parent_path());
    const std::string content(size, 'k');
    std::ofstream(key, std::ios::binary) << content;

    auto id = load_identity(tmp.path());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "loading ZU identity");
    ASSERT_FALSE(id.error().causes().empty());
    EXPECT_EQ(id.error().causes().front(), "corrupt key file — delete " + key.string() + " and restart");
    // The content must survive byte for byte: a key written over it would silently give the node
    // another id.
    EXPECT_EQ(file_text(key), content);
  }
}

TEST(IamLoadIdentity, FolderInTheWayIsReported) {
  zu_testing::TempDir tmp;
  // A plain file takes the folder's name, so creating the folder fails before a key can be
  // written.
  std::ofstream(tmp / "identity") << "not a folder";
  auto id = load_identity(tmp.path());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "creating identity dir " + (tmp / "identity").string());
  ASSERT_EQ(id.error().causes().size(), 1u);
  EXPECT_NE(id.error().causes().front().find("(os error"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "identity" / "node.key"));
}

}  // namespace
}  // namespace zu_iam::store
