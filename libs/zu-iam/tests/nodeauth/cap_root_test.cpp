// The cap root: loading from the environment or a key folder, and minting
// operator grants.
#include "zu_iam/nodeauth/cap_root.hpp"

#include <gtest/gtest.h>

#include "../kvhost/kv_test_support.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::nodeauth {
namespace {

using namespace zu_iam_kv_test;

// The three variables are unset for the whole test, so values from the developer's shell cannot
// change the defaults checked here. Tests then set single ones in narrower scopes.
class IamCapRootTest : public ::testing::Test {
 protected:
  ScopedEnv seed_{"ZU_AUTH_CAP_ROOT_SEED", std::nullopt};
  ScopedEnv resource_{"ZU_AUTH_CAP_RESOURCE", std::nullopt};
  ScopedEnv ttl_{"ZU_AUTH_CAP_TTL_SECS", std::nullopt};
  zu_testing::TempDir tmp_;
};

TEST_F(IamCapRootTest, TheKeyFolderKeepsOneIdentity) {
  auto first = load_cap_root_identity(tmp_.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "identity" / "node.key"));
  // The first load created node.key and this one reads it back. A fresh key on each load would
  // change the root's id and leave earlier grants without their issuer.
  auto second = load_cap_root_identity(tmp_.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->node_id_hex(), second->node_id_hex());
  // What a root gets when no variable is set: grants last 600 seconds, apply to any resource, and
  // auth:operator is the one ability its checker knows.
  EXPECT_EQ(first->ttl_secs, 600u);
  EXPECT_TRUE(std::holds_alternative<policy::ResourceMatch::Any>(first->resource));
  EXPECT_EQ(first->checker.universe, std::vector<std::string>{"auth:operator"});
}

TEST_F(IamCapRootTest, SeedsFromTheEnvironment) {
  const std::string seed(64, 'A');
  {
    // Spaces around the seed are cut off and capital hex digits are accepted: 64 times "A" gives
    // 32 bytes of 0xAA. With a seed given, no key file is written.
    ScopedEnv set("ZU_AUTH_CAP_ROOT_SEED", "  " + seed + " ");
    auto root = load_cap_root_identity(tmp_.path());
    ASSERT_TRUE(root) << root.error().message();
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0xAA);
    EXPECT_EQ(root->node_id_hex(), zu_identity::Identity::from_secret_bytes(bytes).node_id_hex());
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "identity"));
  }
  // 31 and 33 bytes of valid hex, so only the length is wrong. Text that is no hex at all, below,
  // gets a message of its own with the decoder's error as cause.
  for (const std::string& bad : {std::string(62, 'a'), std::string(66, 'a')}) {
    ScopedEnv set("ZU_AUTH_CAP_ROOT_SEED", bad);
    auto root = load_cap_root_identity(tmp_.path());
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "ZU_AUTH_CAP_ROOT_SEED must be 32 bytes (64 hex)");
  }
  {
    ScopedEnv set("ZU_AUTH_CAP_ROOT_SEED", "xyz");
    auto root = load_cap_root_identity(tmp_.path());
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "ZU_AUTH_CAP_ROOT_SEED is not valid hex");
    EXPECT_EQ(root.error().causes().size(), 1u);
  }
  // A seed of spaces counts as none, so the load falls back to the key folder and creates the file
  // that was absent above.
  ScopedEnv blank("ZU_AUTH_CAP_ROOT_SEED", "   ");
  ASSERT_TRUE(load_cap_root_identity(tmp_.path()));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "identity" / "node.key"));
}

TEST_F(IamCapRootTest, LifetimeAndResource) {
  // Zero, a negative number, text, nothing, and a number too large for 64 bits all fall back to
  // 600. A plus sign and outer spaces are accepted.
  const std::vector<std::pair<std::string, std::uint64_t>> ttls = {
      {"0", 600}, {"-5", 600}, {"abc", 600}, {"", 600}, {"+30", 30}, {" 45 ", 45}, {"99999999999999999999", 600}};
  for (const auto& [text, expected] : ttls) {
    ScopedEnv set("ZU_AUTH_CAP_TTL_SECS", text);
    auto root = load_cap_root_identity(tmp_.path());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->ttl_secs, expected) << text;
  }
  {
    ScopedEnv set("ZU_AUTH_CAP_RESOURCE", "tag:gpu");
    auto root = load_cap_root_identity(tmp_.path());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->resource, policy::ResourceMatch(policy::ResourceMatch::Tag{"gpu"}));
  }
  // Unlike a bad lifetime, a bad resource stops the load: falling back to the default would widen
  // the grants to any resource.
  ScopedEnv set("ZU_AUTH_CAP_RESOURCE", "nonsense");
  auto root = load_cap_root_identity(tmp_.path());
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().message().starts_with("ZU_AUTH_CAP_RESOURCE invalid: ")) << root.error().message();
}

TEST_F(IamCapRootTest, OperatorGrants) {
  // Set before the load, since the lifetime is read there and kept in the root.
  ScopedEnv set("ZU_AUTH_CAP_TTL_SECS", "30");
  auto root = load_cap_root_identity(tmp_.path());
  ASSERT_TRUE(root);
  const std::string device = identity_of(4).node_id_hex();
  auto first = mint_operator_grant(*root, device, "ops", 1000);
  auto second = mint_operator_grant(*root, device, "ops", 1000);
  ASSERT_TRUE(first && second) << (first ? "" : first.error().message());
  // An empty checker is enough, because decoding only reads the links and does not ask whether
  // their root is accepted.
  auto a = grant::decode_token(grant::GrantChecker{}, *first);
  auto b = grant::decode_token(grant::GrantChecker{}, *second);
  ASSERT_TRUE(a && b);
  const auto& link = a->front().cap;
  // "ops" becomes the ability "aud:ops" beside auth:operator. The grant ends at 1000 + 30 = 1030.
  EXPECT_EQ(link.abilities, (std::vector<std::string>{"aud:ops", "auth:operator"}));
  EXPECT_EQ(link.caveats.not_after, 1030u);
  EXPECT_EQ(link.issuer, root->identity.public_key());
  EXPECT_EQ(link.audience, key_of(device));
  // Both grants were made from the same input at the same second; the nonce, one higher each time,
  // is what tells them apart.
  EXPECT_EQ(b->front().cap.nonce, link.nonce + 1);

  auto bad = mint_operator_grant(*root, "nope", "ops", 1000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "device ZU NodeId 'nope' is not a valid principal");
}

}  // namespace
}  // namespace zu_iam::nodeauth
