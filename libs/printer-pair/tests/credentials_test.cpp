/*
 * Checks how a text is cut into numbered credential entries, saved, loaded and cleaned up, and how
 * those entries are named after the user. The chunk tests run load and save against an in-memory
 * store whose log shows the exact order of calls, so a needless or missing store access fails them
 * too. The entry tests change USER and USERNAME instead, because the name is taken from the
 * environment.
 */
#include "printer_pair/credentials.hpp"

#include <gtest/gtest.h>

#include <map>

#include "printer_pair/store.hpp"
#include "zu_testing/scoped_env.hpp"

namespace printer_pair {
namespace {

using zu_testing::ScopedEnv;

// The credential store in memory, logging every call.
class FakeStore : public CredentialStore {
 public:
  std::map<std::string, std::string> items;
  std::vector<std::string> log;
  // A target named here fails its read or write. The call is still logged, and a failed write
  // leaves items unchanged.
  std::string fail_read_of, fail_write_of;

 protected:
  zu::Expected<std::optional<std::string>, std::string> read_impl(const CredentialEntry& e) override {
    log.push_back("read " + e.target);
    if (e.target == fail_read_of) return zu::unexpected(std::string("access denied"));
    auto it = items.find(e.target);
    // A missing entry is a success without a value, not an error. That is how load finds the end
    // of the chunks.
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  zu::Expected<void, std::string> write_impl(const CredentialEntry& e, std::string_view secret) override {
    log.push_back("write " + e.target);
    if (e.target == fail_write_of) return zu::unexpected(std::string("disk full"));
    items[e.target] = std::string(secret);
    return {};
  }
  zu::Expected<bool, std::string> remove_impl(const CredentialEntry& e) override {
    log.push_back("delete " + e.target);
    // False means there was nothing to delete, which tells save that no stale chunks are left.
    return items.erase(e.target) > 0;
  }
};

class PrinterPairCredentialChunks : public ::testing::Test {
 protected:
  // Fixes the user name, so the targets do not depend on who runs the tests.
  ScopedEnv user_{"USER", "tester"};
  FakeStore store;
  static std::string target(int i) { return "tester.zu-key:printer-pair#" + std::to_string(i); }
};

TEST_F(PrinterPairCredentialChunks, EmptyStoreLoadsEmptyText) {
  EXPECT_EQ(credentials::load(store).value(), "");
  EXPECT_EQ(store.log, (std::vector<std::string>{"read " + target(0)}));
}

TEST_F(PrinterPairCredentialChunks, FirstSaveCreatesChunkZeroOnly) {
  ASSERT_TRUE(credentials::save(store, "{}").has_value());
  EXPECT_EQ(store.items.size(), 1u);
  EXPECT_EQ(store.items[target(0)], "{}");
  // The delete of chunk 1 is a probe: it finds nothing, so the cleanup stops there.
  EXPECT_EQ(store.log, (std::vector<std::string>{"write " + target(0), "delete " + target(1)}));
}

TEST_F(PrinterPairCredentialChunks, ChunksOf1200AndStaleChunksDeleted) {
  // 3000 characters give chunks of 1200, 1200 and 600.
  std::string big(3000, 'x');
  ASSERT_TRUE(credentials::save(store, big).has_value());
  ASSERT_EQ(store.items.size(), 3u);
  EXPECT_EQ(store.items[target(0)].size(), 1200u);
  EXPECT_EQ(store.items[target(1)].size(), 1200u);
  EXPECT_EQ(store.items[target(2)].size(), 600u);
  EXPECT_EQ(credentials::load(store).value(), big);

  store.log.clear();
  std::string small(1000, 'y');
  ASSERT_TRUE(credentials::save(store, small).has_value());
  // The new text fills chunk 0. Chunks 1 and 2 are left from the longer text and go; chunk 3 does
  // not exist, which ends the cleanup. Without it, load would append the old chunks to the new
  // text.
  EXPECT_EQ(store.log, (std::vector<std::string>{"write " + target(0), "delete " + target(1), "delete " + target(2),
                                                 "delete " + target(3)}));
  EXPECT_EQ(store.items.size(), 1u);
  EXPECT_EQ(credentials::load(store).value(), small);
}

TEST_F(PrinterPairCredentialChunks, CutsByCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "\xF0\x9F\x96\xA8";  // U+1F5A8, outside the BMP
  auto parts = credentials::chunks(text);
  ASSERT_EQ(parts.size(), 2u);
  // The text has 1500 characters in 6000 bytes. Cutting by characters gives 1200 and 300, or 4800
  // and 1200 bytes; cutting at 1200 bytes would give five parts.
  EXPECT_EQ(parts[0].size(), 1200u * 4);
  EXPECT_EQ(parts[1].size(), 300u * 4);
  ASSERT_TRUE(credentials::save(store, text).has_value());
  EXPECT_EQ(credentials::load(store).value(), text);
}

TEST_F(PrinterPairCredentialChunks, ChunkBoundaries) {
  EXPECT_TRUE(credentials::chunks("").empty());
  EXPECT_EQ(credentials::chunks(std::string(1200, 'a')).size(), 1u);
  EXPECT_EQ(credentials::chunks(std::string(1201, 'a')).size(), 2u);
}

TEST_F(PrinterPairCredentialChunks, SavingEmptyTextDeletesChunkZero) {
  // 1300 characters occupy two chunks. An empty text has none, so the deletion starts at chunk 0
  // and both must go.
  ASSERT_TRUE(credentials::save(store, std::string(1300, 'a')).has_value());
  ASSERT_TRUE(credentials::save(store, "").has_value());
  EXPECT_TRUE(store.items.empty());
}

TEST_F(PrinterPairCredentialChunks, FailuresNameTheCredentialLayer) {
  // Chunk 0 has to exist, or load would stop before it reached the failing chunk 1.
  store.items[target(0)] = "a";
  store.fail_read_of = target(1);
  EXPECT_EQ(credentials::load(store).error(), "Credential Manager: access denied");
  store.fail_write_of = target(0);
  EXPECT_EQ(credentials::save(store, "b").error(), "Credential Manager: disk full");
}

TEST(PrinterPairCredentialEntry, UserNameRule) {
  {
    ScopedEnv u("USER", std::nullopt);
    ScopedEnv un("USERNAME", "alice");
    auto e = credentials::entry(0).value();
    EXPECT_EQ(e.target, "alice.zu-key:printer-pair#0");
    EXPECT_EQ(e.user, "alice");
    EXPECT_EQ(e.service, "zu-key:printer-pair#0");
  }
  {
    ScopedEnv u("USER", std::nullopt);
    ScopedEnv un("USERNAME", std::nullopt);
    // With neither variable set, a fixed name is used.
    EXPECT_EQ(user(), "user");
  }
  {
    ScopedEnv u("USER", "");
    ScopedEnv un("USERNAME", "alice");
    // An empty USER still counts as set, so USERNAME is not consulted and the target begins with
    // the dot.
    EXPECT_EQ(user(), "");
    EXPECT_EQ(credentials::entry(12).value().target, ".zu-key:printer-pair#12");
  }
  {
    // The byte 0xFF cannot occur in UTF-8.
    ScopedEnv u("USER", "bad\xFF");
    ScopedEnv un("USERNAME", "bob");
    EXPECT_EQ(user(), "bob") << "a value that is not UTF-8 counts as unset";
  }
}

TEST(PrinterPairCredentialEntry, NamesOverTheLimitsAreRefused) {
  ScopedEnv u("USER", std::string(514, 'u').c_str());
  EXPECT_FALSE(credentials::entry(0).has_value());
  FakeStore store;
  EXPECT_FALSE(credentials::load(store).has_value());
  // The name is refused before the store is touched, so not even a read is logged.
  EXPECT_TRUE(store.log.empty());
}

}  // namespace
}  // namespace printer_pair
