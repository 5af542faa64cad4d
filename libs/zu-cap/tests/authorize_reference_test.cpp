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
  // Equal texts match before wildcards are looked at, so an empty grant covers the empty ability
  // and nothing else.
  if (g == w || g == "*") return true;
  if (g.size() >= 2 && g.substr(g.size() - 2) == ":*") {
    // The stem keeps its colon: "kv:*" gives "kv:", which covers "kv:write" but neither "kv" nor
    // "kv:", since the wanted text must be longer than the stem. "kv*" and "kv:w*" do not end in
    // ":*" and so match only themselves.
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
    // The node must carry each listed tag. An empty list matches every node, because the loop
    // finds nothing missing.
    default:
      for (const auto& t : std::get<Resource::AllOf>(r.value).tags) {
        if (!has(tags, t)) return false;
      }
      return true;
  }
}

// Here c is the child and p the parent. The answer comes from the shape of the two resources
// alone, without a node or its tags.
bool ref_subset(const Resource& c, const Resource& p) {
  switch (p.value.index()) {
    case 0:
      return true;
    case 1:
      return c.value.index() == 1 && std::get<Resource::Node>(c.value).id == std::get<Resource::Node>(p.value).id;
    case 2: {
      const auto& pt = std::get<Resource::Tag>(p.value).tag;
      if (c.value.index() == 2) return std::get<Resource::Tag>(c.value).tag == pt;
      // An all-of child that includes the parent's tag demands at least as much of a node as the
      // parent does, so it counts as narrower.
      if (c.value.index() == 3) return has(std::get<Resource::AllOf>(c.value).tags, pt);
      return false;
    }
    default: {
      const auto& ps = std::get<Resource::AllOf>(p.value).tags;
      // A single tag satisfies an all-of parent only if each parent entry equals it: {"a", "a"}
      // accepts tag "a", {"a", "b"} does not, and an empty list accepts any tag.
      if (c.value.index() == 2) {
        for (const auto& x : ps) {
          if (x != std::get<Resource::Tag>(c.value).tag) return false;
        }
        return true;
      }
      // More tags mean fewer nodes, so the child's list must contain the parent's, not the other
      // way round. Order and repeats do not matter.
      if (c.value.index() == 3) {
        for (const auto& x : ps) {
          if (!has(std::get<Resource::AllOf>(c.value).tags, x)) return false;
        }
        return true;
      }
      // Any and Node children end here and are refused, even under an empty all-of parent that
      // matches every node.
      return false;
    }
  }
}

// Turns "/a//" into "/a" and "/" into the empty text, so trailing slashes play no part in prefix
// comparisons.
std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

template <class T>
bool ref_limit(const std::optional<T>& c, const std::optional<T>& p) {
  // An absent limit means unlimited. A parent without one accepts whatever the child has, while a
  // parent with one needs the child to state a limit no higher.
  return !p || (c && *c <= *p);
}

bool ref_narrower(const Caveats& c, const Caveats& p) {
  // Zero means no expiry, so under a parent that expires, a child's 0 is the widest value rather
  // than the smallest.
  if (p.not_after != 0 && (c.not_after == 0 || c.not_after > p.not_after)) return false;
  if (c.not_before < p.not_before) return false;
  if (!ref_limit(c.max_cpu, p.max_cpu) || !ref_limit(c.max_mem_mb, p.max_mem_mb) ||
      !ref_limit(c.max_credits, p.max_credits)) {
    return false;
  }
  // Once the parent lists ports, the child must have a list too. An empty child list passes, as it
  // permits no port at all.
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
    // The byte after the shared prefix must be a slash: under "/a", "/a/b" passes and "/ab" does
    // not. A parent prefix made only of slashes strips to empty and accepts any child prefix,
    // though the child must still have one.
    if (!pp.empty() && cp != pp && !(cp.size() > pp.size() && cp.compare(0, pp.size(), pp) == 0 && cp[pp.size()] == '/'))
      return false;
  }
  return true;
}

bool has_port(const std::vector<std::uint16_t>& ports, std::uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

using Revoked = std::set<std::pair<NodeId, std::uint64_t>>;

// Returns the empty text for a grant and the refusal text otherwise. The first broken rule decides
// the answer, so the order of the checks is part of what the tests compare with authorize().
std::string ref_authorize(const NodeId& node, const std::vector<NodeId>& roots, const std::vector<std::string>& tags,
                          std::uint64_t now, const NodeId& sender, const std::string& wanted, const Chain& chain,
                          const Revoked& revoked) {
  if (chain.empty()) return "no capability presented";
  const NodeId& root = chain[0].cap.issuer;
  // The node accepts itself as a root even when roots is empty.
  if (root != node && std::find(roots.begin(), roots.end(), root) == roots.end()) {
    return "capability chain does not root at an accepted authority";
  }
  // A link finishes its own checks and its comparison with the parent before the next one starts,
  // so an expired link 0 is reported ahead of a bad signature on link 1.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Capability& c = chain[i].cap;
    const std::string at = "link " + std::to_string(i) + ": ";
    if (!chain[i].verify_sig()) return at + "invalid signature";
    if (now < c.caveats.not_before) return at + "capability not yet valid";
    // Both ends of the window are inclusive: a link valid from 100 to 200 is accepted at exactly
    // 100 and at exactly 200.
    if (c.caveats.not_after != 0 && now > c.caveats.not_after) return at + "capability has expired";
    if (revoked.contains({c.issuer, c.nonce})) return at + "capability revoked";
    if (!ref_matches(c.resource, node, tags)) return at + "resource does not match this node";
    if (i == 0) {
      // This comes after the root's signature, time, revocation and resource checks, and its text
      // carries no link prefix.
      if (c.parent) return "root capability must not name a parent";
      continue;
    }
    const Capability& p = chain[i - 1].cap;
    if (c.issuer != p.audience) return at + "issuer is not the parent's audience";
    // Hashes cap_bytes directly instead of calling id(), so the reference does not lean on the
    // method that made the link.
    if (!c.parent || *c.parent != zu::sha256(cap_bytes(p))) return at + "parent hash does not match the chain";
    for (const auto& a : c.abilities) {
      // A child's ability is compared as plain text, wildcard included: "kv:*" and "kv:w*" both
      // fit under "kv:*", while "*" does not. A link with no abilities passes here and can grant
      // nothing at the end.
      if (std::none_of(p.abilities.begin(), p.abilities.end(), [&](const std::string& g) { return ref_covers(g, a); }))
        return at + "abilities exceed the parent";
    }
    if (!ref_subset(c.resource, p.resource)) return at + "resource is broader than the parent";
    if (!ref_narrower(c.caveats, p.caveats)) return at + "caveats are broader than the parent";
  }
  const Capability& leaf = chain.back().cap;
  // Only the last link's audience is compared with the sender; earlier audiences matter as the
  // issuers of the following links.
  if (leaf.audience != sender) return "leaf capability is not held by the request sender";
  for (const auto& g : leaf.abilities) {
    if (ref_covers(g, wanted)) return "";
  }
  return "capability does not grant '" + wanted + "'";
}

// --- what a link means --------------------------------------------------------
// A second model, by meaning rather than by rule: a link stands for the
// requests it lets through (an ability, a node with its tags, a second, an
// amount under each limit, a port, a path). A chain authorize() accepts must
// have every link's requests among its parent's, probed on the values the two
// links name and their neighbours.

struct Request {
  std::string ability;
  NodeId node;
  std::vector<std::string> tags;
  std::uint64_t now;
  std::uint64_t amount;  // asked of max_cpu, max_mem_mb and max_credits alike
  std::uint16_t port;
  std::string path;
};

// Both sides lose their trailing slashes first. With prefix "/a/", the paths "/a", "/a//" and
// "/a/x" pass and "/ab" does not.
bool path_under(const std::string& path, const std::optional<std::string>& prefix) {
  if (!prefix) return true;
  const std::string p = strip_slashes(*prefix);
  const std::string x = strip_slashes(path);
  return p.empty() || x == p || (x.size() > p.size() && x.compare(0, p.size(), p) == 0 && x[p.size()] == '/');
}

template <class T>
bool amount_within(std::uint64_t amount, const std::optional<T>& limit) {
  return !limit || amount <= *limit;
}

// The conditions are joined by &&, and each looks at its own part of the request, which is why
// probes can change one part at a time. The three limits share one amount, so the lowest of them
// decides.
bool lets_through(const Capability& c, const Request& r) {
  const Caveats& k = c.caveats;
  return std::any_of(c.abilities.begin(), c.abilities.end(),
                     [&](const std::string& g) { return ref_covers(g, r.ability); }) &&
         ref_matches(c.resource, r.node, r.tags) && r.now >= k.not_before &&
         (k.not_after == 0 || r.now <= k.not_after) && amount_within(r.amount, k.max_cpu) &&
         amount_within(r.amount, k.max_mem_mb) && amount_within(r.amount, k.max_credits) &&
         (!k.allowed_ports || has_port(*k.allowed_ports, r.port)) && path_under(r.path, k.path_prefix);
}

// The probes for one link pair: the values either names, each with a
// neighbour that only a wildcard or a wider bound reaches.
std::vector<Request> probes(const Capability& child, const Capability& parent, const std::vector<NodeId>& nodes) {
  // The sets remove repeats and fix the order in which values are tried. "\x01" stands for an
  // ability outside the pools, which a bare "*" covers.
  std::set<std::string> abilities = {"", "\x01"};
  std::set<std::string> tags;
  std::set<std::uint64_t> seconds = {0, UINT64_MAX};
  std::set<std::uint64_t> amounts = {0, UINT64_MAX};
  std::set<std::uint16_t> ports = {0, 65535};
  std::set<std::string> paths = {"", "/", "/\x01"};
  for (const Capability* c : {&child, &parent}) {
    for (const auto& a : c->abilities) {
      abilities.insert(a);
      abilities.insert(a + "\x01");
      // For "kv:*" this adds "kv:\x01", a name the wildcard reaches but no listed ability spells
      // out.
      if (a.size() >= 2 && a.ends_with(":*")) abilities.insert(a.substr(0, a.size() - 1) + "\x01");
    }
    if (const auto* t = std::get_if<Resource::Tag>(&c->resource.value)) tags.insert(t->tag);
    if (const auto* all = std::get_if<Resource::AllOf>(&c->resource.value))
      tags.insert(all->tags.begin(), all->tags.end());
    const Caveats& k = c->caveats;
    for (std::uint64_t t : {k.not_before, k.not_after}) {
      seconds.insert(t);
      // The guards keep the neighbours from wrapping: 0 has no second before it and UINT64_MAX
      // none after.
      if (t > 0) seconds.insert(t - 1);
      if (t < UINT64_MAX) seconds.insert(t + 1);
    }
    // The conversions bring the narrower limits to 64 bits, so that one more than UINT32_MAX can
    // be probed as an amount without wrapping to 0.
    for (std::optional<std::uint64_t> limit :
         {std::optional<std::uint64_t>(k.max_cpu), std::optional<std::uint64_t>(k.max_mem_mb), k.max_credits}) {
      if (limit) amounts.insert({*limit, *limit == UINT64_MAX ? *limit : *limit + 1});
    }
    if (k.allowed_ports) {
      // The cast wraps 65535 + 1 to port 0, which is already in the set.
      for (auto p : *k.allowed_ports) ports.insert({p, static_cast<std::uint16_t>(p + 1)});
    }
    // For prefix "/a" this tries "/a" itself, "/a\x01", which lies beside it, and "/a/\x01", which
    // lies under it.
    if (k.path_prefix) paths.insert({*k.path_prefix, *k.path_prefix + "\x01", *k.path_prefix + "/\x01"});
  }
  // Every subset of the named tags (the first eight), each with one tag no
  // link names.
  const std::vector<std::string> named(tags.begin(), tags.end());
  // Eight tags give 256 subsets for each node, so with five nodes there are at most 1,280 places;
  // without the cap, each further tag would double that.
  const std::size_t used = std::min<std::size_t>(named.size(), 8);
  std::vector<std::pair<NodeId, std::vector<std::string>>> places;
  for (const auto& n : nodes) {
    for (std::size_t bits = 0; bits < (std::size_t{1} << used); ++bits) {
      std::vector<std::string> set = {"\x01"};
      for (std::size_t i = 0; i < used; ++i) {
        // Bit i decides whether named[i] is on the node: bits = 5 picks the entries 0 and 2.
        if ((bits >> i) & 1) set.push_back(named[i]);
      }
      places.emplace_back(n, std::move(set));
    }
  }

  // A request the child lets through, one value per dimension; then each
  // dimension varies alone around it. No such request: nothing to compare.
  const Caveats& k = child.caveats;
  // Returns a copy of the first value the predicate admits, in the container's order, or nothing
  // if it admits none.
  auto first = [](const auto& values, auto&& admitted) -> std::optional<std::decay_t<decltype(*values.begin())>> {
    for (const auto& v : values) {
      if (admitted(v)) return v;
    }
    return std::nullopt;
  };
  auto ability = first(abilities, [&](const std::string& a) {
    return std::any_of(child.abilities.begin(), child.abilities.end(),
                       [&](const std::string& g) { return ref_covers(g, a); });
  });
  auto place = first(places, [&](const auto& p) { return ref_matches(child.resource, p.first, p.second); });
  auto second =
      first(seconds, [&](std::uint64_t t) { return t >= k.not_before && (k.not_after == 0 || t <= k.not_after); });
  auto amount = first(amounts, [&](std::uint64_t a) {
    return amount_within(a, k.max_cpu) && amount_within(a, k.max_mem_mb) && amount_within(a, k.max_credits);
  });
  auto port = first(ports, [&](std::uint16_t p) { return !k.allowed_ports || has_port(*k.allowed_ports, p); });
  auto path = first(paths, [&](const std::string& p) { return path_under(p, k.path_prefix); });
  // A child that can admit nothing ends here, for example one with no abilities, an empty port
  // list, or a window from 200 to 100.
  if (!ability || !place || !second || !amount || !port || !path) return {};
  const Request base{*ability, place->first, place->second, *second, *amount, *port, *path};
  std::vector<Request> out;
  // Each request differs from the admitted base in one part, so when the child lets it through and
  // the parent does not, that part is what was widened. The number of requests is the sum of the
  // set sizes, not their product.
  auto vary = [&](const auto& values, auto&& set_field) {
    for (const auto& v : values) {
      Request r = base;
      set_field(r, v);
      out.push_back(std::move(r));
    }
  };
  vary(abilities, [](Request& r, const std::string& a) { r.ability = a; });
  vary(places, [](Request& r, const auto& p) { r.node = p.first, r.tags = p.second; });
  vary(seconds, [](Request& r, std::uint64_t t) { r.now = t; });
  vary(amounts, [](Request& r, std::uint64_t a) { r.amount = a; });
  vary(ports, [](Request& r, std::uint16_t p) { r.port = p; });
  vary(paths, [](Request& r, const std::string& p) { r.path = p; });
  return out;
}

// --- hostile shapes ---------------------------------------------------------

// Near-misses of one another: prefixes, case, a combining accent against a
// precomposed letter, a full-width colon, empty texts, '*' in odd places.
const std::vector<std::string> kAbilities = {
    "*",    "kv:*",       "kv:write",     "kv:writex", "kv:",     "kv",        "KV:write", "kv:*x",
    "kv*",  "kv:w*",      ":*",           "*:*",       "",        "kv:write:", "kv::*",    "kv:write:*",
    "é:x",  "e\xcc\x81:x", "kv\xef\xbc\x9a*", "*kv:write", "kv:read", " kv:write", "kv:write\n", std::string("kv:\0w", 5),
};
// The explicit length 2 keeps the zero byte in the last tag, which would otherwise equal plain
// "t".
const std::vector<std::string> kTags = {"t", "T", "u", "", "t ", "kv-ns:a", "kv-ns:ab", "kv-ns:", std::string("t\0", 2)};
// The first three strip to the empty prefix and the next three to "/a". "/ab" shares the bytes of
// "/a" without lying under it.
const std::vector<std::string> kPrefixes = {"", "/", "//", "/a", "/a/", "/a//", "/ab", "/a/b", "/A", "a", "/a/../b"};
// Neighbours of 100 and 200 hit both sides of an inclusive bound, 0 doubles as "no expiry", and
// the values near UINT64_MAX reach the overflow edges.
const std::vector<std::uint64_t> kTimes = {0, 1, 99, 100, 101, 199, 200, 201, UINT64_MAX - 1, UINT64_MAX};

// Draws random cases from one seeded generator. Each draw advances rng, so adding, removing or
// reordering one changes what follows for the same seed. people must be filled before a key is
// drawn, and the tests initialize the members by position.
struct Gen {
  std::mt19937_64 rng;
  std::vector<zu_identity::Identity> people;

  // Gives 0 to n - 1 and needs n of at least 1, since n - 1 would wrap for 0. For the same reason
  // one() must not be given an empty vector.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class T>
  const T& one(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  std::vector<std::string> some(const std::vector<std::string>& pool, std::size_t most) {
    std::vector<std::string> out;
    // The + 1 makes the length run from 0 to most inclusive. Entries are drawn with replacement,
    // so repeats can occur.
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
    // Only Tag and AllOf parents have a one-step variant; for Any and Node this falls through to
    // an unrelated resource.
    if (chance(30)) {
      if (const auto* t = std::get_if<Resource::Tag>(&parent.value)) {
        auto tags = some(kTags, 2);
        // Keeping the parent's tag in an all-of list makes a narrower resource, whatever the other
        // tags are.
        tags.push_back(t->tag);
        return Resource::all_of(tags);
      }
      if (const auto* a = std::get_if<Resource::AllOf>(&parent.value)) {
        auto tags = a->tags;
        // Dropping a tag can widen the resource, while adding one narrows it, so this branch makes
        // both valid and invalid children.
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
    // Drawn independently of not_before, so the window may end before it starts.
    c.not_after = chance(40) ? 0 : one(kTimes);
    if (chance(30)) c.max_cpu = static_cast<std::uint32_t>(pick(3));
    if (chance(30)) c.max_mem_mb = chance(50) ? UINT32_MAX : 7u;
    if (chance(30)) c.max_credits = chance(50) ? UINT64_MAX : 5u;
    if (chance(30)) {
      std::vector<std::uint16_t> ports;
      // Gives 0 to 3 ports, each either 0 or one of 65533 to 65535. An empty list is stored as
      // present and permits no port, unlike an absent one.
      for (std::size_t n = pick(4); n > 0; --n) ports.push_back(chance(50) ? 0 : static_cast<std::uint16_t>(65535 - pick(3)));
      c.allowed_ports = ports;
    }
    if (chance(40)) c.path_prefix = one(kPrefixes);
    return c;
  }

  Caveats caveats_under(const Caveats& parent) {
    if (chance(35)) return parent;
    // Half of the rest start from the parent's caveats and half from unrelated ones; the lines
    // below then replace single fields, which can widen or narrow.
    Caveats c = chance(50) ? parent : caveats();
    if (chance(30)) c.not_after = one(kTimes);
    if (chance(30)) c.not_before = one(kTimes);
    // Text is appended without adding a separator: parent "/a" with "/ab" gives "/a/ab", which is
    // under it, and with "a" gives "/aa", which is not. Without a parent prefix the child gets
    // none either.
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
    // Adding 1 reaches values outside the pool, such as 202, and wraps UINT64_MAX to 0, which is
    // defined for unsigned integers.
    k.now = one(kTimes) + (chance(20) ? 1 : 0);
    k.wanted = one(kAbilities);

    // One to four links as a rule, and one to eight in about five rounds of a hundred.
    const std::size_t links = 1 + pick(chance(5) ? 8 : 4);
    std::size_t signer = pick(people.size());
    if (chance(30)) {  // root at this node or an accepted root
      // Testing for empty roots first also keeps one() away from an empty vector.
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
        // A link normally names the one before it. The next lines sometimes drop that id, flip a
        // bit in one of its 32 bytes, or name the grandparent, each of which must fail the parent
        // hash rule.
        link_parent = k.chain.back().id();
        if (chance(5)) link_parent.reset();
        else if (chance(5)) (*link_parent)[pick(32)] ^= 1;
        else if (chance(5) && k.chain.size() >= 2) link_parent = k.chain[k.chain.size() - 2].id();
      } else if (chance(4)) {
        // A root that names a parent at all must be refused.
        link_parent = LinkId{};
      }
      // Links and the revocation below draw from the same four nonces, so a random revocation
      // often hits a link.
      const std::uint64_t nonce = pick(4);
      if (chance(8) && !k.chain.empty()) {  // a repeated link
        // The copy still names the original's parent, not the original, so the parent hash rule
        // refuses it even where issuer and audience are the same key.
        k.chain.push_back(k.chain.back());
      } else {
        k.chain.push_back(SignedCapability::issue(people[signer], people[audience].public_key(), abilities, r, c, nonce,
                                                  link_parent));
      }
      // Flipping a signature bit leaves the link's id unchanged, so the next link's parent hash
      // still fits and only this signature fails.
      if (chance(3)) k.chain.back().sig[pick(64)] ^= 0x40;
      // This happens before the next link reads id(), so the next link names the altered
      // capability correctly and the signature is again what fails.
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
  // The fixed seed makes rounds repeatable within one standard library, so the round number in a
  // failure message leads back to its chain.
  Gen gen{std::mt19937_64(0x5eed0cab), {}};
  for (std::uint8_t i = 1; i <= 5; ++i) gen.people.push_back(identity(i));
  std::size_t granted = 0;
  std::map<std::string, std::size_t> outcomes;
  for (int round = 0; round < 20000; ++round) {
    auto k = gen.make();
    const std::string want =
        ref_authorize(k.node, k.roots, k.tags, k.now, k.sender, k.wanted, k.chain, k.revoked);
    // The callback looks up issuer and nonce together, as the reference does; the same nonce from
    // another issuer is not revoked.
    auto got = authorize(k.node, k.roots, k.tags, k.now, k.sender, k.wanted, k.chain,
                         [&](const NodeId& issuer, std::uint64_t nonce) { return k.revoked.contains({issuer, nonce}); });
    const std::string got_text = got ? "" : got.error();
    // Compares the full text, so authorize() must also apply its rules in the reference's order.
    // The first mismatch ends the test.
    ASSERT_EQ(got_text, want) << "round " << round << ", " << k.chain.size() << " links, wanted '" << k.wanted << "'";
    if (want.empty()) ++granted;
    // Cuts a text two characters after its first colon, so "link 3: invalid signature" is counted
    // as "link 3: i", by link number and first letter of the reason. Texts without a colon are
    // counted whole, and a grant under the empty key.
    ++outcomes[want.substr(0, want.find(':') == std::string::npos ? want.size() : want.find(':') + 3)];
  }
  // The shapes reach the grant and most refusals, not only the first rule.
  EXPECT_GT(granted, 50u);
  // The count is of distinct keys, so the same reason at two link positions counts twice.
  EXPECT_GT(outcomes.size(), 10u);
}

// Chains built to pass, each link narrowed from its parent, now and then with
// one hostile step (a widened ability, resource, window or limit, a window
// that ends before it starts, a link taken from a chain made in parallel, a
// link given twice, a root trusted by another node only). Whatever
// authorize() accepts must mean no more at any link than its parent, and
// every chain without a hostile step must be accepted.
TEST(CapAuthorizeReference, AcceptedChainsNarrowByMeaning) {
  Gen gen{std::mt19937_64(0x3ea1), {}};
  for (std::uint8_t i = 1; i <= 5; ++i) gen.people.push_back(identity(i));
  std::vector<NodeId> nodes;
  for (const auto& p : gen.people) nodes.push_back(p.public_key());
  const std::vector<std::uint64_t> seconds = {0, 1, 99, 100, 150, 200, 201, UINT64_MAX - 1, UINT64_MAX};

  // One link narrowed from `parent` by the rules, or (hostile) widened.
  auto narrowed = [&](const Capability& parent, bool hostile) {
    // Fills only abilities, resource and caveats; issuer, audience, nonce and parent come from
    // issue() later. A hostile step is laid over an already narrowed copy.
    Capability c;
    for (const auto& a : parent.abilities) {
      if (gen.chance(70)) c.abilities.push_back(a);
    }
    c.resource = parent.resource;
    if (gen.chance(30)) {
      if (const auto* t = std::get_if<Resource::Tag>(&parent.resource.value))
        c.resource = Resource::all_of({t->tag, gen.one(kTags)});
      if (const auto* all = std::get_if<Resource::AllOf>(&parent.resource.value)) {
        auto tags = all->tags;
        tags.push_back(gen.one(kTags));
        c.resource = Resource::all_of(tags);
      }
    }
    Caveats& k = c.caveats;
    k = parent.caveats;
    // Taking the maximum can only move the start later, which the rules allow.
    if (gen.chance(30)) k.not_before = std::max(k.not_before, gen.one(seconds));
    if (gen.chance(30)) {
      // The floor of 1 matters because an expiry of 0 would mean none and so widen the link.
      const std::uint64_t until = std::max<std::uint64_t>(gen.one(seconds), 1);
      if (k.not_after == 0 || until < k.not_after) k.not_after = until;
    }
    // Halving 1 gives a limit of 0, which is still a limit and not an absent one.
    if (gen.chance(20) && k.max_cpu) k.max_cpu = *k.max_cpu / 2;
    if (gen.chance(20) && !k.max_credits) k.max_credits = gen.pick(3);
    if (gen.chance(20) && k.allowed_ports && !k.allowed_ports->empty()) k.allowed_ports->pop_back();
    // Appending "/x" stays under the parent's prefix even if that ends in a slash, because
    // trailing slashes are stripped before comparing. A parent without a prefix accepts "/a".
    if (gen.chance(20)) k.path_prefix = k.path_prefix ? *k.path_prefix + "/x" : "/a";
    if (!hostile) return c;
    // One step wider than the parent, mostly just past its bound.
    switch (gen.pick(10)) {
      case 0:  // an ability the parent does not cover
      case 9:
        if (gen.chance(40) || parent.abilities.empty()) {
          c.abilities.push_back(gen.one(kAbilities));
        } else {  // a neighbour of a parent's ability: longer, or one byte shorter
          const std::string& a = gen.one(parent.abilities);
          // Cutting "kv:*" gives "kv:", which that wildcard does not cover. Under a parent that
          // also holds "*" the new ability is still covered, so a hostile step need not widen
          // anything.
          c.abilities.push_back(gen.chance(50) || a.empty() ? a + gen.one(kAbilities) : a.substr(0, a.size() - 1));
        }
        break;
      case 1:
        if (const auto* all = std::get_if<Resource::AllOf>(&parent.resource.value);
            all && !all->tags.empty() && gen.chance(50)) {
          auto tags = all->tags;
          // With one demand fewer, the child may match nodes that the parent does not.
          tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(gen.pick(tags.size())));
          c.resource = Resource::all_of(tags);
        } else {
          c.resource = gen.resource();
        }
        break;
      case 2:  // outliving the parent
        // A parent ending at 200 gets a child ending at 201 or not at all. UINT64_MAX is handled
        // apart because adding 1 would wrap. Under a parent with no expiry the result is 0 or 1,
        // and neither is wider.
        k.not_after = gen.chance(30) || parent.caveats.not_after == UINT64_MAX ? 0 : parent.caveats.not_after + 1;
        break;
      case 3:  // starting before the parent
        // A start of 100 becomes 99; a start of 0 cannot be moved earlier and stays, so the step
        // then widens nothing.
        k.not_before = parent.caveats.not_before == 0 ? 0 : parent.caveats.not_before - 1;
        break;
      case 4:  // a window that ends before it starts
        // No second lies in this window, so a chain with such a link must be refused at every
        // probed time.
        k.not_before = 200, k.not_after = 100;
        break;
      case 5:
        k = gen.caveats();
        break;
      case 6:
        // UINT32_MAX takes the reset branch because adding 1 would wrap to 0, the tightest limit
        // instead of a wider one.
        if (gen.chance(30) || !parent.caveats.max_cpu || *parent.caveats.max_cpu == UINT32_MAX)
          k.max_cpu.reset();
        else
          k.max_cpu = *parent.caveats.max_cpu + 1;
        break;
      case 7:
        if (gen.chance(30) || !k.allowed_ports)
          k.allowed_ports.reset();
        else
          k.allowed_ports->push_back(static_cast<std::uint16_t>(65535 - gen.pick(3)));
        break;
      default:
        // Appending "b" to "/a" gives "/ab", outside the parent, while "/a/" becomes "/a/b", which
        // is inside it.
        if (gen.chance(30) || !parent.caveats.path_prefix)
          k.path_prefix = gen.chance(50) ? std::nullopt : std::optional(gen.one(kPrefixes));
        else
          k.path_prefix = *parent.caveats.path_prefix + (gen.chance(50) ? "b" : "/..");
        break;
    }
    return c;
  };

  auto index_of = [&](const NodeId& id) {
    // An id that is not found would give nodes.size(); the callers pass only ids taken from nodes.
    // Nodes and people share their order, so the result also selects the signer.
    return static_cast<std::size_t>(std::find(nodes.begin(), nodes.end(), id) - nodes.begin());
  };
  std::size_t granted = 0, hostile_granted = 0, hostile_refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::size_t links = 1 + gen.pick(gen.chance(10) ? 7 : 3);
    const bool hostile = gen.chance(50);
    // Ranges from 0 to links inclusive: with three links, 0 to 2 choose a link and 3 leaves the
    // links alone and changes roots instead.
    const std::size_t bad = gen.pick(links + 1);  // the hostile step; `links`: the root's trust
    const NodeId node = gen.one(nodes);
    std::vector<NodeId> roots;
    if (gen.chance(50)) roots.push_back(gen.one(nodes));

    // The chain and a twin made beside it by the same people.
    Chain chain, twin;
    std::size_t holder = gen.pick(nodes.size());
    // Usually starts the chain at this node or at its accepted root, so that a good share of the
    // chains begin with a trusted issuer.
    if (gen.chance(70)) holder = index_of(roots.empty() || gen.chance(50) ? node : roots[0]);
    Capability root;
    root.abilities = gen.some(kAbilities, 3);
    if (gen.chance(40)) root.abilities.push_back(gen.one(std::vector<std::string>{"kv:*", ":*", "kv:write:*"}));
    root.resource = gen.chance(60) ? Resource::any() : gen.resource();
    root.caveats = gen.chance(50) ? Caveats{} : gen.caveats();
    bool took_hostile = false;
    for (std::size_t i = 0; i < links; ++i) {
      const bool this_bad = hostile && i == bad;
      // The twin below is narrowed honestly in each round, so only the main chain can take a
      // hostile step.
      const Capability c = i == 0 ? root : narrowed(chain.back().cap, this_bad && gen.chance(80));
      const Capability t = i == 0 ? root : narrowed(twin.back().cap, false);
      const std::size_t to = gen.pick(nodes.size());
      const auto& signer = gen.people[holder];
      chain.push_back(SignedCapability::issue(signer, nodes[to], c.abilities, c.resource, c.caveats, i,
                                              i == 0 ? std::nullopt : std::optional(chain.back().id())));
      // Nonces from 100 up keep the twin's ids apart from the chain's, whose nonces start at 0,
      // even when the other fields are equal as in the two roots.
      twin.push_back(SignedCapability::issue(signer, nodes[to], t.abilities, t.resource, t.caveats, i + 100,
                                             i == 0 ? std::nullopt : std::optional(twin.back().id())));
      if (this_bad) {
        took_hostile = true;
        // The swapped link is correctly signed but names the twin's previous link, so the parent
        // hash does not fit. Position 0 is left out because the twin's root would be a valid root
        // here too.
        if (i > 0 && gen.chance(20))
          chain.back() = twin.back();  // a link of the other chain
        else if (gen.chance(10))
          chain.push_back(chain.back());  // the same link twice
      }
      // The audience of this link signs the next one, which keeps issuer and audience in line.
      holder = to;
    }
    const NodeId& first = chain.front().cap.issuer;
    // A root issued by the node itself is accepted whatever roots holds, so the step is skipped
    // then and the chain still counts as honest.
    if (hostile && bad == links && first != node) {  // trusted elsewhere, not here
      took_hostile = true;
      roots = {first == nodes[0] ? nodes[1] : nodes[0]};
    }
    const bool trusted = first == node || std::find(roots.begin(), roots.end(), first) != roots.end();

    // The node gets each tag that the chain names, so Tag and AllOf resources match it and only a
    // Node resource can fail to.
    std::vector<std::string> tags;
    for (const auto& link : chain) {
      if (const auto* t = std::get_if<Resource::Tag>(&link.cap.resource.value)) tags.push_back(t->tag);
      if (const auto* all = std::get_if<Resource::AllOf>(&link.cap.resource.value)) {
        tags.insert(tags.end(), all->tags.begin(), all->tags.end());
      }
    }
    const NodeId sender = chain.back().cap.audience;
    const Capability& leaf = chain.back().cap;
    auto leaf_covers = [&](const std::string& wanted) {
      return std::any_of(leaf.abilities.begin(), leaf.abilities.end(),
                         [&](const std::string& g) { return ref_covers(g, wanted); });
    };
    bool links_checked = false;
    // Nine times with two abilities each make 18 calls for a chain, or 54,000 over the test.
    for (std::uint64_t now : seconds) {
      const bool in_force = std::all_of(chain.begin(), chain.end(), [&](const SignedCapability& l) {
        return l.cap.caveats.valid_at(now).has_value() && ref_matches(l.cap.resource, node, tags);
      });
      for (int w = 0; w < 2; ++w) {
        // The first pass asks for the leaf's own first ability, which covers itself; the second
        // asks for a random one that may lie outside the leaf.
        const std::string wanted = w == 0 && !leaf.abilities.empty() ? leaf.abilities.front() : gen.one(kAbilities);
        auto got = authorize(node, roots, tags, now, sender, wanted, chain, {});
        if (!got) {
          if (took_hostile) ++hostile_refused;
          // Without a hostile step only the request can fail: a node, a
          // second or an ability outside the chain, or a root not trusted.
          ASSERT_TRUE(took_hostile || !trusted || !in_force || !leaf_covers(wanted))
              << "round " << round << " now " << now << ": " << got.error();
          continue;
        }
        ++granted;
        if (took_hostile) ++hostile_granted;
        // This holds for hostile chains too: a grant requires a trusted root, each link in force
        // and a covered ability.
        ASSERT_TRUE(trusted && in_force && leaf_covers(wanted)) << "round " << round << " now " << now;
        // What follows depends on neither the time nor the wanted ability, so one pass at the
        // chain's first grant is enough.
        if (links_checked) continue;
        links_checked = true;
        for (std::size_t i = 0; i < chain.size(); ++i) {
          const Capability& c = chain[i].cap;
          ASSERT_TRUE(chain[i].verify_sig()) << "round " << round << " link " << i;
          if (i == 0) {
            ASSERT_FALSE(c.parent) << "round " << round;
            continue;
          }
          const Capability& p = chain[i - 1].cap;
          ASSERT_EQ(c.issuer, p.audience) << "round " << round << " link " << i;
          // Comparing optionals makes a missing parent fail as well as a wrong one.
          ASSERT_EQ(c.parent, std::optional(chain[i - 1].id())) << "round " << round << " link " << i;
          for (const Request& r : probes(c, p, nodes)) {
            // Reads as an implication: if the child lets the request through, the parent must too.
            // Requests the child refuses prove nothing and pass.
            ASSERT_TRUE(!lets_through(c, r) || lets_through(p, r))
                << "round " << round << " link " << i << " lets through '" << r.ability << "' at " << r.now
                << ", amount " << r.amount << ", port " << r.port << ", path '" << r.path << "'";
          }
        }
      }
    }
  }
  // Honest chains are granted often, hostile ones both ways.
  EXPECT_GT(granted, 5000u);
  // Some hostile steps widen nothing, such as an added ability the parent already covers. Their
  // grants matter because those chains went through the probes as well.
  EXPECT_GT(hostile_granted, 200u);
  EXPECT_GT(hostile_refused, 5000u);
}

// A link made by delegate() always passes the linkage rules against its
// parent, whatever the parent holds and is asked for.
TEST(CapAuthorizeReference, DelegatedLinksNeverWidenTheirParent) {
  Gen gen{std::mt19937_64(0xde1e6a7e), {}};
  for (std::uint8_t i = 1; i <= 3; ++i) gen.people.push_back(identity(i));
  for (int round = 0; round < 1500; ++round) {
    const auto& holder = gen.people[0];
    // The link is issued to the holder, so delegate() gets past its audience check and a refusal
    // comes from the abilities or the resource.
    Chain held{SignedCapability::issue(gen.one(gen.people), holder.public_key(), gen.some(kAbilities, 4),
                                       gen.resource(), gen.caveats(), 0, std::nullopt)};
    delegate::Request request{gen.some(kAbilities, 4), std::nullopt, gen.one(kTimes), 9};
    if (gen.chance(50)) request.resource = gen.resource_under(held[0].cap.resource);
    // The time may be UINT64_MAX, where a lifetime above 0 would overflow and delegate() has to
    // clamp the expiry.
    auto made = delegate::delegate(held, holder, gen.people[1].public_key(), request, gen.one(kTimes));
    // A refusal is a valid answer, since a request may have no covered ability or a broader
    // resource; only links that were made are compared.
    if (!made) continue;
    const Capability& p = (*made)[0].cap;
    // held has one link, so the result has two: the copied parent at 0 and the new link at 1.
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
