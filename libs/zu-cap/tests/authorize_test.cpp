/*
 * Exercises capability checks from the bottom up: ability patterns, resource matching and
 * narrowing, and caveat narrowing and validity run as small tables, then whole signed chains go
 * through authorize(). The chain tests share a fixture that issues linked capabilities and turns
 * each result into a string. Comparing exact error text, link index included, pins which check
 * fires first as well as whether a chain is refused. Most chain tests therefore break one thing
 * and leave the rest of the chain good.
 */
#include "zu_cap/authorize.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace zu_cap;
using zu_cap_test::identity;
using zu_cap_test::window;

// A grant ending in ":*" covers names that carry at least one more character after the colon, so
// "net.find:*" covers "net.find:lookup" but neither "net.find:" nor "net.find". A lone "*" covers
// everything, the empty string included. A star without a colon before it is an ordinary
// character: "a*" covers just "a*", not "ab".
TEST(CapAbilityCovers, Table) {
  struct Case {
    const char* granted;
    const char* wanted;
    bool covers;
  };
  const Case cases[] = {
      {"net.find:*", "net.find:lookup", true}, {"net.find:*", "net.find:", false},
      {"net.find:*", "net.find", false},       {"net.find:*", "net.findx", false},
      {"*", "anything", true},                 {"*", "", true},
      {"a*", "a*", true},                      {"a*", "ab", false},
      {"", "", true},                          {"", "x", false},
      {":*", ":x", true},                      {":*", ":", false},
      {"x:1", "x:1", true},                    {"x:1", "x:2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ability_covers(c.granted, c.wanted), c.covers) << c.granted << " / " << c.wanted;
}

// A tag resource needs its tag among the node's tags, and all_of needs every listed one, so {"eu",
// "us"} fails on a node tagged eu and gpu. With nothing listed, all_of holds even for a node
// without tags.
TEST(CapResourceMatches, Table) {
  NodeId self{}, other{};
  self[0] = 1;
  other[0] = 2;
  const std::vector<std::string> tags = {"eu", "gpu"};
  EXPECT_TRUE(Resource::any().matches(self, {}));
  EXPECT_TRUE(Resource::node(self).matches(self, tags));
  EXPECT_FALSE(Resource::node(other).matches(self, tags));
  EXPECT_TRUE(Resource::tag("gpu").matches(self, tags));
  EXPECT_FALSE(Resource::tag("us").matches(self, tags));
  EXPECT_TRUE(Resource::all_of({"eu", "gpu"}).matches(self, tags));
  EXPECT_FALSE(Resource::all_of({"eu", "us"}).matches(self, tags));
  EXPECT_TRUE(Resource::all_of({}).matches(self, {}));
}

// Subset means the child may not reach a node the parent excludes. More tags make all_of narrower,
// in whatever order they are listed: {b, a, c} fits under {a, b}, while {a} does not. A single tag
// compares like a one-element all_of. The check goes by form, too: any() is refused under an empty
// all_of although that matches an untagged node.
TEST(CapResourceSubset, Table) {
  NodeId n1{}, n2{};
  n1[0] = 1;
  n2[0] = 2;
  struct Case {
    const char* name;
    Resource child, parent;
    bool subset;
  };
  const Case cases[] = {
      {"any under any", Resource::any(), Resource::any(), true},
      {"node under any", Resource::node(n1), Resource::any(), true},
      {"same node", Resource::node(n1), Resource::node(n1), true},
      {"other node", Resource::node(n2), Resource::node(n1), false},
      {"any under node", Resource::any(), Resource::node(n1), false},
      {"same tag", Resource::tag("a"), Resource::tag("a"), true},
      {"other tag", Resource::tag("b"), Resource::tag("a"), false},
      {"allof(a,b) under tag a", Resource::all_of({"a", "b"}), Resource::tag("a"), true},
      {"empty allof under tag", Resource::all_of({}), Resource::tag("a"), false},
      {"tag a under allof(a)", Resource::tag("a"), Resource::all_of({"a"}), true},
      {"tag a under allof(a,b)", Resource::tag("a"), Resource::all_of({"a", "b"}), false},
      {"allof superset", Resource::all_of({"b", "a", "c"}), Resource::all_of({"a", "b"}), true},
      {"allof missing one", Resource::all_of({"a"}), Resource::all_of({"a", "b"}), false},
      {"empty allof under allof(a)", Resource::all_of({}), Resource::all_of({"a"}), false},
      {"tag under empty allof", Resource::tag("x"), Resource::all_of({}), true},
      {"empty allof under empty allof", Resource::all_of({}), Resource::all_of({}), true},
      {"any under empty allof", Resource::any(), Resource::all_of({}), false},
      {"node under tag", Resource::node(n1), Resource::tag("a"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.child.is_subset_of(c.parent), c.subset) << c.name;
}

// A limit the parent lacks may be added by the child, but one the parent sets must be kept or
// tightened; dropping it counts as broader. Path prefixes compare by whole segments, so "/a"
// accepts "/a/b" and refuses "/ab".
TEST(CapCaveatsNarrowing, Table) {
  auto with_prefix = [](std::optional<std::string> p) {
    Caveats c;
    c.path_prefix = std::move(p);
    return c;
  };
  // An absent list means no port limit, while a present but empty list is the tightest limit. That
  // is why "ports empty" passes under {80} and "ports dropped" fails.
  auto with_ports = [](std::optional<std::vector<std::uint16_t>> p) {
    Caveats c;
    c.allowed_ports = std::move(p);
    return c;
  };
  Caveats cpu4;
  cpu4.max_cpu = 4;
  Caveats cpu2 = cpu4;
  cpu2.max_cpu = 2;
  struct Case {
    const char* name;
    Caveats child, parent;
    bool narrower;
  };
  const Case cases[] = {
      {"equal", Caveats{}, Caveats{}, true},
      {"child expires, parent never", window(0, 10), Caveats{}, true},
      {"child never, parent expires", Caveats{}, window(0, 10), false},
      {"child later expiry", window(0, 11), window(0, 10), false},
      {"child earlier expiry", window(0, 9), window(0, 10), true},
      {"child starts earlier", window(4, 10), window(5, 10), false},
      {"child starts later", window(6, 10), window(5, 10), true},
      {"lower cpu", cpu2, cpu4, true},
      {"higher cpu", cpu4, cpu2, false},
      {"cpu dropped", Caveats{}, cpu4, false},
      {"cpu added", cpu4, Caveats{}, true},
      {"ports subset", with_ports({{80}}), with_ports({{80, 443}}), true},
      {"ports empty", with_ports({{}}), with_ports({{80}}), true},
      {"ports outside", with_ports({{22}}), with_ports({{80}}), false},
      {"ports within an unsorted list", with_ports({{443, 80, 443}}), with_ports({{443, 22, 80}}), true},
      {"one port outside an unsorted list", with_ports({{443, 81}}), with_ports({{443, 22, 80}}), false},
      {"ports dropped", Caveats{}, with_ports({{80}}), false},
      {"root prefix admits any", with_prefix("/x/y"), with_prefix("/"), true},
      {"root prefix needs one", Caveats{}, with_prefix("/"), false},
      {"/a refuses /ab", with_prefix("/ab"), with_prefix("/a"), false},
      {"/a accepts /a/b", with_prefix("/a/b"), with_prefix("/a"), true},
      {"/a accepts /a//", with_prefix("/a//"), with_prefix("/a"), true},
      {"/srv/app accepts /srv/app/", with_prefix("/srv/app/"), with_prefix("/srv/app"), true},
      {"/srv/app refuses /srv/apple", with_prefix("/srv/apple"), with_prefix("/srv/app"), false},
      {"prefix added", with_prefix("/a"), Caveats{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.child.is_narrower_or_equal(c.parent), c.narrower) << c.name;
}

TEST(CapCaveatsValidity, BoundsAreInclusive) {
  auto c = window(100, 200);
  EXPECT_TRUE(c.valid_at(100));
  EXPECT_TRUE(c.valid_at(200));
  EXPECT_EQ(c.valid_at(99).error(), "capability not yet valid");
  EXPECT_EQ(c.valid_at(201).error(), "capability has expired");
  // An upper bound of 0 means no expiry, so even the largest 64-bit time is valid.
  EXPECT_TRUE(window(0, 0).valid_at(~0ull));
}

// A node N, an authority A, holders B and C. The default chain is A -> B -> C
// granting "net.find:*" on any node from second 100 to 200.
class CapAuthorize : public ::testing::Test {
 protected:
  zu_identity::Identity node = identity(10), a = identity(11), b = identity(12), c = identity(13);
  // Reads a's key in its initializer, so it must stay declared after the identities: members are
  // initialized in declaration order.
  std::vector<NodeId> roots{a.public_key()};
  std::vector<std::string> tags{"eu"};
  // Pairs of issuer and nonce that check() treats as revoked. They are looked up during the call,
  // so a test can change them between two checks.
  std::vector<std::pair<NodeId, std::uint64_t>> revoked_links;

  // Link 0, signed by A for B with nonce 1 and no parent. A revocation entry for it must use that
  // same nonce.
  SignedCapability root(std::vector<std::string> abilities = {"net.find:*"}, Resource r = Resource::any(),
                        Caveats cv = window(100, 200)) {
    return SignedCapability::issue(a, b.public_key(), std::move(abilities), std::move(r), cv, 1, std::nullopt);
  }
  // Link 1, signed by B for C and tied to the parent through its id. The defaults equal those of
  // root(), so a test that narrows the root must pass matching arguments here or the link fails as
  // broader than its parent.
  SignedCapability second(const SignedCapability& parent, std::vector<std::string> abilities = {"net.find:*"},
                          Resource r = Resource::any(), Caveats cv = window(100, 200)) {
    return SignedCapability::issue(b, c.public_key(), std::move(abilities), std::move(r), cv, 2, parent.id());
  }
  // The order is root first, leaf last, which is how authorize() numbers links in its errors.
  Chain chain() {
    auto r = root();
    return {r, second(r)};
  }
  // The default time 150 lies inside the 100 to 200 window. The sender is a pointer because a
  // default argument cannot name the member c; null stands for C, the holder of the default leaf.
  zu::Expected<void, std::string> check(const Chain& ch, std::string_view wanted = "net.find:lookup",
                                        std::uint64_t now = 150, const NodeId* sender = nullptr) {
    RevocationTest revoked = [this](const NodeId& issuer, std::uint64_t nonce) {
      for (auto& [i, n] : revoked_links)
        if (i == issuer && n == nonce) return true;
      return false;
    };
    return authorize(node.public_key(), roots, tags, now, sender ? *sender : c.public_key(), wanted, ch, revoked);
  }
  // Folds success and failure into one string, so a mismatch prints the actual reason.
  static std::string text(const zu::Expected<void, std::string>& r) { return r ? "ok" : r.error(); }
};

TEST_F(CapAuthorize, AcceptsAGoodChain) { EXPECT_EQ(text(check(chain())), "ok"); }

// The wanted ability is empty as well, yet the missing chain is what gets reported.
TEST_F(CapAuthorize, EmptyChain) { EXPECT_EQ(text(check({}, "")), "no capability presented"); }

TEST_F(CapAuthorize, RootMustBeThisNodeOrAccepted) {
  roots.clear();
  EXPECT_EQ(text(check(chain())), "capability chain does not root at an accepted authority");
  // With no accepted roots left, a capability issued by the node itself still passes. This single
  // link is root and leaf at once, so it names C, the default sender, as audience.
  auto own = SignedCapability::issue(node, c.public_key(), {"net.find:*"}, Resource::any(), Caveats{}, 1, std::nullopt);
  EXPECT_EQ(text(check({own})), "ok");
}

// Both links share the window, so the error names link 0, which is checked first.
TEST_F(CapAuthorize, TimeBoundsOfEveryLink) {
  EXPECT_EQ(text(check(chain(), "net.find:lookup", 100)), "ok");
  EXPECT_EQ(text(check(chain(), "net.find:lookup", 200)), "ok");
  EXPECT_EQ(text(check(chain(), "net.find:lookup", 99)), "link 0: capability not yet valid");
  EXPECT_EQ(text(check(chain(), "net.find:lookup", 201)), "link 0: capability has expired");
  // The root has no time limit here, so at 60 the first link to fail is link 1, whose window ended
  // at 50.
  auto r = root({"net.find:*"}, Resource::any(), Caveats{});
  EXPECT_EQ(text(check({r, second(r, {"net.find:*"}, Resource::any(), window(0, 50))}, "net.find:lookup", 60)),
            "link 1: capability has expired");
}

TEST_F(CapAuthorize, BrokenSignatureOfTheThirdLink) {
  auto ch = chain();
  // C issues to itself, so the leaf stays with the default sender and the chain is good until the
  // signature changes.
  ch.push_back(SignedCapability::issue(c, c.public_key(), {"net.find:lookup"}, Resource::any(), window(100, 200),
                                       3, ch.back().id()));
  EXPECT_EQ(text(check(ch)), "ok");
  // Flips one bit in the last link, whose id no other link refers to, so the signature is the sole
  // cause of the refusal.
  ch[2].sig[10] ^= 1;
  EXPECT_EQ(text(check(ch)), "link 2: invalid signature");
}

TEST_F(CapAuthorize, RevocationComesBeforeResourceAndLinkage) {
  // The node lacks this tag, and link 1 is broader than its parent. Of these faults the revocation
  // must be reported first, then the resource mismatch of link 0.
  auto r = root({"net.find:*"}, Resource::tag("elsewhere"));
  revoked_links.push_back({a.public_key(), 1});
  EXPECT_EQ(text(check({r, second(r)})), "link 0: capability revoked");
  revoked_links.clear();
  EXPECT_EQ(text(check({r, second(r)})), "link 0: resource does not match this node");
}

TEST_F(CapAuthorize, ParentLinkage) {
  auto r = root();
  auto orphan = SignedCapability::issue(b, c.public_key(), {"net.find:*"}, Resource::any(), window(100, 200), 2,
                                        std::nullopt);
  EXPECT_EQ(text(check({r, orphan})), "link 1: parent hash does not match the chain");
  // Naming some parent is not enough: the id must be that of the link before it.
  auto stranger = SignedCapability::issue(b, c.public_key(), {"net.find:*"}, Resource::any(), window(100, 200), 2,
                                          LinkId{});
  EXPECT_EQ(text(check({r, stranger})), "link 1: parent hash does not match the chain");
  // Carries the right parent id but is signed by C, while the root was issued to B, so the issuer
  // check is what refuses it.
  auto wrong_issuer =
      SignedCapability::issue(c, c.public_key(), {"net.find:*"}, Resource::any(), window(100, 200), 2, r.id());
  EXPECT_EQ(text(check({r, wrong_issuer})), "link 1: issuer is not the parent's audience");
  auto with_parent =
      SignedCapability::issue(a, b.public_key(), {"net.find:*"}, Resource::any(), window(100, 200), 1, LinkId{});
  // The sender is B, the audience of this single link, so the holder check cannot be the reason
  // for the refusal.
  EXPECT_EQ(text(check({with_parent}, "net.find:lookup", 150, &b.public_key())),
            "root capability must not name a parent");
}

// The root uses a tag the node has, so link 0 passes and the narrowing of link 1 decides. One
// uncovered ability is enough to refuse the link: "net.put:x" fails it although the wanted
// "net.find:lookup" is covered.
TEST_F(CapAuthorize, NarrowingOfEachLink) {
  auto r = root({"net.find:*"}, Resource::tag("eu"));
  EXPECT_EQ(text(check({r, second(r, {"net.find:lookup", "net.put:x"}, Resource::tag("eu"))})),
            "link 1: abilities exceed the parent");
  EXPECT_EQ(text(check({r, second(r, {"net.find:*"}, Resource::any())})), "link 1: resource is broader than the parent");
  EXPECT_EQ(text(check({r, second(r, {"net.find:*"}, Resource::tag("eu"), window(100, 300))})),
            "link 1: caveats are broader than the parent");
  // A middle link without abilities passes the narrowing check; the leaf
  // then grants nothing.
  EXPECT_EQ(text(check({r, second(r, {}, Resource::tag("eu"))})), "capability does not grant 'net.find:lookup'");
}

// B appears in the chain as the audience of the root, but that does not help: the sender must be
// the audience of the last link.
TEST_F(CapAuthorize, LeafMustBeHeldBySender) {
  EXPECT_EQ(text(check(chain(), "net.find:lookup", 150, &b.public_key())),
            "leaf capability is not held by the request sender");
}

TEST_F(CapAuthorize, AbilityIsJudgedOnTheLeaf) {
  EXPECT_EQ(text(check(chain(), "net.find")), "capability does not grant 'net.find'");
  auto r = root();
  EXPECT_EQ(text(check({r, second(r, {"net.find:lookup"})}, "net.find:lookup")), "ok");
  // The root's "net.find:*" would cover "net.find:list", but the leaf was narrowed to lookup, and
  // the leaf decides.
  EXPECT_EQ(text(check({r, second(r, {"net.find:lookup"})}, "net.find:list")),
            "capability does not grant 'net.find:list'");
}

// A link's abilities pass exactly when ability_covers() finds each covered by
// one of the parent's, however the parent's list is searched.
TEST_F(CapAuthorize, LinkAbilitiesAreCoveredAsAbilityCoversSays) {
  // The lists are unsorted and mix literals, nested prefixes and stars that are not wildcards. For
  // instance, "a:b" is refused under {"a:b:*", "b:*", "a*"}, while "a:b:c:d" is covered by three
  // entries of the last list.
  const std::vector<std::vector<std::string>> parents = {
      {},
      {"*"},
      {"a:*"},
      {":*", "a"},
      {"a:b:*", "b:*", "a*"},
      {"", "a:", "a:b", "*:*"},
      {"x:1", "a:b:c:*", "a:*", "a:b:*"},
  };
  const std::vector<std::string> wanted = {"",    "*",     "a",     ":",     "a:",    "a:*",  ":x",
                                           "a:b", "a:b:",  "a:b:c", "a:b:*", "b:c",   "a*",   "ab",
                                           "*:x", "x:1",   "x:2",   "a:b:c:d", "b:",  "::"};
  for (const auto& granted : parents) {
    auto r = root(granted);
    for (const auto& w : wanted) {
      // A plain scan gives the expected answer; over an empty parent list it is false, so every
      // link is refused there.
      const bool covered =
          std::any_of(granted.begin(), granted.end(), [&](const std::string& g) { return ability_covers(g, w); });
      // The link grants exactly the ability that is then asked for, so the leaf check passes
      // whenever narrowing does and the result depends on the parent's list alone.
      EXPECT_EQ(text(check({r, second(r, {w})}, w)), covered ? "ok" : "link 1: abilities exceed the parent")
          << testing::PrintToString(granted) << " / " << w;
    }
  }
}

}  // namespace
