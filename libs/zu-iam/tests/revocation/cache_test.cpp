/*
 * Drives the revocation cache through its JSON file and through plain values in memory. The file
 * tests put raw text into a fresh temporary folder, run it through load_cache or save_cache, and
 * compare the resulting snapshot or the exact bytes on disk. The freshness window belongs to the
 * caller: a load replaces the stored ttl_secs with its own argument, and a save writes that value
 * back. is_fresh and refresh touch no file and are given the time as an argument, so their tests
 * do not depend on the clock.
 */
#include "zu_iam/revocation/cache.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "zu/clock.hpp"
#include "zu/file_io.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::revocation {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of the statement, so the text is fully written
// before the next load.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string get(const fs::path& p) { return std::string(zu::as_text(*zu::read_file(p))); }

TEST(IamRevocationCache, MissingFileIsNeverFetchedAndNotCreated) {
  zu_testing::TempDir tmp;
  const fs::path path = cache_path(tmp.path());
  EXPECT_EQ(path.filename(), "revocation-cache.json");
  auto snapshot = load_cache(path, 300);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  // A fetched_at of 0 stands for never fetched, so a missing file needs no error of its own.
  EXPECT_EQ(*snapshot, (CachedRevocationSet{{}, 0, 300}));
  EXPECT_FALSE(fs::exists(path));
}

TEST(IamRevocationCache, WindowComesFromTheCaller) {
  zu_testing::TempDir tmp;
  const fs::path path = cache_path(tmp.path());
  // The stored window, 999, differs from the 300 passed to the load, which shows which of the two
  // wins.
  put(path, R"({"pairs":[["not-a-key",3]],"fetched_at":10,"ttl_secs":999})");
  auto snapshot = load_cache(path, 300);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  EXPECT_EQ(snapshot->ttl_secs, 300u);
  ASSERT_TRUE(save_cache(path, *snapshot).has_value());
  // Pairs that are no node id are kept as they were.
  EXPECT_EQ(get(path), "{\n  \"pairs\": [\n    [\n      \"not-a-key\",\n      3\n    ]\n  ],\n"
                       "  \"fetched_at\": 10,\n  \"ttl_secs\": 300\n}");
}

TEST(IamRevocationCache, SavedFileForm) {
  zu_testing::TempDir tmp;
  const fs::path path = cache_path(tmp.path() / "iam");  // the folder is made
  ASSERT_TRUE(save_cache(path, CachedRevocationSet{{}, 1718000000, 300}).has_value());
  EXPECT_EQ(get(path), "{\n  \"pairs\": [],\n  \"fetched_at\": 1718000000,\n  \"ttl_secs\": 300\n}");
  std::vector<std::string> names;
  // Directory iteration has no fixed order, hence the sort before comparing.
  for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // No temporary file left; the lock file of the saves stays.
  EXPECT_EQ(names, (std::vector<std::string>{"revocation-cache.json", "revocation-cache.json.lock"}));
  auto back = load_cache(path, 60);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (CachedRevocationSet{{}, 1718000000, 60}));
}

// A save keeps a cache fetched later than its own, unless that one claims a
// time still to come (a clock set back must not freeze the cache).
TEST(IamRevocationCache, ASaveKeepsOnlyALaterFetch) {
  zu_testing::TempDir tmp;
  const fs::path path = cache_path(tmp.path());
  const std::uint64_t now = zu::unix_s();
  // The save below always carries now - 10. A stored now - 5 is later and stays; an equal time and
  // an older one are replaced; now + 3600 is later too, but lies in the future and is replaced.
  // The hour of margin keeps a slow run from catching up with it.
  struct Case {
    std::uint64_t stored;
    bool kept;
  };
  for (const Case& c : {Case{now - 5, true}, Case{now - 10, false}, Case{now - 20, false}, Case{now + 3600, false}}) {
    // The pair and the zero window differ from what the save would write, so unchanged bytes prove
    // that the file was left alone.
    const std::string stored = R"({"pairs":[["a",1]],"fetched_at":)" + std::to_string(c.stored) + R"(,"ttl_secs":0})";
    put(path, stored);
    // A save that gives way to a later fetch still reports success.
    ASSERT_TRUE(save_cache(path, CachedRevocationSet{{}, now - 10, 300}).has_value());
    if (c.kept) {
      EXPECT_EQ(get(path), stored);
    } else {
      EXPECT_EQ(*load_cache(path, 300), (CachedRevocationSet{{}, now - 10, 300})) << c.stored;
    }
  }
}

TEST(IamRevocationCache, EmptyOrTruncatedFileFails) {
  zu_testing::TempDir tmp;
  const fs::path path = cache_path(tmp.path());
  // The last text is complete JSON without ttl_secs: the field is required even though its value
  // is then overridden.
  for (const std::string text : {"", "  \n", R"({"pairs":[],"fetched_at":1)", R"({"pairs":[],"fetched_at":1})"}) {
    put(path, text);
    auto snapshot = load_cache(path, 300);
    ASSERT_FALSE(snapshot.has_value()) << text;
    EXPECT_TRUE(snapshot.error().display().starts_with("node error: parsing " + path.string() + ": "))
        << snapshot.error().display();
  }
}

TEST(IamRevocationCache, RecordReading) {
  auto object_pair = zu_json::from_text<CachedRevocationSet>(R"({"pairs":[{"issuer":"ab","nonce":1}],"fetched_at":0,"ttl_secs":0})");
  ASSERT_FALSE(object_pair.has_value());
  EXPECT_EQ(object_pair.error().message, "invalid type: map, expected a tuple of size 2");
  // Unknown fields are skipped, while a missing known one is an error.
  auto with_note = zu_json::from_text<CachedRevocationSet>(R"({"note":1,"pairs":[["ab",1]],"fetched_at":0,"ttl_secs":0})");
  ASSERT_TRUE(with_note.has_value());
  EXPECT_EQ(with_note->pairs, (std::vector<std::pair<std::string, std::uint64_t>>{{"ab", 1}}));
  auto no_ttl = zu_json::from_text<CachedRevocationSet>(R"({"pairs":[],"fetched_at":0})");
  ASSERT_FALSE(no_ttl.has_value());
  EXPECT_EQ(no_ttl.error().message, "missing field `ttl_secs`");
}

struct FreshCase {
  std::uint64_t fetched_at;
  std::uint64_t ttl_secs;
  std::uint64_t now;
  bool fresh;
};

// The window is inclusive: 1000 - 700 = 300 is still fresh. The numbers are unsigned, so 1000 -
// 1001 would wrap to a huge age, and without a window no age is compared at all; a future time
// therefore needs a rule of its own.
TEST(IamRevocationCache, Freshness) {
  const FreshCase cases[] = {
      {0, 300, 1000, false},     // never fetched
      {0, 0, 1000, false},       // never fetched, no window
      {900, 300, 1000, true},    // 100 s old, window 300
      {900, 60, 1000, false},    // 100 s old, window 60
      {700, 300, 1000, true},    // exactly the window
      {699, 300, 1000, false},   // one second past it
      {1, 0, 1000, true},        // no window: any fetched snapshot
      {1000, 300, 1000, true},   // just now
      {1001, 300, 1000, false},  // from the future: stale
      {5000, 0, 1000, false},    // from the future, even without a window
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_fresh(CachedRevocationSet{{}, c.fetched_at, c.ttl_secs}, c.now), c.fresh)
        << "fetched_at " << c.fetched_at << " ttl " << c.ttl_secs << " now " << c.now;
  }
}

TEST(IamRevocationCache, RefreshTakesTheNodesListAndTime) {
  CachedRevocationSet snapshot{{{"old", 1}}, 5, 300};
  // The new list replaces the old one instead of being merged, and keeps its order and duplicates;
  // the window of 300 stays.
  refresh(snapshot, {{"b", 2}, {"a", 1}, {"b", 2}}, 77);
  EXPECT_EQ(snapshot, (CachedRevocationSet{{{"b", 2}, {"a", 1}, {"b", 2}}, 77, 300}));
}

}  // namespace
}  // namespace zu_iam::revocation
