/*
 * Takes policies from text to signed grants and pins the results. Action lists are expanded
 * against a universe of names, resource and condition forms are parsed and converted, and compile
 * then groups Allow statements by scope key and signs one root link per scope. The helpers turn a
 * result or its error into one string, so a table row can hold either outcome. Exact error texts
 * are compared, which means that rewording a message or changing the order of two checks shows up
 * here. Keys come from fixed seeds and no state is shared between tests.
 */
#include "zu_iam/policy/language.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "zu_iam/grant/action_universe.hpp"
#include "zu_iam/grant/actions.hpp"
#include "zu_testing/cpu_clock.hpp"

namespace zu_iam::policy {
namespace {

using grant::GrantError;
using Strings = std::vector<std::string>;

// Fills the whole 32-byte seed with one number, so the same n gives the same key on every run and
// a test can name issuer and audience by small numbers.
zu_identity::Identity lang_identity(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// Sorted because expand_actions returns its names in sorted order; without the sort, comparing the
// expansion of "*" with this list would depend on how the universe happens to be ordered.
Strings every_action() {
  Strings u = grant::action_universe();
  std::sort(u.begin(), u.end());
  return u;
}

// Joins the expanded names with commas, or puts "error: " before the error text. A successful
// expansion to nothing gives the empty string, which is how the table tells an empty action list
// from a refused one.
std::string expanded(const Strings& actions, const Strings& u = every_action()) {
  auto r = grant::expand_actions(u, actions);
  if (!r) return "error: " + r.error().display();
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : ",") + a;
  return out;
}

// Entries are trimmed, merged and sorted. Only a trailing star makes a wildcard, so "a*b" stays a
// plain name, and the star may stand for nothing, so "exec*" finds "exec". Plain names need not be
// in the universe: "kv:get" passes although "kv:*" matches nothing. A blank entry is an error,
// while a list with no entries is not.
TEST(IamExpandActions, Table) {
  struct Case {
    Strings actions;
    std::string result;
  } cases[] = {
      {{"storage:*"}, "storage:delete,storage:list,storage:read,storage:write"},
      {{"exec", "  exec ", "exec"}, "exec"},
      {{"kv:get"}, "kv:get"},
      {{"a*b"}, "a*b"},
      {{"exec*"}, "exec"},
      {{}, ""},
      {{"sync", "db:read"}, "db:read,sync"},
      {{"kv:*"}, "error: bad action: wildcard 'kv:*' matched no action in the universe"},
      {{"**"}, "error: bad action: wildcard '**' matched no action in the universe"},
      {{""}, "error: bad action: empty action string"},
      {{" \t "}, "error: bad action: empty action string"},
      {{"exec", "", "kv:*"}, "error: bad action: empty action string"},
  };
  for (const auto& c : cases) EXPECT_EQ(expanded(c.actions), c.result) << c.actions.size();

  // The "exec" after the star adds nothing, since the star has already taken it: the result is
  // still the 16 names of the universe.
  auto all = grant::expand_actions(every_action(), Strings{"*", "exec"});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, every_action());
  EXPECT_EQ(all->size(), 16u);
  // With an empty universe a lone star has its own message, different from that of a prefix
  // wildcard without a match. A plain name still passes, as it is not looked up.
  EXPECT_EQ(expanded({"*"}, {}), "error: bad action: '*' used but the action universe is empty");
  EXPECT_EQ(expanded({"exec"}, {}), "exec");
}

// A wildcard stands for names of the universe, which a list takes once
// however often it repeats: a list of many "*" costs no more than as many
// plain actions, not the universe's size times as much.
TEST(IamExpandActions, RepeatedWildcardsCostNoMoreThanPlainActions) {
  // Times the expansion of 200,000 copies of one action in thread CPU time, so waiting for other
  // processes does not count against it.
  const auto seconds_for = [](const std::string& action) {
    const Strings actions(200'000, action);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto started = zu_testing::ThreadCpuClock::now();
      auto r = grant::expand_actions(every_action(), actions);
      const std::chrono::duration<double> took = zu_testing::ThreadCpuClock::now() - started;
      EXPECT_TRUE(r);
      // The fastest of three rounds is kept, because noise can only make a round slower.
      best = std::min(best, took.count());
    }
    return best;
  };
  const double plain = seconds_for("exec");
  const double every = seconds_for("*");
  const double some = seconds_for("s*");
  // The factor of 4 leaves room for noise yet stays well under the universe's size: adding all 16
  // names again for each star would mean about 16 times as many insertions as the plain list.
  EXPECT_LT(every, 4 * plain) << plain << " s, then " << every << " s";
  EXPECT_LT(some, 4 * plain) << plain << " s, then " << some << " s";
  // Speed must not change the answer: repeats and overlapping patterns give the same set as a
  // single star.
  EXPECT_EQ(expanded({"*", "s*", "*", "exec", "s*"}), expanded({"*"}));
  EXPECT_EQ(expanded({"s*", "kv:get", "s*"}), "kv:get,storage:delete,storage:list,storage:read,storage:write,sync");
}

std::string resource_of(std::string_view text) {
  auto r = parse_resource(text);
  if (!r) return "error: " + r.error().display();
  return r->to_json();
}

// Matching of "any" ignores case and outer spaces, but the "tag:" prefix is case-sensitive. all-of
// drops blank entries and keeps duplicates. A node id comes out in lower case. Two messages split
// the failures: text that decodes as hex to the wrong length, such as 62 digits for 31 bytes or
// the empty text for 0, is "not a 32-byte node id", while "abc", with an odd number of digits, is
// "not a known form".
TEST(IamParseResource, Table) {
  const std::string hex_upper(64, 'A');
  const std::string hex_lower(64, 'a');
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {"ANY", R"("any")"},
      {"  any  ", R"("any")"},
      {"*", R"("any")"},
      {"aNy", R"("any")"},
      {"tag:gpu", R"({"tag":"gpu"})"},
      {"tag:  gpu ", R"({"tag":"gpu"})"},
      {"tag:", R"({"tag":""})"},
      {"all-of: a, ,b,", R"({"all_of":["a","b"]})"},
      {"all-of:a,a", R"({"all_of":["a","a"]})"},
      {hex_upper, R"({"node":")" + hex_lower + R"("})"},
      {"all-of:", "error: bad resource: all-of: with no tags"},
      {"all-of: , ,", "error: bad resource: all-of: with no tags"},
      {std::string(62, 'a'), "error: bad resource: resource '" + std::string(62, 'a') + "' is not a 32-byte node id"},
      {"", "error: bad resource: resource '' is not a 32-byte node id"},
      {"node:abc", "error: bad resource: resource 'node:abc' is not a known form"},
      {"abc", "error: bad resource: resource 'abc' is not a known form"},
      {"TAG:x", "error: bad resource: resource 'TAG:x' is not a known form"},
      {"zz", "error: bad resource: resource 'zz' is not a known form"},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_of(c.text), c.result) << c.text;
}

// Conversion is stricter than parsing: parse_resource accepts "tag:" with nothing after it, and
// to_resource is what refuses the empty tag. A node id is trimmed before decoding, but a tag keeps
// its spaces, since " t " has to equal the tag exactly as written.
TEST(IamToResource, ConvertsAndRefuses) {
  const std::string id(64, 'b');
  auto node = ResourceMatch{ResourceMatch::Node{" " + id + " "}}.to_resource();
  ASSERT_TRUE(node);
  zu_cap::NodeId bytes;
  bytes.fill(0xbb);
  EXPECT_EQ(*node, zu_cap::Resource::node(bytes));
  EXPECT_EQ(ResourceMatch{ResourceMatch::Any{}}.to_resource().value(), zu_cap::Resource::any());
  EXPECT_EQ(ResourceMatch{ResourceMatch::Tag{" t "}}.to_resource().value(), zu_cap::Resource::tag(" t "));
  const ResourceMatch all{ResourceMatch::AllOf{{"a", ""}}};
  EXPECT_EQ(all.to_resource().value(), zu_cap::Resource::all_of(Strings{"a", ""}));

  // The message quotes the node text as given, with its leading space, not the trimmed form that
  // was decoded.
  EXPECT_EQ(ResourceMatch{ResourceMatch::Node{" xyz"}}.to_resource().error().display(),
            "bad resource: node ' xyz' is not hex");
  EXPECT_EQ(ResourceMatch{ResourceMatch::Node{"abcd"}}.to_resource().error().display(),
            "bad resource: node 'abcd' is not 32 bytes");
  EXPECT_EQ(ResourceMatch{ResourceMatch::Tag{""}}.to_resource().error().display(), "bad resource: empty tag");
  EXPECT_EQ(ResourceMatch{ResourceMatch::AllOf{}}.to_resource().error().display(),
            "bad resource: all_of with no tags");
}

TEST(IamToCaveats, CopiesAndDefaults) {
  EXPECT_EQ(Conditions{}.to_caveats(), zu_cap::Caveats{});
  Conditions c;
  c.not_before = 5;
  c.not_after = 9;
  c.max_cpu = 2;
  c.max_mem_mb = 3;
  c.max_credits = 4;
  // Present but empty, which is not the same as unset: the caveats must carry the empty list on
  // instead of dropping it.
  c.allowed_ports = std::vector<std::uint16_t>{};
  c.path_prefix = "/p";
  auto cv = c.to_caveats();
  EXPECT_EQ(cv.not_before, 5u);
  EXPECT_EQ(cv.not_after, 9u);
  EXPECT_EQ(cv.max_cpu, 2u);
  EXPECT_EQ(cv.max_mem_mb, 3u);
  EXPECT_EQ(cv.max_credits, 4u);
  ASSERT_TRUE(cv.allowed_ports);
  EXPECT_TRUE(cv.allowed_ports->empty());
  EXPECT_EQ(cv.path_prefix, "/p");
}

// A missing version is filled in with the current one. The version is checked before the
// statements, so the v2 policy with an empty list is refused for its version. A missing statements
// field is a parse failure, while an empty list parses and is then refused by its own rule.
TEST(IamParsePolicy, VersionAndStatements) {
  auto ok = parse_policy(R"({"statements": [{"actions": ["exec"], "resource": "any"}]})");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->version, "zu-iam-policy-v1");
  EXPECT_EQ(parse_policy(R"({"version": "zu-iam-policy-v2", "statements": []})").error().display(),
            "bad policy: unsupported policy version 'zu-iam-policy-v2' (expected 'zu-iam-policy-v1')");
  EXPECT_EQ(parse_policy(R"({"version": "zu-iam-policy-v1", "statements": []})").error().display(),
            "bad policy: policy has no statements");
  EXPECT_EQ(parse_policy("{").error().display(),
            "bad policy: policy JSON did not parse: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(parse_policy("{}").error().display(),
            "bad policy: policy JSON did not parse: missing field `statements` at line 1 column 2");
}

// Blankness is judged on the trimmed name, but the name is stored with its spaces. The policy
// inside a role may have no statements here, although parse_policy refuses such a policy on its
// own.
TEST(IamParseRole, NameMustNotBeBlank) {
  auto role = parse_role(R"({"name": " r ", "policy": {"statements": []}})");
  ASSERT_TRUE(role) << role.error().display();
  EXPECT_EQ(role->name, " r ");
  EXPECT_EQ(parse_role(R"({"name": "  ", "policy": {"statements": []}})").error().display(),
            "bad policy: role has an empty name");
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after it open.
  EXPECT_EQ(parse_role("[]").error().display().rfind("bad policy: role JSON did not parse: ", 0), 0u);
}

// The key is the text by which compile groups statements, so equal scopes must give equal text.
// Conditions are written in a fixed field order: max_cpu before not_after and the reverse both end
// as not_after, then max_cpu.
TEST(IamScopeKey, IsTheCompactResourceAndConditions) {
  Statement s;
  EXPECT_EQ(scope_key(s), R"(["any",{}])");
  EXPECT_EQ(scope_key(s).size(), 10u);
  auto a = Statement::from_json(R"({"actions": [], "resource": {"tag": "t"},
                                    "conditions": {"max_cpu": 1, "not_after": 2}})");
  auto b = Statement::from_json(R"({"actions": [], "resource": {"tag": "t"},
                                    "conditions": {"not_after": 2, "max_cpu": 1}})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(scope_key(*a), scope_key(*b));
  EXPECT_EQ(scope_key(*a), R"([{"tag":"t"},{"not_after":2,"max_cpu":1}])");
}

// Leaves the effect at its default, which compile treats as Allow; a test that needs a Deny sets
// it afterwards.
Statement allow_stmt(Strings actions, ResourceMatch r = ResourceMatch{ResourceMatch::Any{}}, Conditions c = {}) {
  Statement s;
  s.actions = std::move(actions);
  s.resource = std::move(r);
  s.conditions = std::move(c);
  return s;
}

TEST(IamCompile, GroupsStatementsByScope) {
  auto issuer = lang_identity(1), audience = lang_identity(2);
  Policy p;
  // Both statements have the scope "any" without conditions, so their actions are merged into one
  // grant and the repeated "exec" appears once.
  p.statements = {allow_stmt({"exec"}), allow_stmt({"db:read", "exec"})};
  auto one = compile(every_action(), issuer, audience.public_key(), p, 0);
  ASSERT_TRUE(one) << one.error().display();
  ASSERT_EQ(one->size(), 1u);
  // Each compiled grant is a pair of the chain and its encoded form. The chain is a single root
  // link, hence the check that it names no parent.
  const auto& link = one->front().first.front();
  EXPECT_EQ(link.cap.abilities, (Strings{"db:read", "exec"}));
  EXPECT_EQ(link.cap.issuer, issuer.public_key());
  EXPECT_EQ(link.cap.audience, audience.public_key());
  EXPECT_FALSE(link.cap.parent);
  EXPECT_EQ(one->front().second, zu_cap::encode_chain(one->front().first));
  EXPECT_TRUE(link.verify_sig());

  Conditions later;
  later.not_after = 100;
  p.statements.push_back(allow_stmt({"sync"}, ResourceMatch{ResourceMatch::Any{}}, later));
  auto two = compile(every_action(), issuer, audience.public_key(), p, 0);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  // ["any",{"not_after":100}] sorts before ["any",{}].
  EXPECT_EQ((*two)[0].first.front().cap.abilities, (Strings{"sync"}));
  // Nonces count up from the given start in key order, not in statement order: "sync" was added
  // last but its key sorts first, because a quote comes before a closing brace, so it gets 0 and
  // the older scope gets 1.
  EXPECT_EQ((*two)[0].first.front().cap.nonce, 0u);
  EXPECT_EQ((*two)[0].first.front().cap.caveats.not_after, 100u);
  EXPECT_EQ((*two)[1].first.front().cap.abilities, (Strings{"db:read", "exec"}));
  EXPECT_EQ((*two)[1].first.front().cap.nonce, 1u);
}

// Scopes are compared as text. The two ids decode to the same 32 bytes but differ in case, so
// compile makes two grants and compile_scope, which needs a single scope, refuses. Building the
// resource directly skips the lower-casing that parse_resource does.
TEST(IamCompile, NodeIdCaseMakesTwoScopes) {
  auto issuer = lang_identity(1);
  Policy p;
  p.statements = {allow_stmt({"exec"}, ResourceMatch{ResourceMatch::Node{std::string(64, 'a')}}),
                  allow_stmt({"exec"}, ResourceMatch{ResourceMatch::Node{std::string(64, 'A')}})};
  auto grants = compile(every_action(), issuer, issuer.public_key(), p, 7);
  ASSERT_TRUE(grants);
  EXPECT_EQ(grants->size(), 2u);
  EXPECT_EQ(compile_scope(every_action(), p.statements).error().display(),
            "bad policy: all Allow statements must target the same resource to compile to one grant");
}

TEST(IamCompile, Refusals) {
  auto issuer = lang_identity(1);
  const auto key = issuer.public_key();
  Policy deny;
  Statement d = allow_stmt({""});  // invalid too; the deny is found first
  d.effect = Effect::Deny;
  deny.statements = {allow_stmt({"exec"}), d};
  EXPECT_EQ(compile(every_action(), issuer, key, deny, 0).error().kind(), GrantError::Kind::DenyNotExpressible);

  EXPECT_EQ(compile(every_action(), issuer, key, Policy{}, 0).error().display(), "bad policy: policy grants nothing");

  // Unlike the policy without statements above, this one has a scope, so it gets as far as the
  // expansion and fails on the empty result.
  Policy empty_actions;
  empty_actions.statements = {allow_stmt({})};
  EXPECT_EQ(compile(every_action(), issuer, key, empty_actions, 0).error().display(),
            "bad action: a policy scope expanded to no actions");

  Policy star;
  star.statements = {allow_stmt({"*"})};
  EXPECT_EQ(compile({}, issuer, key, star, 0).error().display(),
            "bad action: '*' used but the action universe is empty");

  Policy bad_tag;
  bad_tag.statements = {allow_stmt({"exec"}, ResourceMatch{ResourceMatch::Tag{""}})};
  EXPECT_EQ(compile(every_action(), issuer, key, bad_tag, 0).error().display(), "bad resource: empty tag");

  // One scope that is never valid spoils the whole policy.
  Conditions dead;
  dead.not_before = 20;
  dead.not_after = 10;
  Policy never;
  never.statements = {allow_stmt({"exec"}), allow_stmt({"sync"}, ResourceMatch{ResourceMatch::Any{}}, dead)};
  EXPECT_EQ(compile(every_action(), issuer, key, never, 0).error().display(),
            "bad policy: not_after is before not_before (the grant would never be valid)");

  Conditions later;
  later.not_after = 1;
  Policy two;
  two.statements = {allow_stmt({"exec"}), allow_stmt({"sync"}, ResourceMatch{ResourceMatch::Any{}}, later)};
  // Two scopes need two nonces. Starting at the largest 64-bit value leaves none for the second,
  // so compile refuses instead of wrapping to 0; starting one lower uses exactly the last two
  // values.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(compile(every_action(), issuer, key, two, max).error().display(), "bad policy: nonce range overflows u64");
  auto last = compile(every_action(), issuer, key, two, max - 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->back().first.front().cap.nonce, max);
}

TEST(IamPolicyText, SingleAllowAndPrettyForms) {
  Conditions c;
  // The repeated port must survive, as the text form writes the list as given and does not treat
  // it as a set.
  c.allowed_ports = std::vector<std::uint16_t>{80, 80};
  auto p = Policy::single_allow({"foo:bar"}, ResourceMatch{ResourceMatch::Any{}}, c);
  // Pretty output indents by two spaces and leaves out conditions that are not set, so only
  // allowed_ports shows.
  EXPECT_EQ(policy_to_json(p),
            "{\n  \"version\": \"zu-iam-policy-v1\",\n  \"statements\": [\n    {\n      \"effect\": \"Allow\",\n"
            "      \"actions\": [\n        \"foo:bar\"\n      ],\n      \"resource\": \"any\",\n"
            "      \"conditions\": {\n        \"allowed_ports\": [\n          80,\n          80\n        ]\n"
            "      }\n    }\n  ]\n}");
  // The unset second field is left out of the text as well: "policy" follows directly after
  // "name".
  Role r{"reader", std::nullopt, p};
  EXPECT_EQ(role_to_json(r).rfind("{\n  \"name\": \"reader\",\n  \"policy\": {\n", 0), 0u);
  EXPECT_EQ(parse_policy(policy_to_json(p)).value(), p);
}

}  // namespace
}  // namespace zu_iam::policy
