// The grant layer against plain evaluators written from its rules: root
// windows given in any order, action expansion, and attenuation, which must
// never yield a chain that lets its holder do what the parent did not.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zu/text.hpp"
#include "zu_iam/grant/actions.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/policy/language.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_identity/identity.hpp"

namespace {

using namespace zu_iam;
using zu_cap::Caveats;
using zu_cap::Resource;
using zu_cap::SignedCapability;

// Same number, same key: the tests below rely on different numbers giving separate parties.
zu_identity::Identity ref_identity(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// Passed as the last argument of check_chain; it answers false for every key and number.
const auto never = [](const grant::NodeId&, std::uint64_t) { return false; };

// A root key is trusted at `now` when any of the calls that named it says
// so: one with no end, or one whose end is not before `now`.
TEST(GrantReference, RootWindowsInAnyOrder) {
  // The fixed seed repeats the same rounds on each run with a given standard library, so the round
  // number in a failure message is enough to find the case again.
  std::mt19937_64 rng(0x200757);
  // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap around for zero.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::vector<zu_identity::Identity> keys;
  for (std::uint8_t i = 1; i <= 4; ++i) keys.push_back(ref_identity(i));
  // Key 9 is not among keys 1 to 4, so the node's own key never makes one of the tested roots
  // acceptable.
  const auto node = ref_identity(9);
  // 99, 100 and 101 test the edge of a window from both sides. The largest values catch arithmetic
  // that overflows past the end: an end of UINT64_MAX must still hold when now is UINT64_MAX.
  const std::uint64_t times[] = {0, 1, 99, 100, 101, UINT64_MAX - 1, UINT64_MAX};
  for (int round = 0; round < 800; ++round) {
    grant::GrantChecker checker = grant::GrantChecker::standard();
    std::map<std::size_t, std::vector<std::optional<std::uint64_t>>> said;  // key -> its ends (none: for ever)
    for (std::size_t n = pick(6); n > 0; --n) {
      const std::size_t k = pick(keys.size());
      if (pick(3) == 0) {
        // The second key may equal the first, and it is passed only when count is 2, so with_roots
        // also meets duplicates within one call.
        const grant::NodeId ids[] = {keys[k].public_key(), keys[pick(keys.size())].public_key()};
        const std::size_t count = 1 + pick(2);
        checker = std::move(checker).with_roots({ids, count});
        said[k].push_back(std::nullopt);
        // Records the second key under its own index. If it is the same as k, the entry is added
        // twice, which changes nothing because one endless entry already suffices.
        for (std::size_t j = 0; j < keys.size(); ++j) {
          if (count == 2 && keys[j].public_key() == ids[1]) said[j].push_back(std::nullopt);
        }
      } else {
        const std::uint64_t end = times[pick(std::size(times))];
        checker = std::move(checker).with_root_until(keys[k].public_key(), end);
        said[k].push_back(end);
      }
    }
    const std::uint64_t now = times[pick(std::size(times))];
    for (std::size_t k = 0; k < keys.size(); ++k) {
      bool trusted = false;
      // One sufficient entry is enough: with ends 99 and 101 at now 100, the second gives trust. A
      // key that no call named has an empty list here and stays untrusted.
      for (const auto& end : said[k]) trusted = trusted || !end || *end >= now;
      zu_cap::Chain chain{SignedCapability::issue(keys[k], node.public_key(), {"exec"}, Resource::any(), Caveats{}, 1,
                                                  std::nullopt)};
      auto got = grant::check_chain(checker, node.public_key(), {}, now, node.public_key(), "exec", chain, never);
      EXPECT_EQ(got.has_value(), trusted) << "round " << round << " key " << k << " now " << now;
    }
  }
}

// Goes through the actions in order and stops at the first bad one, so the error belongs to the
// earliest failure. It never clears error, so the caller must pass an empty string. After a
// failure the returned list is only partial and must not be used.
std::vector<std::string> ref_expand(const std::vector<std::string>& universe, const std::vector<std::string>& actions,
                                    std::string& error) {
  std::vector<std::string> out;
  for (const auto& raw : actions) {
    const std::string a(zu::trim_unicode(raw));
    // The comma operator sets error first and then returns out, so both happen in one statement.
    if (a.empty()) return error = "bad action: empty action string", out;
    if (a == "*") {
      if (universe.empty()) return error = "bad action: '*' used but the action universe is empty", out;
      // A lone star is handled before the prefix rule and copies the whole universe.
      out.insert(out.end(), universe.begin(), universe.end());
    } else if (a.size() > 1 && a.back() == '*') {
      // The prefix is plain text with no regard to colons: "sto*" takes in each entry starting
      // with "sto", and "storage:*" would also match an entry that is just "storage:". For "**"
      // the prefix is "*", so only entries starting with a star match.
      const std::string prefix = a.substr(0, a.size() - 1);
      bool any = false;
      for (const auto& u : universe) {
        if (u.compare(0, prefix.size(), prefix) == 0) out.push_back(u), any = true;
      }
      if (!any) return error = "bad action: wildcard '" + a + "' matched no action in the universe", out;
    } else {
      // A name without a trailing star passes as it is, even when the universe lacks it, so
      // "Exec", "a*b" and "*exec" come out unchanged.
      out.push_back(a);
    }
  }
  // Overlapping requests such as "exec" and "exec*" can add one action twice, so the result is
  // sorted and made unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Mixes exact names, patterns that match something or nothing, stars in front or in the middle,
// padded and blank text, and near misses in letter case. A test may use the same entries as a
// universe too.
const std::vector<std::string> kActions = {
    "*",        "storage:*", "storage:read", "storage:", "storage", "sto*",   "exec*", "exec",   " exec ", "",
    "  ",       "**",        "a*b",          "kv:*",     "kv:get",  "Exec",   "*exec", "db:*",   "\xc2\xa0sync\xe3\x80\x80",
    "storage:read*", "run:kill", "tunnel", "e\xcc\x81xec", "drive:s*"};

TEST(GrantReference, ActionExpansionAgreesWithTheRules) {
  std::mt19937_64 rng(0xac7105);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const auto standard = grant::GrantChecker::standard().universe;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> universe;
    // About one round in four builds its own universe of zero to three entries. The empty one is
    // needed to reach the error for "*" without a universe.
    if (pick(4) != 0) {
      universe = standard;
    } else {
      for (std::size_t n = pick(4); n > 0; --n) universe.push_back(kActions[pick(kActions.size())]);
    }
    std::sort(universe.begin(), universe.end());
    universe.erase(std::unique(universe.begin(), universe.end()), universe.end());
    std::vector<std::string> actions;
    for (std::size_t n = pick(5); n > 0; --n) actions.push_back(kActions[pick(kActions.size())]);
    std::string error;
    const auto want = ref_expand(universe, actions, error);
    auto got = grant::expand_actions(universe, actions);
    // Success counts as empty error text, so this one comparison fails if only one side refuses,
    // and also if both refuse with different messages.
    ASSERT_EQ(got ? std::string() : got.error().display(), error) << "round " << round;
    if (got) {
      ASSERT_EQ(*got, want) << "round " << round;
    }
  }
}

// Attenuation refuses exactly what its rules refuse, and whatever it makes
// grants, on any node and at any time, nothing its parent did not.
TEST(GrantReference, AttenuationNeverWidensAuthority) {
  std::mt19937_64 rng(0xa77e);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto chance = [&](int percent) { return static_cast<int>(pick(100)) < percent; };
  const auto universe = grant::GrantChecker::standard().universe;
  // Authority passes from root to holder to child. Root's key is also the node in the checks
  // below, so the standard checker accepts the chains without added roots.
  const auto root = ref_identity(1), holder = ref_identity(2), child = ref_identity(3);
  const std::string node_hex = grant::hex32(root.public_key());
  std::string upper_hex = node_hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Holds pairs that are close but not equal: the same node in two letter cases, tags differing
  // only in case, one tag as Tag and as AllOf, and larger sets. Going from AllOf t, u to Tag t
  // would widen the scope, as a node with only t would then match.
  const std::vector<policy::ResourceMatch> resources = {
      policy::ResourceMatch::Any{},
      policy::ResourceMatch::Node{node_hex},
      policy::ResourceMatch::Node{upper_hex},
      policy::ResourceMatch::Tag{"t"},
      policy::ResourceMatch::Tag{"T"},
      policy::ResourceMatch::AllOf{{"t"}},
      policy::ResourceMatch::AllOf{{"t", "u"}},
      policy::ResourceMatch::AllOf{{"u", "t", ""}},
  };
  const std::uint64_t times[] = {0, 99, 100, 101, UINT64_MAX};
  // Each field is drawn on its own, so not_before may lie after not_after and leave no valid time.
  auto conditions = [&] {
    policy::Conditions c;
    if (chance(40)) c.not_before = times[pick(std::size(times))];
    if (chance(50)) c.not_after = times[pick(std::size(times))];
    if (chance(25)) c.max_cpu = static_cast<std::uint32_t>(pick(3));
    if (chance(25)) c.allowed_ports = std::vector<std::uint16_t>{static_cast<std::uint16_t>(pick(3))};
    // "/ab" begins with the text of "/a" but is not a path below it, whereas "/a/b" is; a
    // comparison of bare text would confuse the two.
    if (chance(40)) c.path_prefix = std::vector<std::string>{"/", "", "/a", "/a/", "/ab", "/a/b"}[pick(6)];
    return c;
  };
  auto policy_of = [&] {
    policy::Policy p;
    const auto r = resources[pick(resources.size())];
    const auto c = conditions();
    for (std::size_t n = 1 + pick(2); n > 0; --n) {
      policy::Statement s;
      for (std::size_t m = 1 + pick(3); m > 0; --m) s.actions.push_back(kActions[pick(kActions.size())]);
      // A link carries one resource and one set of caveats, so the statements mostly share r and
      // c. The remaining draws produce policies whose statements disagree.
      s.resource = chance(85) ? r : resources[pick(resources.size())];
      s.conditions = chance(85) ? c : conditions();
      p.statements.push_back(std::move(s));
    }
    return p;
  };
  const std::vector<std::vector<std::string>> tag_sets = {{}, {"t"}, {"u"}, {"t", "u"}, {"T"}, {"t", "u", ""}};
  std::size_t made = 0;
  for (int round = 0; round < 1500; ++round) {
    const policy::Policy parent_policy = policy_of();
    auto parent = policy::mint_root(universe, root, holder.public_key(), parent_policy, 1);
    // Some random policies cannot be minted; those rounds end here, so fewer than 1,500 may reach
    // attenuation.
    if (!parent) continue;
    // Mostly the parent's own scope with some of its abilities, now and then
    // a step wider or narrower.
    policy::Policy asked = policy_of();
    if (chance(75)) {
      policy::Statement s = parent_policy.statements.front();
      s.actions.clear();
      for (const auto& a : parent->first.back().cap.abilities) {
        if (chance(50)) s.actions.push_back(a);
      }
      // Makes sure the statement has at least one action when the coin tosses kept none, and
      // sometimes adds one that the parent may lack.
      if (s.actions.empty() || chance(15)) s.actions.push_back(kActions[pick(kActions.size())]);
      if (chance(20)) s.resource = resources[pick(resources.size())];
      if (chance(30)) s.conditions = conditions();
      if (chance(20)) s.conditions.not_after = times[pick(std::size(times))];
      asked.statements = {s};
    }
    // The holder signs, because the parent's last link was issued to the holder's key.
    auto minted = policy::attenuate(universe, holder, parent->first, child.public_key(), asked, 2);
    if (!minted) continue;
    ++made;
    const auto& leaf = minted->first.back().cap;
    const auto& held = parent->first.back().cap;
    for (const auto& a : leaf.abilities) ASSERT_NE(std::find(held.abilities.begin(), held.abilities.end(), a), held.abilities.end());
    for (const auto& tags : tag_sets) {
      for (std::uint64_t now : times) {
        for (int w = 0; w < 3; ++w) {
          // The first of the three requests asks for an ability the new leaf names, so the check
          // can be granted; the others are drawn from the universe.
          const std::string& wanted = w == 0 && !leaf.abilities.empty() ? leaf.abilities.front() : universe[pick(universe.size())];
          auto by_child = grant::check_chain(grant::GrantChecker::standard(), root.public_key(), tags, now,
                                             child.public_key(), wanted, minted->first, never);
          // Only a granted child request proves something about the parent. If the child ends at
          // 99 and the parent at 101, the child is refused at 100 and the holder need not be.
          if (!by_child) continue;
          auto by_holder = grant::check_chain(grant::GrantChecker::standard(), root.public_key(), tags, now,
                                              holder.public_key(), wanted, parent->first, never);
          ASSERT_TRUE(by_holder.has_value()) << "round " << round << " wanted " << wanted << " now " << now;
        }
      }
    }
  }
  // Without this bound the test would also pass if attenuate refused every request.
  EXPECT_GT(made, 200u);
}

}  // namespace
