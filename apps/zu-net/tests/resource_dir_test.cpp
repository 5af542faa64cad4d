// Tests that need the write-once resource folder set: one folder for the
// whole program, recorded before the first test runs.

#include "bramble_native/resource_dir.hpp"

#include <gtest/gtest.h>

#include "bramble_native/faces.hpp"
#include "bramble_native/join.hpp"
#include "test_support.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace bramble_native {
namespace {

namespace fs = std::filesystem;
using zu_testing::ScopedEnv;
using zu_net_test::write_text;

// Owned by ResourceFolder: null before its SetUp and again after its TearDown, so use it only
// while tests run.
zu_testing::TempDir* g_resources = nullptr;

class ResourceFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    g_resources = new zu_testing::TempDir();
    set_resource_dir(g_resources->path());
  }
  void TearDown() override {
    delete g_resources;
    g_resources = nullptr;
  }
};

// GoogleTest takes ownership of the environment and deletes it, so nothing here may free it. The
// initialiser registers it before main runs the tests.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ResourceFolder);

class ZuNetResources : public ::testing::Test {
 protected:
  // Must stay above home: members are initialised in order of declaration, and home reads this
  // path.
  zu_testing::TempDir home_dir;
  ScopedEnv home{"HOME", home_dir.path().string()};
  ScopedEnv no_faces{"BRAMBLE_FACES", std::nullopt};
  const fs::path& resources() { return g_resources->path(); }
  void TearDown() override {
    // Empties the folder but keeps it, since its path stays recorded for the whole run. A
    // faces.toml or bin/zu-iam left behind would change what the next test finds.
    for (const auto& entry : fs::directory_iterator(resources())) fs::remove_all(entry.path());
  }
};

TEST_F(ZuNetResources, TheFirstWriteWins) {
  // The second write: ResourceFolder::SetUp has already made the first.
  set_resource_dir("/somewhere/else");
  ASSERT_TRUE(resource_dir());
  EXPECT_EQ(*resource_dir(), resources());
}

TEST_F(ZuNetResources, FacesTomlBesideTheProgramIsTheLastCandidate) {
  // Neither file exists yet, and the answer is the home path, not the resource one.
  EXPECT_EQ(faces_file(), home_dir / "dev/bramble-native/faces.toml");
  write_text(resources() / "faces.toml", "[[face]]\nname = \"r\"\n");
  EXPECT_EQ(faces_file(), resources() / "faces.toml");
  EXPECT_EQ(faces_toml()->size(), 1u);
  // An empty file is enough to take precedence again: being there counts, not listing a face.
  write_text(home_dir / "dev/bramble-native/faces.toml", "");
  EXPECT_EQ(faces_file(), home_dir / "dev/bramble-native/faces.toml");
}

TEST_F(ZuNetResources, NoHomeStillFindsTheResourceFolder) {
  ScopedEnv no_home("HOME", std::nullopt);
  write_text(resources() / "faces.toml", "");
  EXPECT_EQ(faces_file(), resources() / "faces.toml");
}

TEST_F(ZuNetResources, FaceFileFallsBackToTheResourceFacesFolder) {
  // Nothing creates ~/missing, so the page can only come from faces/r/ in the resources.
  write_text(resources() / "faces.toml", "[[face]]\nname = \"r\"\nfrontend = \"~/missing\"\n");
  write_text(resources() / "faces/r/index.html", "from resources");
  auto text = face_file("r", "index.html");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "from resources");
}

TEST_F(ZuNetResources, BundledIdentityProgramWins) {
  EXPECT_EQ(zu_iam(), "zu-iam");
  fs::create_directories(resources() / "bin/zu-iam");  // a folder is not the program
  EXPECT_EQ(zu_iam(), "zu-iam");
  // Frees the path for the script; plain remove is enough because the folder is empty.
  fs::remove(resources() / "bin/zu-iam");
  zu_net_test::write_script(resources() / "bin/zu-iam", "#!/bin/sh\n");
  EXPECT_EQ(zu_iam(), (resources() / "bin/zu-iam").string());
}

}  // namespace
}  // namespace bramble_native
