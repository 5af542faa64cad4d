/*
 * Checks how a held capability chain is extended by one link for a new audience: which abilities,
 * resource and expiry the new link gets, and which requests are refused with which message. The
 * fixture builds a one-link chain from a to b, and the tests have b extend it towards c. Two of
 * the tests also pass the result to authorize, so the new link has to be accepted by the chain
 * check as well as hold the expected fields.
 */
#include "zu_cap/delegate.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zu_cap/authorize.hpp"

namespace {

using namespace zu_cap;
using zu_cap_test::identity;
using zu_cap_test::window;

class CapDelegate : public ::testing::Test {
 protected:
  zu_identity::Identity a = identity(21), b = identity(22), c = identity(23);
  Chain held(Caveats cv = window(0, 1000), std::vector<std::string> abilities = {"x:*"}) {
    return {SignedCapability::issue(a, b.public_key(), std::move(abilities), Resource::tag("t"), cv, 1,
                                    std::nullopt)};
  }
  // The resource is left out, so the new link takes over the parent's; 9 becomes its nonce.
  delegate::Request request(std::vector<std::string> abilities, std::uint64_t lifetime = 60) {
    return {std::move(abilities), std::nullopt, lifetime, 9};
  }
};

TEST_F(CapDelegate, NarrowsAndDeduplicatesAbilities) {
  // The held x:* covers x:1 but not y:2, so y:2 is dropped without an error and the repeated x:1
  // is kept once.
  auto r = delegate::delegate(held(), b, c.public_key(), request({"x:1", "x:1", "y:2"}), 100);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->back().cap.abilities, (std::vector<std::string>{"x:1"}));
  EXPECT_EQ(r->back().cap.parent, r->front().id());
  EXPECT_EQ(r->back().cap.resource, Resource::tag("t"));
  EXPECT_EQ(r->back().cap.nonce, 9u);
  // The new link passes the chain check.
  std::vector<NodeId> roots{a.public_key()};
  std::vector<std::string> tags{"t"};
  // The new link expires at 100 + 60 = 160, so time 120 lies inside the windows of both links.
  EXPECT_TRUE(authorize(a.public_key(), roots, tags, 120, c.public_key(), "x:1", *r, nullptr));
}

TEST_F(CapDelegate, Refusals) {
  // Delegation is refused here because nothing requested is held; the quote in the second ability
  // checks that the message escapes what it lists.
  auto none = delegate::delegate(held(), b, c.public_key(), request({"y:2", "q\"z"}), 100);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cannot delegate: the parent holds none of the requested abilities [\"y:2\", \"q\\\"z\"]");
  EXPECT_EQ(delegate::delegate({}, b, c.public_key(), request({"x:1"}), 100).error(),
            "cannot delegate: empty capability chain");
  // The last audience of the chain is b, so c cannot sign the next link, even one addressed to
  // itself.
  EXPECT_EQ(delegate::delegate(held(), c, c.public_key(), request({"x:1"}), 100).error(),
            "cannot delegate: the signing identity is not the audience of the held capability");
  auto broader = request({"x:1"});
  broader.resource = Resource::any();
  EXPECT_EQ(delegate::delegate(held(), b, c.public_key(), broader, 100).error(),
            "cannot delegate: requested resource is broader than the parent's");
  auto narrower = request({"x:1"});
  // Requiring u as well as t narrows the parent's t, so adding a tag is allowed where widening to
  // any is not.
  narrower.resource = Resource::all_of({"t", "u"});
  auto ok = delegate::delegate(held(), b, c.public_key(), narrower, 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->back().cap.resource, Resource::all_of({"t", "u"}));
}

TEST_F(CapDelegate, Lifetimes) {
  // Without saturation kMax - 10 + 60 would wrap round to 49, an expiry long before now.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t parent_not_after, now, lifetime, expected;
  };
  const Case cases[] = {
      {1000, 100, 5000, 1000},       // capped by the parent's expiry
      {1000, 100, 60, 160},          // earlier than the parent's
      {0, 100, 60, 160},             // parent never expires
      {0, kMax - 10, 60, kMax},      // saturates
  };
  for (const auto& row : cases) {
    Caveats parent = window(7, row.parent_not_after);
    // The start time 7 and the CPU limit 3 must carry over from the parent whatever lifetime is
    // asked for.
    parent.max_cpu = 3;
    auto out = delegate::attenuate_caveats(parent, row.now, row.lifetime);
    EXPECT_EQ(out.not_after, row.expected);
    EXPECT_EQ(out.not_before, 7u);
    EXPECT_EQ(out.max_cpu, 3u);
  }
}

}  // namespace

// At time 0 a lifetime of 0 sums to 0, the value that means "no expiry": the
// new link must still expire, and still be no looser than an expiring parent.
TEST_F(CapDelegate, ZeroLifetimeAtTimeZeroStillExpires) {
  std::vector<NodeId> roots{a.public_key()};
  std::vector<std::string> tags{"t"};
  for (std::uint64_t parent_not_after : {std::uint64_t{0}, std::uint64_t{50}}) {
    SCOPED_TRACE(parent_not_after);
    auto r = delegate::delegate(held(window(0, parent_not_after)), b, c.public_key(), request({"x:1"}, 0), 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->back().cap.caveats.not_after, 0u);
    auto now = authorize(a.public_key(), roots, tags, 0, c.public_key(), "x:1", *r, nullptr);
    EXPECT_TRUE(now) << now.error();
    // At 40 a parent that ends at 50 is still valid, so the error has to name link 1, the child,
    // counting from 0.
    auto later = authorize(a.public_key(), roots, tags, 40, c.public_key(), "x:1", *r, nullptr);
    EXPECT_EQ(later ? "ok" : later.error(), "link 1: capability has expired");
  }
}
