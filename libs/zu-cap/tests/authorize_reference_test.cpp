// authorize() against a plain evaluator written from the matching rules:
// seeded random chains with hostile shapes (widening links, forged issuers,
// broken parents, odd wildcards, case and Unicode variants, empty texts,
// edges of every time window) must get the same answer, text included.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "test_support.hpp"
#include "zu/sha.hpp"
#include "zu_cap/authorize.hpp"
#include "zu_cap/delegate.hpp"

namespace {

using namespace zu_cap;
using zu_cap_test::identity;

// --- the reference, one rule at a time ------------------------------------

bool ref_covers(const std::string& g, const std::string& w) {
  if (g == w || g == "*") return true;
  if (g.size() >= 2 && g.substr(g.size() - 2) == ":*") {
    const std::string stem = g.substr(0, g.size() - 1);
    return w.size() > stem.size() && w.compare(0, stem.size(), stem) == 0;
  }
  return false;
}

bool has(const std::vector<std::string>& list, const std::string& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

bool ref_matches(const Resource& r, const NodeId& node, const std::vector<std::string>& tags) {
  switch (r.value.index()) {
    case 0:
      return true;
    case 1:
      return std::get<Resource::Node>(r.value).id == node;
    case 2:
      return has(tags, std::get<Resource::Tag>(r.value).tag);
    default:
      for (const auto& t : std::get<Resource::AllOf>(r.value).tags) {
        if (!has(tags, t)) return false;
      }
      return true;
  }
}

bool ref_subset(const Resource& c, const Resource& p) {
  switch (p.value.index()) {
    case 0:
      return true;
    case 1:
      return c.value.index() == 1 && std::get<Resource::Node>(c.value).id == std::get<Resource::Node>(p.value).id;
    case 2: {
      const auto& pt = std::get<Resource::Tag>(p.value).tag;
      if (c.value.index() == 2) return std::get<Resource::Tag>(c.value).tag == pt;
      if (c.value.index() == 3) return has(std::get<Resource::AllOf>(c.value).tags, pt);
      return false;
    }
    default: {
      const auto& ps = std::get<Resource::AllOf>(p.value).tags;
      if (c.value.index() == 2) {
        for (const auto& x : ps) {
          if (x != std::get<Resource::Tag>(c.value).tag) return false;
        }
        return true;
      }
      if (c.value.index() == 3) {
        for (const auto& x : ps) {
          if (!has(std::get<Resource::AllOf>(c.value).tags, x)) return false;
        }
        return true;
      }
      return false;
    }
  }
}

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

template <class T>
bool ref_limit(const std::optional<T>& c, const std::optional<T>& p) {
  return !p || (c && *c <= *p);
}

bool ref_narrower(const Caveats& c, const Caveats& p) {
  if (p.not_after != 0 && (c.not_after == 0 || c.not_after > p.not_after)) return false;
  if (c.not_before < p.not_before) return false;
  if (!ref_limit(c.max_cpu, p.max_cpu) || !ref_limit(c.max_mem_mb, p.max_mem_mb) ||
      !ref_limit(c.max_credits, p.max_credits)) {
    return false;
  }
  if (p.allowed_ports) {
    if (!c.allowed_ports) return false;
    for (auto port : *c.allowed_ports) {
      if (std::find(p.allowed_ports->begin(), p.allowed_ports->end(), port) == p.allowed_ports->end()) return false;
    }
  }
  if (p.path_prefix) {
    if (!c.path_prefix) return false;
    const std::string pp = strip_slashes(*p.path_prefix);
    const std::string cp = strip_slashes(*c.path_prefix);
    if (!pp.empty() && cp != pp && !(cp.size() > pp.size() && cp.compare(0, pp.size(), pp) == 0 && cp[pp.size()] == '/'))
      return false;
  }
  return true;
}

using Revoked = std::set<std::pair<NodeId, std::uint64_t>>;

std::string ref_authorize(const NodeId& node, const std::vector<NodeId>& roots, const std::vector<std::string>& tags,
                          std::uint64_t now, const NodeId& sender, const std::string& wanted, const Chain& chain,
                          const Revoked& revoked) {
  if (chain.empty()) return "no capability presented";
  const NodeId& root = chain[0].cap.issuer;
  if (root != node && std::find(roots.begin(), roots.end(), root) == roots.end()) {
    return "capability chain does not root at an accepted authority";
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Capability& c = chain[i].cap;
    const std::string at = "link " + std::to_string(i) + ": ";
    if (!chain[i].verify_sig()) return at + "invalid signature";
    if (now < c.caveats.not_before) return at + "capability not yet valid";
    if (c.caveats.not_after != 0 && now > c.caveats.not_after) return at + "capability has expired";
    if (revoked.contains({c.issuer, c.nonce})) return at + "capability revoked";
    if (!ref_matches(c.resource, node, tags)) return at + "resource does not match this node";
    if (i == 0) {
      if (c.parent) return "root capability must not name a parent";
      continue;
    }
    const Capability& p = chain[i - 1].cap;
    if (c.issuer != p.audience) return at + "issuer is not the parent's audience";
    if (!c.parent || *c.parent != zu::sha256(cap_bytes(p))) return at + "parent hash does not match the chain";
    for (const auto& a : c.abilities) {
      if (std::none_of(p.abilities.begin(), p.abilities.end(), [&](const std::string& g) { return ref_covers(g, a); }))
        return at + "abilities exceed the parent";
    }
    if (!ref_subset(c.resource, p.resource)) return at + "resource is broader than the parent";
    if (!ref_narrower(c.caveats, p.caveats)) return at + "caveats are broader than the parent";
  }
  const Capability& leaf = chain.back().cap;
  if (leaf.audience != sender) return "leaf capability is not held by the request sender";
  for (const auto& g : leaf.abilities) {
    if (ref_covers(g, wanted)) return "";
  }
  return "capability does not grant '" + wanted + "'";
}

// --- hostile shapes ---------------------------------------------------------

// Near-misses of one another: prefixes, case, a combining accent against a
// precomposed letter, a full-width colon, empty texts, '*' in odd places.
const std::vector<std::string> kAbilities = {
    "*",    "kv:*",       "kv:write",     "kv:writex", "kv:",     "kv",        "KV:write", "kv:*x",
    "kv*",  "kv:w*",      ":*",           "*:*",       "",        "kv:write:", "kv::*",    "kv:write:*",
    "é:x",  "e\xcc\x81:x", "kv\xef\xbc\x9a*", "*kv:write", "kv:read", " kv:write", "kv:write\n", std::string("kv:\0w", 5),
};
const std::vector<std::string> kTags = {"t", "T", "u", "", "t ", "kv-ns:a", "kv-ns:ab", "kv-ns:", std::string("t\0", 2)};
const std::vector<std::string> kPrefixes = {"", "/", "//", "/a", "/a/", "/a//", "/ab", "/a/b", "/A", "a", "/a/../b"};
const std::vector<std::uint64_t> kTimes = {0, 1, 99, 100, 101, 199, 200, 201, UINT64_MAX - 1, UINT64_MAX};

struct Gen {
  std::mt19937_64 rng;
  std::vector<zu_identity::Identity> people;

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class T>
  const T& one(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  std::vector<std::string> some(const std::vector<std::string>& pool, std::size_t most) {
    std::vector<std::string> out;
    const std::size_t n = pick(most + 1);
    for (std::size_t i = 0; i < n; ++i) out.push_back(one(pool));
    return out;
  }

  Resource resource() {
    switch (pick(4)) {
      case 0:
        return Resource::any();
      case 1:
        return Resource::node(one(people).public_key());
      case 2:
        return Resource::tag(one(kTags));
      default:
        return Resource::all_of(some(kTags, 3));
    }
  }

  // Often a copy of the parent's value, narrowed or widened by one step.
  Resource resource_under(const Resource& parent) {
    if (chance(40)) return parent;
    if (chance(30)) {
      if (const auto* t = std::get_if<Resource::Tag>(&parent.value)) {
        auto tags = some(kTags, 2);
        tags.push_back(t->tag);
        return Resource::all_of(tags);
      }
      if (const auto* a = std::get_if<Resource::AllOf>(&parent.value)) {
        auto tags = a->tags;
        if (chance(50) && !tags.empty()) tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(pick(tags.size())));
        else tags.push_back(one(kTags));
        return Resource::all_of(tags);
      }
    }
    return resource();
  }

  Caveats caveats() {
    Caveats c;
    c.not_before = chance(50) ? 0 : one(kTimes);
    c.not_after = chance(40) ? 0 : one(kTimes);
    if (chance(30)) c.max_cpu = static_cast<std::uint32_t>(pick(3));
    if (chance(30)) c.max_mem_mb = chance(50) ? UINT32_MAX : 7u;
    if (chance(30)) c.max_credits = chance(50) ? UINT64_MAX : 5u;
    if (chance(30)) {
      std::vector<std::uint16_t> ports;
      for (std::size_t n = pick(4); n > 0; --n) ports.push_back(chance(50) ? 0 : static_cast<std::uint16_t>(65535 - pick(3)));
      c.allowed_ports = ports;
    }
    if (chance(40)) c.path_prefix = one(kPrefixes);
    return c;
  }

  Caveats caveats_under(const Caveats& parent) {
    if (chance(35)) return parent;
    Caveats c = chance(50) ? parent : caveats();
    if (chance(30)) c.not_after = one(kTimes);
    if (chance(30)) c.not_before = one(kTimes);
    if (chance(30)) c.path_prefix = parent.path_prefix ? std::optional(*parent.path_prefix + one(kPrefixes)) : std::nullopt;
    return c;
  }

  struct Case {
    NodeId node;
    std::vector<NodeId> roots;
    std::vector<std::string> tags;
    std::uint64_t now;
    NodeId sender;
    std::string wanted;
    Chain chain;
    Revoked revoked;
  };

  Case make() {
    Case k;
    k.node = one(people).public_key();
    for (std::size_t n = pick(3); n > 0; --n) k.roots.push_back(one(people).public_key());
    k.tags = some(kTags, 4);
    k.now = one(kTimes) + (chance(20) ? 1 : 0);
    k.wanted = one(kAbilities);

    const std::size_t links = 1 + pick(chance(5) ? 8 : 4);
    std::size_t signer = pick(people.size());
    if (chance(30)) {  // root at this node or an accepted root
      const NodeId& want = chance(50) || k.roots.empty() ? k.node : one(k.roots);
      for (std::size_t i = 0; i < people.size(); ++i) {
        if (people[i].public_key() == want) signer = i;
      }
    }
    for (std::size_t i = 0; i < links; ++i) {
      const Capability* parent = k.chain.empty() ? nullptr : &k.chain.back().cap;
      std::size_t audience = pick(people.size());
      if (i + 1 == links && chance(60)) {
        for (std::size_t j = 0; j < people.size(); ++j) {
          if (people[j].public_key() == k.sender) audience = j;
        }
      }
      std::vector<std::string> abilities;
      if (parent && chance(50)) {
        for (const auto& a : parent->abilities) {
          if (chance(70)) abilities.push_back(a);
        }
        if (chance(30)) abilities.push_back(one(kAbilities));  // a widening step
      } else {
        abilities = some(kAbilities, 3);
      }
      Resource r = parent ? resource_under(parent->resource) : resource();
      Caveats c = parent ? caveats_under(parent->caveats) : caveats();
      std::optional<LinkId> link_parent;
      if (parent) {
        link_parent = k.chain.back().id();
        if (chance(5)) link_parent.reset();
        else if (chance(5)) (*link_parent)[pick(32)] ^= 1;
        else if (chance(5) && k.chain.size() >= 2) link_parent = k.chain[k.chain.size() - 2].id();
      } else if (chance(4)) {
        link_parent = LinkId{};
      }
      const std::uint64_t nonce = pick(4);
      if (chance(8) && !k.chain.empty()) {  // a repeated link
        k.chain.push_back(k.chain.back());
      } else {
        k.chain.push_back(SignedCapability::issue(people[signer], people[audience].public_key(), abilities, r, c, nonce,
                                                  link_parent));
      }
      if (chance(3)) k.chain.back().sig[pick(64)] ^= 0x40;
      if (chance(3)) k.chain.back().cap.nonce ^= 1;  // changed after signing
      // Usually the next link is signed by this audience; sometimes by a
      // key that is not it.
      signer = chance(88) ? audience : pick(people.size());
    }
    if (chance(25)) k.revoked.insert({k.chain[pick(k.chain.size())].cap.issuer, pick(4)});
    if (chance(70)) k.sender = k.chain.back().cap.audience;
    else k.sender = one(people).public_key();
    return k;
  }
};

TEST(CapAuthorizeReference, RandomChainsAgreeWithTheRules) {
  Gen gen{std::mt19937_64(0x5eed0cab), {}};
  for (std::uint8_t i = 1; i <= 5; ++i) gen.people.push_back(identity(i));
  std::size_t granted = 0;
  std::map<std::string, std::size_t> outcomes;
  for (int round = 0; round < 20000; ++round) {
    auto k = gen.make();
    const std::string want =
        ref_authorize(k.node, k.roots, k.tags, k.now, k.sender, k.wanted, k.chain, k.revoked);
    auto got = authorize(k.node, k.roots, k.tags, k.now, k.sender, k.wanted, k.chain,
                         [&](const NodeId& issuer, std::uint64_t nonce) { return k.revoked.contains({issuer, nonce}); });
    const std::string got_text = got ? "" : got.error();
    ASSERT_EQ(got_text, want) << "round " << round << ", " << k.chain.size() << " links, wanted '" << k.wanted << "'";
    if (want.empty()) ++granted;
    ++outcomes[want.substr(0, want.find(':') == std::string::npos ? want.size() : want.find(':') + 3)];
  }
  // The shapes reach the grant and most refusals, not only the first rule.
  EXPECT_GT(granted, 50u);
  EXPECT_GT(outcomes.size(), 10u);
}

// A link made by delegate() always passes the linkage rules against its
// parent, whatever the parent holds and is asked for.
TEST(CapAuthorizeReference, DelegatedLinksNeverWidenTheirParent) {
  Gen gen{std::mt19937_64(0xde1e6a7e), {}};
  for (std::uint8_t i = 1; i <= 3; ++i) gen.people.push_back(identity(i));
  for (int round = 0; round < 1500; ++round) {
    const auto& holder = gen.people[0];
    Chain held{SignedCapability::issue(gen.one(gen.people), holder.public_key(), gen.some(kAbilities, 4),
                                       gen.resource(), gen.caveats(), 0, std::nullopt)};
    delegate::Request request{gen.some(kAbilities, 4), std::nullopt, gen.one(kTimes), 9};
    if (gen.chance(50)) request.resource = gen.resource_under(held[0].cap.resource);
    auto made = delegate::delegate(held, holder, gen.people[1].public_key(), request, gen.one(kTimes));
    if (!made) continue;
    const Capability& p = (*made)[0].cap;
    const Capability& c = (*made)[1].cap;
    for (const auto& a : c.abilities) {
      EXPECT_TRUE(std::any_of(p.abilities.begin(), p.abilities.end(), [&](const auto& g) { return ref_covers(g, a); }))
          << "round " << round << " ability '" << a << "'";
    }
    EXPECT_TRUE(ref_subset(c.resource, p.resource)) << "round " << round;
    EXPECT_TRUE(ref_narrower(c.caveats, p.caveats)) << "round " << round;
    EXPECT_EQ(*c.parent, (*made)[0].id());
  }
}

}  // namespace
