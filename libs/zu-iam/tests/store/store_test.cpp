#include "zu_iam/store/store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "zu/file_io.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu_iam;

struct Counter {
  std::string name;
  std::uint64_t count = 0;
  friend bool operator==(const Counter&, const Counter&) = default;
};
constexpr auto json_form(zu_json::Tag<Counter>) {
  return zu_json::record<Counter>("Counter", zu_json::field("name", &Counter::name),
                                  zu_json::field("count", &Counter::count));
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string get(const fs::path& p) { return std::string(zu::as_text(*zu::read_file(p))); }
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IamStore, IamDirIsCreatedUnderTheDataDir) {
  zu_testing::TempDir tmp;
  auto dir = store::iam_dir(tmp / "data");
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(*dir, tmp / "data" / "iam");
  EXPECT_TRUE(fs::is_directory(*dir));
  put(tmp / "file", "x");
  auto blocked = store::iam_dir(tmp / "file");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().display().starts_with("node error: creating iam dir " + (tmp / "file" / "iam").string() + ": "))
      << blocked.error().display();
}

TEST(IamStore, IamDirThatIsALinkIsRefused) {
  zu_testing::TempDir tmp;
  fs::create_directories(tmp / "data");
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere", tmp / "data" / "iam");
  auto dir = store::iam_dir(tmp / "data");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "node error: iam dir " + (tmp / "data" / "iam").string() +
                                       " is a symbolic link; replace it with a folder of its own");
}

// A folder found open to others (made by hand, unpacked from a copy) is
// closed to them: anyone who may write in it could swap the roots or the
// stores for files of their own.
TEST(IamStore, IamDirOpenToOthersIsClosedToThem) {
  zu_testing::TempDir tmp;
  fs::create_directories(tmp / "data" / "iam");
  ASSERT_EQ(::chmod((tmp / "data" / "iam").c_str(), 0777), 0);
  ASSERT_TRUE(store::iam_dir(tmp / "data"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "data" / "iam").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A pid that no process has any more: a child that has exited and been reaped.
pid_t finished_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(IamStore, ASaveRemovesTheTemporaryFilesOfDeadWriters) {
  zu_testing::TempDir tmp;
  const pid_t dead = finished_pid();
  const std::string stale = ".c.json." + std::to_string(dead) + ".tmp";
  const std::vector<std::string> kept = {
      ".c.json.1.tmp",                                       // pid 1 runs: it may be writing now
      ".c.json.x1.tmp", ".c.json..tmp",                      // not a writer's name
      ".d.json." + std::to_string(dead) + ".tmp",            // another store's
  };
  put(tmp / stale, "{\"token\": \"old\"}");
  for (const auto& name : kept) put(tmp / name, "x");
  ASSERT_TRUE(store::save_json(tmp / "c.json", Counter{"a", 1}));
  std::vector<std::string> expected = kept;
  expected.push_back("c.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(tmp.path()), expected);
  EXPECT_EQ(zu::private_temp_path(tmp / "c.json"), tmp / (".c.json." + std::to_string(::getpid()) + ".tmp"));
}

TEST(IamStore, MissingFileLoadsTheDefaultAndCreatesNothing) {
  zu_testing::TempDir tmp;
  auto r = store::load_json<Counter>(tmp / "c.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Counter{});
  EXPECT_TRUE(names(tmp.path()).empty());
}

TEST(IamStore, SaveThenLoad) {
  zu_testing::TempDir tmp;
  auto path = tmp / "new" / "deeper" / "c.json";
  ASSERT_TRUE(store::save_json(path, Counter{"a", 3}));
  EXPECT_EQ(get(path), "{\n  \"name\": \"a\",\n  \"count\": 3\n}");
  EXPECT_EQ(names(path.parent_path()), std::vector<std::string>{"c.json"});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = store::load_json<Counter>(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Counter{"a", 3}));
}

TEST(IamStore, LoadFailures) {
  zu_testing::TempDir tmp;
  auto path = tmp / "c.json";
  struct Case {
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {" \n\t", false},
      {"{\"name\":\"a\",\"count\":1} \r\n ", true},
      {"{\"name\":\"a\",\"count\":1} x", false},
  };
  for (const auto& c : cases) {
    put(path, c.content);
    auto r = store::load_json<Counter>(path);
    EXPECT_EQ(r.has_value(), c.ok) << c.content;
    if (!r) {
      EXPECT_TRUE(r.error().display().starts_with("node error: parsing " + path.string() + ": "))
          << r.error().display();
    }
  }
  fs::create_directory(tmp / "dir.json");
  auto dir = store::load_json<Counter>(tmp / "dir.json");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().display().starts_with("node error: reading " + (tmp / "dir.json").string() + ": "));
  put(tmp / "f", "x");
  auto stat_fail = store::load_json<Counter>(tmp / "f" / "c.json");
  ASSERT_FALSE(stat_fail);
  EXPECT_TRUE(stat_fail.error().display().starts_with("node error: stat ")) << stat_fail.error().display();
}

// A link whose file is missing (on a folder not mounted now, say) is not an
// empty store: a change saved over it would replace the link, and with it
// what its file holds.
TEST(IamStore, ALinkToAMissingFileIsNotAnEmptyStore) {
  zu_testing::TempDir tmp;
  const auto path = tmp / "c.json";
  fs::create_symlink(tmp / "unmounted" / "c.json", path);
  auto r = store::load_json<Counter>(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "node error: " + path.string() +
                                     " is a link to a missing file; restore the file it names, or remove the link");
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST(IamStore, SizeBoundIsCheckedBeforeReading) {
  zu_testing::TempDir tmp;
  auto path = tmp / "big.json";
  {
    std::ofstream f(path, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(store::kMaxStoreBytes));
    f.put('x');  // one byte over
  }
  auto r = store::load_json<Counter>(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "node error: store " + path.string() + " is 67108865 bytes, exceeding the 67108864-byte limit");
  fs::resize_file(path, store::kMaxStoreBytes);
  auto at_limit = store::load_json<Counter>(path);
  ASSERT_FALSE(at_limit);  // read, then refused as JSON
  EXPECT_TRUE(at_limit.error().display().starts_with("node error: parsing ")) << at_limit.error().display().substr(0, 80);
}

TEST(IamStore, SaveRefusesWhatALoadWouldRefuse) {
  zu_testing::TempDir tmp;
  const auto path = tmp / "s.json";
  ASSERT_TRUE(store::save_json(path, Counter{"kept", 1}));
  const std::string before = get(path);
  // A text one byte over the load bound (the node's revocation list, at the
  // most it may answer, grows past it when written pretty): refused, the old
  // file kept.
  std::string text(store::kMaxStoreBytes + 1, ' ');
  auto over = store::save_json_bytes(path, zu::as_bytes(text));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "node error: store " + path.string() +
                                        " would be 67108865 bytes, exceeding the 67108864-byte limit");
  EXPECT_EQ(get(path), before);
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"s.json"}));
  // Exactly at the bound: written, and read back whole.
  text.pop_back();
  ASSERT_TRUE(store::save_json_bytes(path, zu::as_bytes(text)));
  auto back = store::load_bytes(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->size(), store::kMaxStoreBytes);
}

TEST(IamStore, SaveFailures) {
  zu_testing::TempDir tmp;
  EXPECT_EQ(store::save_json(fs::path("/"), Counter{}).error().display(), "node error: path / has no parent dir");
  EXPECT_EQ(store::save_json(tmp / "x" / "..", Counter{}).error().display(),
            "node error: path " + (tmp / "x" / "..").string() + " has no file name");
  put(tmp / "f", "x");
  EXPECT_TRUE(store::save_json(tmp / "f" / "c.json", Counter{}).error().display().starts_with(
      "node error: creating " + (tmp / "f").string() + ": "));
  // A failed rename leaves the target and no temporary file.
  fs::create_directories(tmp / "busy" / "inner");
  auto r = store::save_json(tmp / "busy", Counter{});
  ASSERT_FALSE(r);
  const std::string temp = (tmp / (".busy." + std::to_string(::getpid()) + ".tmp")).string();
  EXPECT_TRUE(r.error().display().starts_with("node error: rename " + temp + " -> " + (tmp / "busy").string() + ": "))
      << r.error().display();
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"busy", "f", "x"}));  // x: made before the name check
}

}  // namespace
