// The Secret Service backend, against a GNOME Keyring that main started in a
// private D-Bus session and unlocked with a test password.

#include <gtest/gtest.h>

#include "printer_pair/credential_store.hpp"
#include "printer_pair/credentials.hpp"
#include "printer_pair/store.hpp"
#include "printer_pair_testing/private_keyring.hpp"
#include "zu_testing/scoped_env.hpp"

namespace printer_pair {
namespace {

using zu_testing::ScopedEnv;

// The tests share one keyring, so entries are cleared before and after each. GoogleTest runs
// TearDown after a skip in SetUp too, so clear() also has to cope with no keyring; it ignores
// every result.
class PrinterPairSecretServiceKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!printer_pair_testing::keyring_unavailable().empty()) {
      GTEST_SKIP() << "no private keyring: " << printer_pair_testing::keyring_unavailable();
    }
    clear();
  }
  void TearDown() override { clear(); }
  void clear() {
    // Eight entries is more than these tests fill. A test that stores more chunks needs a higher
    // bound, or its leftovers reach the next one.
    for (std::size_t i = 0; i < 8; ++i) (void)store.remove(entry(i));
  }
  ScopedEnv user{"USER", "tester"};
  // With the test store variable unset, load and save go to the keyring instead of a file.
  ScopedEnv no_file{"PRINTER_PAIR_TEST_STORE", std::nullopt};
  CredentialStore& store = platform_credential_store();
  // Built anew on each call, since its target name depends on USER at that moment.
  static CredentialEntry entry(std::size_t i) { return credentials::entry(i).value(); }
};

TEST_F(PrinterPairSecretServiceKeyring, ReadWriteDelete) {
  // A missing entry is a successful read of nothing, not an error.
  EXPECT_EQ(store.read(entry(0)).value(), std::nullopt);
  ASSERT_TRUE(store.write(entry(0), "first").has_value());
  EXPECT_EQ(store.read(entry(0)).value(), std::optional<std::string>("first"));
  ASSERT_TRUE(store.write(entry(0), "second \xE2\x9C\x93").has_value()) << "replaces";
  EXPECT_EQ(store.read(entry(0)).value(), std::optional<std::string>("second \xE2\x9C\x93"));
  EXPECT_EQ(store.read(entry(1)).value(), std::nullopt);
  EXPECT_TRUE(store.remove(entry(0)).value());
  // Removing what is not there succeeds too; the value only tells whether something was deleted.
  EXPECT_FALSE(store.remove(entry(0)).value());
  EXPECT_EQ(store.read(entry(0)).value(), std::nullopt);
}

TEST_F(PrinterPairSecretServiceKeyring, TargetNamesKeepUsersApart) {
  ASSERT_TRUE(store.write(entry(0), "tester's").has_value());
  {
    // Entry 0 now names alice's target. The block's end restores USER before the last read.
    ScopedEnv other("USER", "alice");
    EXPECT_EQ(store.read(entry(0)).value(), std::nullopt);
  }
  EXPECT_EQ(store.read(entry(0)).value(), std::optional<std::string>("tester's"));
}

TEST_F(PrinterPairSecretServiceKeyring, TheStoreLivesInChunks) {
  EXPECT_TRUE(load().value().empty());
  std::vector<Pairing> many;
  for (int i = 0; i < 30; ++i) {
    many.push_back(Pairing{"S" + std::to_string(i), "192.168.1." + std::to_string(i), "C12", "printer \xF0\x9F\x96\xA8",
                           std::string(64, 'a'), "12345678"});
  }
  ASSERT_TRUE(save(many).has_value());
  const std::string text = load_raw().value();
  // Longer than two chunks, so the text must reach a third entry, index 2.
  ASSERT_GT(text.size(), 2 * credentials::kChunkChars);
  EXPECT_TRUE(store.read(entry(2)).value().has_value());
  EXPECT_EQ(load().value(), many);

  ASSERT_TRUE(save({many[0]}).has_value());
  EXPECT_EQ(load().value(), std::vector<Pairing>{many[0]});
  EXPECT_EQ(store.read(entry(1)).value(), std::nullopt) << "stale chunks deleted";
  EXPECT_EQ(store.read(entry(2)).value(), std::nullopt);

  // An empty text deletes even the first entry rather than storing an empty value.
  ASSERT_TRUE(save_raw("").has_value());
  EXPECT_EQ(store.read(entry(0)).value(), std::nullopt);
}

}  // namespace
}  // namespace printer_pair
