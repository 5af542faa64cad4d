// What a hostile holder of a wildcard grant can make one check cost. Each
// chain below stays within the grant checker's token limit and is built so
// that comparing a link's list with its parent's pair by pair would take tens
// of millions (abilities, tags) or a billion (ports) of steps: seconds per check. A
// check that sorts the parent's list once finishes in milliseconds; the bound
// lies well between the two.

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.hpp"
#include "zu_cap/authorize.hpp"
#include "zu_testing/cpu_clock.hpp"

namespace {

using namespace zu_cap;
using zu_cap_test::identity;

// The grant checker refuses tokens longer than this many hex characters.
constexpr std::size_t kMaxTokenChars = 262'144;
constexpr auto kBound = std::chrono::milliseconds(300);

// Root A -> B granting "*" on any node with no caveats, then B -> C and
// C -> C with the given parts. The leaf grants "x", which the check asks for.
class CapAuthorizeCost : public ::testing::Test {
 protected:
  zu_identity::Identity node = identity(20), a = identity(21), b = identity(22), c = identity(23);

  Chain chain(std::vector<std::string> mid_abilities, Resource mid_resource, Caveats mid_caveats,
              std::vector<std::string> leaf_abilities, Resource leaf_resource, Caveats leaf_caveats) {
    auto root = SignedCapability::issue(a, b.public_key(), {"*"}, Resource::any(), Caveats{}, 1, std::nullopt);
    auto mid = SignedCapability::issue(b, c.public_key(), std::move(mid_abilities), std::move(mid_resource),
                                       std::move(mid_caveats), 2, root.id());
    leaf_abilities.push_back("x");
    auto leaf = SignedCapability::issue(c, c.public_key(), std::move(leaf_abilities), std::move(leaf_resource),
                                        std::move(leaf_caveats), 3, mid.id());
    return {root, mid, leaf};
  }

  // The check's result and the CPU time it took.
  std::pair<std::string, std::chrono::milliseconds> timed_check(const Chain& ch,
                                                                 std::vector<std::string> node_tags = {}) {
    EXPECT_LE(encode_chain(ch).size(), kMaxTokenChars);
    const std::vector<NodeId> roots{a.public_key()};
    const auto started = zu_testing::ThreadCpuClock::now();
    auto r = authorize(node.public_key(), roots, node_tags, 100, c.public_key(), "x", ch, RevocationTest{});
    const auto took = zu_testing::ThreadCpuClock::now() - started;
    return {r ? "ok" : r.error(), std::chrono::duration_cast<std::chrono::milliseconds>(took)};
  }
};

TEST_F(CapAuthorizeCost, AbilitiesCoveredOnlyByTheParentsLastEntry) {
  // Parent: "b" 7,200 times, then "*"; child: "a" 7,200 times.
  std::vector<std::string> parent(7'200, "b");
  parent.push_back("*");
  auto ch = chain(parent, Resource::any(), Caveats{}, std::vector<std::string>(7'200, "a"), Resource::any(),
                  Caveats{});
  auto [result, took] = timed_check(ch);
  EXPECT_EQ(result, "ok");
  EXPECT_LT(took, kBound);
}

TEST_F(CapAuthorizeCost, PortsFoundOnlyAtTheEndOfTheParentsList) {
  // Parent: port 1 31,999 times, then port 2; child: port 2 32,000 times.
  Caveats parent;
  parent.allowed_ports = std::vector<std::uint16_t>(31'999, 1);
  parent.allowed_ports->push_back(2);
  Caveats child;
  child.allowed_ports = std::vector<std::uint16_t>(32'000, 2);
  auto ch = chain({"*"}, Resource::any(), parent, {}, Resource::any(), child);
  auto [result, took] = timed_check(ch);
  EXPECT_EQ(result, "ok");
  EXPECT_LT(took, kBound);
}

TEST_F(CapAuthorizeCost, TagsFoundOnlyAtTheEndOfTheLinksList) {
  // On a node tagged "a" and "b". Parent: all of "a" 7,000 times; child: all
  // of "b" 7,000 times, then "a".
  std::vector<std::string> child(7'000, "b");
  child.push_back("a");
  auto ch = chain({"*"}, Resource::all_of(std::vector<std::string>(7'000, "a")), Caveats{}, {},
                  Resource::all_of(child), Caveats{});
  auto [result, took] = timed_check(ch, {"a", "b"});
  EXPECT_EQ(result, "ok");
  EXPECT_LT(took, kBound);
}

}  // namespace
