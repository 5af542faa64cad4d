/*
 * Follows a grant through its life: a policy is reduced to one scope, minted as a signed root
 * link, narrowed into a longer chain for another holder, or issued again under a new root key.
 * Successful mints are also passed to verify, in their encoded form, so that minting and checking
 * are shown to agree. The delegation tests share a fixture whose parent grant is minted before
 * each test. Several refusals break more than one rule on purpose, which fixes the order of the
 * checks.
 */
#include "zu_iam/policy/mint.hpp"

#include <gtest/gtest.h>

#include "zu_iam/grant/checker.hpp"
#include "zu_iam/policy/language.hpp"

namespace zu_iam::policy {
namespace {

using grant::GrantChecker;
using Strings = std::vector<std::string>;

// Different numbers give different keys, which the delegation fixture needs for its four parties.
zu_identity::Identity identity(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// Taken from the standard checker, so the names used for minting are the ones verify works with.
// Built on the first call and then shared by reference.
const Strings& universe() {
  static const Strings u = GrantChecker::standard().universe;
  return u;
}

// Makes a policy of exactly one Allow statement. Tests that need several statements take the
// single one out of each such policy and put them in one list.
Policy allow(Strings actions, ResourceMatch r = ResourceMatch{ResourceMatch::Any{}}, Conditions c = {}) {
  return Policy::single_allow(std::move(actions), std::move(r), std::move(c));
}

ResourceMatch tag(std::string t) { return ResourceMatch{ResourceMatch::Tag{std::move(t)}}; }

// Reports no grant as revoked, so revocation plays no part in the outcome of verify.
const zu_cap::RevocationTest kNone = [](const NodeId&, std::uint64_t) { return false; };

TEST(IamCompileScope, OneScopeFromEveryStatement) {
  Policy p = allow({"exec"});
  p.statements.push_back(allow({"db:read", "exec"}).statements.front());
  auto scope = compile_scope(universe(), p.statements);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->abilities, (Strings{"db:read", "exec"}));
  EXPECT_EQ(scope->resource, zu_cap::Resource::any());
  EXPECT_EQ(scope->caveats, zu_cap::Caveats{});
}

// An empty display means success. Statements are compared with the first one in list order, and
// scope comes before actions: a policy whose statements all lack actions gets as far as the
// expansion only because their scopes agree.
TEST(IamCompileScope, Refusals) {
  Conditions later;
  later.not_after = 5;
  struct Case {
    std::vector<policy::Statement> statements;
    std::string display;
  } cases[] = {
      {{}, "bad policy: policy grants nothing"},
      {{allow({"exec"}).statements[0], allow({"exec"}, tag("t")).statements[0]},
       "bad policy: all Allow statements must target the same resource to compile to one grant"},
      {{allow({"exec"}).statements[0], allow({"exec"}, ResourceMatch{ResourceMatch::Any{}}, later).statements[0]},
       "bad policy: all Allow statements must share the same conditions to compile to one grant"},
      // The first differing statement decides.
      {{allow({"exec"}).statements[0], allow({"exec"}, ResourceMatch{ResourceMatch::Any{}}, later).statements[0],
        allow({"exec"}, tag("t")).statements[0]},
       "bad policy: all Allow statements must share the same conditions to compile to one grant"},
      {{allow({}).statements[0], allow({}).statements[0]}, "bad action: policy expanded to no actions"},
      {{allow({"storage:*"}).statements[0]}, ""},
      {{allow({"exec"}, ResourceMatch{ResourceMatch::Node{"zz"}}).statements[0]}, "bad resource: node 'zz' is not hex"},
  };
  for (const auto& c : cases) {
    auto r = compile_scope(universe(), c.statements);
    // A success is mapped to the empty string, so one comparison covers both outcomes and an
    // unexpected error shows its text.
    EXPECT_EQ(r ? std::string() : r.error().display(), c.display);
  }
  // Only the kind is compared here, so the wording of the Deny refusal may change freely.
  auto deny = allow({"exec"}).statements;
  deny[0].effect = policy::Effect::Deny;
  EXPECT_EQ(compile_scope(universe(), deny).error().kind(), GrantError::Kind::DenyNotExpressible);
  // A wildcard that matches nothing is its own error, not "no actions".
  EXPECT_EQ(compile_scope(Strings{"exec"}, allow({"storage:*"}).statements).error().display(),
            "bad action: wildcard 'storage:*' matched no action in the universe");
}

// A not_after before not_before leaves no moment at which the grant is
// valid; minting it would report a dead grant as made.
TEST(IamCompileScope, RefusesAnEmptyValidityWindow) {
  // Both bounds are inclusive, so 100 to 100 passes and 100 to 99 is the closest window that
  // fails. Zero has to be exempt from the comparison, or 0 < 100 would refuse a grant that has no
  // expiry. With either bound unset there is nothing to compare.
  struct Case {
    std::optional<std::uint64_t> not_before, not_after;
    std::string display;
  } cases[] = {
      {100, 50, "bad policy: not_after is before not_before (the grant would never be valid)"},
      {100, 99, "bad policy: not_after is before not_before (the grant would never be valid)"},
      {100, 100, ""},  // valid for that one second
      {100, 0, ""},    // 0 is no expiry
      {100, std::nullopt, ""},
      {std::nullopt, 50, ""},
  };
  for (const auto& c : cases) {
    Conditions window;
    window.not_before = c.not_before;
    window.not_after = c.not_after;
    auto r = compile_scope(universe(), allow({"exec"}, ResourceMatch{ResourceMatch::Any{}}, window).statements);
    EXPECT_EQ(r ? std::string() : r.error().display(), c.display) << c.not_before.value_or(0);
  }
}

// The nonce given by the caller ends up in the link unchanged, and the abilities come out sorted
// although the policy lists "exec" first.
TEST(IamMintRoot, OneSignedLinkThatVerifies) {
  auto node = identity(1), holder = identity(2);
  auto minted = mint_root(universe(), node, holder.public_key(), allow({"exec", "db:read"}), 42);
  ASSERT_TRUE(minted);
  ASSERT_EQ(minted->first.size(), 1u);
  EXPECT_EQ(minted->second, zu_cap::encode_chain(minted->first));
  EXPECT_EQ(minted->first[0].cap.nonce, 42u);
  EXPECT_EQ(minted->first[0].cap.abilities, (Strings{"db:read", "exec"}));
  // The issuing key is passed as the root to trust and the holder as the presenter. No node tags
  // are needed because the grant is for any resource.
  EXPECT_TRUE(verify(GrantChecker::standard(), node.public_key(), {}, 100, holder.public_key(), "exec",
                     minted->second, kNone));
}

// The lookup is case-sensitive: "Reader" is found and "reader" is not, and the error repeats the
// name that was asked for.
TEST(IamMintFromRole, ExactNameOnly) {
  auto node = identity(1);
  std::map<std::string, policy::Role> roles{{"Reader", policy::Role{"Reader", std::nullopt, allow({"db:read"})}}};
  auto minted = mint_from_role(universe(), node, node.public_key(), roles, "Reader", 3);
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->first[0].cap.abilities, Strings{"db:read"});
  EXPECT_EQ(mint_from_role(universe(), node, node.public_key(), roles, "reader", 3).error().display(),
            "bad policy: no such role 'reader' in catalog");
}

// The parent runs from root to holder, allows db:read and exec on tag gpu, and ends at 1000. Each
// refusal below steps outside one of these limits or comes from the wrong identity.
struct IamDelegation : ::testing::Test {
  zu_identity::Identity root = identity(1), holder = identity(2), child = identity(3), other = identity(4);
  zu_cap::Chain parent;

  void SetUp() override {
    Conditions c;
    c.not_after = 1000;
    auto minted = mint_root(universe(), root, holder.public_key(), allow({"db:read", "exec"}, tag("gpu"), c), 1);
    // A fatal failure here keeps the test body from running, so no test works on an empty parent
    // chain.
    ASSERT_TRUE(minted);
    parent = minted->first;
  }
  // Tries to extend the parent for the child key, signed by the given identity, and returns the
  // error text. "<ok>" marks success, as it cannot be mistaken for an error message.
  std::string refusal(const Policy& p, const zu_identity::Identity& by) {
    auto r = attenuate(universe(), by, parent, child.public_key(), p, 2);
    return r ? std::string("<ok>") : r.error().display();
  }
  Conditions until(std::uint64_t t) {
    Conditions c;
    c.not_after = t;
    return c;
  }
};

TEST_F(IamDelegation, NarrowerChildExtendsTheChain) {
  // Narrower in two ways: one of the two abilities, and an end at 900 instead of 1000.
  auto r = attenuate(universe(), holder, parent, child.public_key(), allow({"exec"}, tag("gpu"), until(900)), 2);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->first.size(), 2u);
  EXPECT_EQ(r->first[0], parent[0]);
  // The new link names its parent by id and is issued by the parent's audience; these two ties are
  // what join the links into a chain.
  EXPECT_EQ(r->first[1].cap.parent, parent[0].id());
  EXPECT_EQ(r->first[1].cap.issuer, holder.public_key());
  EXPECT_EQ(r->second, zu_cap::encode_chain(r->first));
  std::vector<std::string> tags{"gpu"};
  // Time 500 lies before both ends, 900 and 1000, and the node carries the gpu tag that both links
  // ask for. The root key alone is given as the trust anchor although the child presents the
  // grant.
  EXPECT_TRUE(verify(GrantChecker::standard(), root.public_key(), tags, 500, child.public_key(), "exec", r->second,
                     kNone));
}

TEST_F(IamDelegation, Refusals) {
  EXPECT_EQ(refusal(allow({"db:write"}, tag("gpu"), until(900)), holder),
            "attenuation would amplify authority: child abilities [\"db:write\"] exceed parent [\"db:read\", \"exec\"]");
  EXPECT_EQ(refusal(allow({"exec"}, ResourceMatch{ResourceMatch::Any{}}, until(900)), holder),
            "attenuation would amplify authority: child resource is broader than the parent resource");
  // A limit left out is not inherited from the parent. The child policy has to repeat not_after,
  // or it counts as unlimited and therefore broader. An equal end, 1000, is allowed; 1001 is not.
  EXPECT_EQ(refusal(allow({"exec"}, tag("gpu")), holder),
            "attenuation would amplify authority: child conditions are broader than the parent conditions");
  EXPECT_EQ(refusal(allow({"exec"}, tag("gpu"), until(1001)), holder),
            "attenuation would amplify authority: child conditions are broader than the parent conditions");
  EXPECT_EQ(refusal(allow({"exec"}, tag("gpu"), until(1000)), holder), "<ok>");
  // all_of that includes the parent's tag is narrower.
  EXPECT_EQ(refusal(allow({"exec"}, ResourceMatch{ResourceMatch::AllOf{{"gpu", "eu"}}}, until(1)), holder), "<ok>");
  // Not the holder: refused before the (invalid) child policy is looked at.
  EXPECT_EQ(refusal(Policy{}, other),
            "attenuation would amplify authority: delegating identity does not hold the parent grant (not its "
            "audience)");
  // The same empty policy from the real holder passes the audience check and fails one step later,
  // which shows the order of the two checks.
  EXPECT_EQ(refusal(Policy{}, holder), "bad policy: policy grants nothing");
}

// Child and parent abilities are compared as plain strings. Expansion happens at minting, so a
// pattern in a parent link is just a name that "storage:read" does not equal.
TEST_F(IamDelegation, WildcardsAreNotInterpreted) {
  auto wide = mint_root(universe(), root, holder.public_key(), allow({"storage:*"}), 1);
  ASSERT_TRUE(wide);
  // The leaf holds the expanded names, so a child naming one of them passes.
  EXPECT_TRUE(attenuate(universe(), holder, wide->first, child.public_key(), allow({"storage:read"}), 2));
  auto chain = wide->first;
  chain[0].cap.abilities = {"storage:*"};  // a hand-made leaf listing the pattern itself
  EXPECT_EQ(attenuate(universe(), holder, chain, child.public_key(), allow({"storage:read"}), 2).error().kind(),
            GrantError::Kind::Amplification);
}

// Audience, abilities, resource and caveats are carried over; issuer, nonce and signature are new.
// The holder therefore keeps the same rights under the new root.
TEST(IamReissueRoot, CopiesTheScopeUnderANewKey) {
  auto old_root = identity(1), holder = identity(2), new_root = identity(3);
  Conditions c;
  c.max_cpu = 4;
  auto minted = mint_root(universe(), old_root, holder.public_key(), allow({"exec"}, tag("t"), c), 1);
  ASSERT_TRUE(minted);
  auto re = reissue_root(new_root, minted->first, 9);
  ASSERT_TRUE(re);
  ASSERT_EQ(re->first.size(), 1u);
  const auto& a = minted->first[0].cap;
  const auto& b = re->first[0].cap;
  EXPECT_EQ(b.issuer, new_root.public_key());
  EXPECT_EQ(b.audience, a.audience);
  EXPECT_EQ(b.abilities, a.abilities);
  EXPECT_EQ(b.resource, a.resource);
  EXPECT_EQ(b.caveats, a.caveats);
  EXPECT_EQ(b.nonce, 9u);
  EXPECT_TRUE(re->first[0].verify_sig());

  // The holder delegates to itself with an unchanged scope, which is allowed and is a quick way to
  // get a chain of two links.
  auto two = attenuate(universe(), holder, minted->first, holder.public_key(), allow({"exec"}, tag("t"), c), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(reissue_root(new_root, two->first, 1).error().display(),
            "attenuation would amplify authority: only a single-link root grant can be re-issued under a new root");
  // Cut out of its chain, the second link passes the length check but still names a parent, so
  // that field has to be checked separately.
  zu_cap::Chain child_only{two->first[1]};
  EXPECT_EQ(reissue_root(new_root, child_only, 1).error().display(),
            "attenuation would amplify authority: grant is not a root (it names a parent); cannot re-root");
}

}  // namespace
}  // namespace zu_iam::policy
