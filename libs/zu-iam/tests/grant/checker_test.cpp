/*
 * Checks how capability tokens are decoded, normalized, verified and summarized, and which root
 * keys a checker trusts and until when. Most tests issue signed links from fixed-seed identities,
 * encode them with encode_chain and hand the text to decode_token, normalize_token or verify; the
 * load test calls check_chain on an already decoded chain. Failures are mostly compared through
 * their display text, so changing the wording of an error breaks these tests.
 */
#include "zu_iam/grant/checker.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "zu_identity/identity.hpp"
#include "zu_testing/cpu_clock.hpp"

namespace {

using namespace zu_iam::grant;
using zu_cap::Caveats;
using zu_cap::Resource;
using zu_cap::SignedCapability;

// The seed is the byte n repeated 32 times, so equal numbers give equal keys on every call and
// tests pick different numbers for different parties.
zu_identity::Identity identity(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// Each link is issued by id to id itself and names the previous link's id as its parent, so the
// chain is continuous at any length. The first link has no parent, and zero links give an empty
// chain. Ability, resource and caveats are the same in each link, so none widens the one before.
zu_cap::Chain chain_of(std::size_t links, const zu_identity::Identity& id, Resource r = Resource::any()) {
  zu_cap::Chain chain;
  for (std::size_t i = 0; i < links; ++i) {
    std::optional<zu_cap::LinkId> parent;
    if (!chain.empty()) parent = chain.back().id();
    chain.push_back(SignedCapability::issue(id, id.public_key(), {"exec"}, r, Caveats{}, i, parent));
  }
  return chain;
}

std::string display(const GrantError& e) { return e.display(); }

TEST(IamGrantError, Displays) {
  EXPECT_EQ(GrantError::bad_action("empty action string").display(), "bad action: empty action string");
  EXPECT_EQ(GrantError::deny_not_expressible().display(),
            "Effect::Deny is not expressible as a capability; model deny by not granting the action");
  EXPECT_EQ(GrantError::node("x").display(), "node error: x");
}

TEST(IamDecodeToken, SizeLimitIsOnTheRawText) {
  auto checker = GrantChecker::standard();
  std::string at_limit(kMaxTokenBytes, 'z');  // not hex: only decoding can refuse it
  EXPECT_EQ(display(decode_token(checker, at_limit).error()),
            "malformed capability chain: capability token is not valid hex");
  // One more byte swaps the hex error for the size error, which shows that the length is checked
  // before any decoding.
  std::string over(kMaxTokenBytes + 1, 'z');
  EXPECT_EQ(display(decode_token(checker, over).error()),
            "malformed capability chain: token is 262145 bytes, exceeding the 262144-byte limit");
  // Blanks count toward the limit although the decoder trims them.
  auto token = zu_cap::encode_chain(chain_of(1, identity(1)));
  // The padding brings the total to exactly kMaxTokenBytes + 1. The token itself is valid, as the
  // newline case below shows, so only the blanks can cause the refusal.
  std::string padded = token + std::string(kMaxTokenBytes - token.size() + 1, ' ');
  EXPECT_EQ(decode_token(checker, padded).error().kind(), GrantError::Kind::MalformedChain);
  EXPECT_TRUE(decode_token(checker, token + "\n"));
}

TEST(IamDecodeToken, ChainShape) {
  auto checker = GrantChecker::standard();
  auto id = identity(2);
  // Sixteen zero digits decode to eight bytes that read as a chain with no links. That is a
  // different failure from the lone byte at the end of this test, which stops too early to be read
  // at all.
  EXPECT_EQ(display(decode_token(checker, "0000000000000000").error()), "malformed capability chain: empty chain");
  // The depth limit is inclusive: 64 links pass and 65 are refused. The second error names the
  // depth, so a 65-link token still fits under the size limit.
  EXPECT_TRUE(decode_token(checker, zu_cap::encode_chain(chain_of(64, id))));
  EXPECT_EQ(display(decode_token(checker, zu_cap::encode_chain(chain_of(65, id))).error()),
            "malformed capability chain: chain depth 65 exceeds the 64-link limit");
  // The prefix stands twice because the wrapped decoder message already begins with the same words
  // that GrantError puts in front.
  EXPECT_EQ(display(decode_token(checker, "00").error()),
            "malformed capability chain: malformed capability chain: unexpected end of data");
}

TEST(IamNormalizeToken, GivesTheCanonicalText) {
  auto chain = chain_of(2, identity(3));
  auto token = zu_cap::encode_chain(chain);
  std::string upper = token;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values. Only the digits a to f change, so the text still names the same bytes.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = normalize_token(GrantChecker::standard(), upper + "\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, chain);
  // The second part of the result is the lower-case text without the newline, equal to what
  // encode_chain wrote, so two spellings of one chain end up as one string.
  EXPECT_EQ(r->second, token);
}

TEST(IamVerify, DelegatesToTheChainCheck) {
  // The node issues the link itself, so the chain starts at the node's own key and the standard
  // checker needs no added root.
  auto node = identity(4), holder = identity(5);
  auto checker = GrantChecker::standard();
  auto own = SignedCapability::issue(node, holder.public_key(), {"kv:write"}, Resource::any(), Caveats{}, 1,
                                     std::nullopt);
  auto token = zu_cap::encode_chain(zu_cap::Chain{own});
  EXPECT_TRUE(verify(checker, node.public_key(), {}, 100, holder.public_key(), "kv:write", token, nullptr));
  // The token is unchanged; only the sender differs. The leaf was issued to holder, so presenting
  // it under the node's key fails even though that key signed it.
  auto denied = verify(checker, node.public_key(), {}, 100, node.public_key(), "kv:write", token, nullptr);
  EXPECT_EQ(display(denied.error()), "denied: leaf capability is not held by the request sender");
  // The empty tag list the KV services pass refuses a Tag resource.
  auto tagged = SignedCapability::issue(node, holder.public_key(), {"kv:write"}, Resource::tag("t"), Caveats{}, 1,
                                        std::nullopt);
  auto r = verify(checker, node.public_key(), {}, 100, holder.public_key(), "kv:write",
                  zu_cap::encode_chain(zu_cap::Chain{tagged}), nullptr);
  EXPECT_EQ(display(r.error()), "denied: link 0: resource does not match this node");
}

TEST(IamSummary, ScopeViewOfAChain) {
  auto id = identity(6);
  auto chain = chain_of(1, id, Resource::all_of({"a", "b"}));
  auto view = summarize_chain(chain);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->depth, 1u);
  EXPECT_EQ(view->root_issuer, id.node_id_hex());
  EXPECT_EQ(view->resource, "all-of:a,b");
  ASSERT_EQ(view->links.size(), 1u);
  EXPECT_EQ(view->links[0].abilities, std::vector<std::string>{"exec"});
  EXPECT_EQ(resource_text(Resource::tag("gpu")), "tag:gpu");
  EXPECT_EQ(resource_text(Resource::any()), "*");
  // A chain without links yields an error, not a view with depth 0.
  EXPECT_EQ(display(summarize_chain({}).error()), "malformed capability chain: empty chain");
}

TEST(IamParsePrincipal, Table) {
  std::string lower(64, 'a');
  std::string upper(64, 'A');
  auto a = parse_principal(" " + upper + "\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(hex32(*a), lower);
  // Sixty-three digits cannot form whole bytes, so this fails as hex. Sixty-two digits are valid
  // hex for 31 bytes and fail on the length instead. Both messages quote the input.
  EXPECT_EQ(parse_principal(std::string(63, 'a')).error(), "principal '" + std::string(63, 'a') + "' is not valid hex");
  EXPECT_EQ(parse_principal(std::string(62, 'a')).error(),
            "principal '" + std::string(62, 'a') + "' is not a 32-byte node id");
}

// A key given as a root more than once is trusted as long as any of those
// says: with no end, or up to its latest end.
TEST(IamChecker, ARootGivenTwiceIsTrustedAsLongAsEitherSays) {
  // The node's key differs from the root's, so the chain can only be accepted through the roots
  // given to the checker.
  auto root = identity(7), holder = identity(8), node = identity(9);
  const std::array<zu_cap::NodeId, 1> key{root.public_key()};
  auto link = SignedCapability::issue(root, holder.public_key(), {"kv:write"}, Resource::any(), Caveats{}, 1,
                                      std::nullopt);
  const auto token = zu_cap::encode_chain(zu_cap::Chain{link});
  struct Case {
    const char* name;
    GrantChecker checker;
    std::uint64_t last_trusted;  // 0: no end
  };
  // The order of calls must not matter: an end of 100 given after 200 does not shorten the trust,
  // and an end given after with_roots does not add a limit.
  const Case cases[] = {
      {"one end", GrantChecker::standard().with_root_until(key[0], 100), 100},
      {"no end, then an end", GrantChecker::standard().with_roots(key).with_root_until(key[0], 100), 0},
      {"an end, then no end", GrantChecker::standard().with_root_until(key[0], 100).with_roots(key), 0},
      {"two ends", GrantChecker::standard().with_root_until(key[0], 200).with_root_until(key[0], 100), 200},
  };
  for (const Case& c : cases) {
    auto at = [&](std::uint64_t now) {
      return verify(c.checker, node.public_key(), {}, now, holder.public_key(), "kv:write", token, nullptr);
    };
    EXPECT_TRUE(at(100)) << c.name;
    if (c.last_trusted == 0) {
      EXPECT_TRUE(at(1'000'000)) << c.name;
    } else {
      // The end is inclusive. With ends 200 and 100 the link is accepted at 200 and refused at
      // 201.
      EXPECT_TRUE(at(c.last_trusted)) << c.name;
      auto late = at(c.last_trusted + 1);
      ASSERT_FALSE(late) << c.name;
      EXPECT_EQ(display(late.error()), "denied: capability chain does not root at an accepted authority") << c.name;
    }
  }
}

// A KV host checks each request of another device against its roots, which
// may be thousands, each with an end: a check must not look through every
// end for each root. The bound only stops a hang (such checks took minutes).
TEST(IamChecker, ThousandsOfRootsWithAnEnd) {
  auto root = identity(7), holder = identity(8), node = identity(9);
  const zu_cap::Chain chain{SignedCapability::issue(root, holder.public_key(), {"kv:write"}, Resource::any(),
                                                    Caveats{}, 1, std::nullopt)};
  auto check_at = [&](const GrantChecker& checker, std::uint64_t now) {
    return check_chain(checker, node.public_key(), {}, now, holder.public_key(), "kv:write", chain, nullptr);
  };
  const auto started = zu_testing::ThreadCpuClock::now();
  GrantChecker checker = GrantChecker::standard();
  for (std::uint32_t i = 0; i < 4'000; ++i) {
    zu_cap::NodeId other{};
    // Writes i into the first four bytes, lowest byte first, so the 4,000 keys are distinct. They
    // also arrive out of sorted order: 256 becomes 0, 1 and sorts before 1, which becomes 1, 0.
    for (std::size_t b = 0; b < 4; ++b) other[b] = static_cast<std::uint8_t>(i >> (8 * b));
    // At time 500, when the checks run, the even entries have passed their end of 100 and the odd
    // ones are still valid, so the lookup works among both kinds.
    checker = std::move(checker).with_root_until(other, i % 2 == 0 ? 100 : 2'000);
  }
  checker = std::move(checker).with_root_until(root.public_key(), 1'000);
  for (int i = 0; i < 1'000; ++i) ASSERT_TRUE(check_at(checker, 500)) << i;
  // The measured span covers adding the roots as well as the 1,000 checks, so slow insertion would
  // count too.
  EXPECT_LT(zu_testing::ThreadCpuClock::now() - started, std::chrono::seconds(10));

  // The 4,000 filler keys plus the real root. Adding roots drops none of them, whatever their end.
  EXPECT_EQ(checker.roots.size(), 4'001u);
  EXPECT_TRUE(std::is_sorted(checker.roots.begin(), checker.roots.end()));
  EXPECT_TRUE(check_at(checker, 1'000));
  auto late = check_at(checker, 1'001);
  ASSERT_FALSE(late);
  EXPECT_EQ(display(late.error()), "denied: capability chain does not root at an accepted authority");
}

TEST(IamChecker, RootsAreSortedAndUnique) {
  zu_cap::NodeId k1{}, k2{};
  k1[0] = 2;
  k2[0] = 1;
  // k1 is repeated within one call and again in the next, so duplicates must go in both cases. k2
  // is given later but sorts first, since its first byte is 1 against 2.
  std::vector<zu_cap::NodeId> first{k1, k1};
  std::vector<zu_cap::NodeId> second{k2, k1};
  auto c = GrantChecker::standard().with_roots(first).with_roots(second);
  EXPECT_EQ(c.roots, (std::vector<zu_cap::NodeId>{k2, k1}));
  // Adding an action to the standard universe or removing one means changing this count.
  EXPECT_EQ(c.universe.size(), 16u);
  EXPECT_TRUE(std::is_sorted(c.universe.begin(), c.universe.end()));
}

}  // namespace
