/*
 * Pins down the JSON form of the policy documents in both directions: which texts are read, which
 * defaults fill the gaps, what is written back, and the exact wording of each refusal checked.
 * Statements hold an effect, actions, a resource match and conditions; a policy wraps a list of
 * statements, and a role wraps a policy. The tests go from these parts up to a whole role, which
 * is written in the compact and the indented layout and read back from both. Expected output is
 * compared as text, so a change in member order or in what is left out fails here.
 */
#include "zu_iam/policy/documents.hpp"

#include <gtest/gtest.h>

#include "zu_json/json.hpp"

namespace zu_iam::policy {
namespace {

// Returns the error message without its position, or the marker <read> when the text was accepted.
// A test can thus expect <read> for success, and a text wrongly accepted shows up as a plain
// mismatch.
template <class T>
std::string message_of(std::string_view text) {
  auto r = zu_json::from_text<T>(text);
  return r ? std::string("<read>") : r.error().message;
}

TEST(IamPolicyDocuments, StatementDefaultsAreWrittenBack) {
  auto s = Statement::from_json(R"({"actions": ["exec"], "resource": "any"})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->effect, Effect::Allow);
  EXPECT_FALSE(s->sid);
  EXPECT_TRUE(s->conditions.is_empty());
  // Output differs from input on purpose: the default effect is written out, while an absent sid
  // and empty conditions are left out.
  EXPECT_EQ(zu_json::to_compact(*s), R"({"effect":"Allow","actions":["exec"],"resource":"any"})");
  EXPECT_EQ(s->to_json_pretty(),
            "{\n  \"effect\": \"Allow\",\n  \"actions\": [\n    \"exec\"\n  ],\n  \"resource\": \"any\"\n}");
}

TEST(IamPolicyDocuments, Effect) {
  // A variant without content may also be given as an object with a null member, so this means the
  // same as the plain string "Deny". An empty action list is accepted as well.
  auto deny = Statement::from_json(R"({"effect": {"Deny": null}, "actions": [], "resource": "any"})");
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->effect, Effect::Deny);
  EXPECT_TRUE(deny->actions.empty());
  // Variant names are case-sensitive. The default effect applies just when the member is absent;
  // an explicit null is refused.
  EXPECT_EQ(message_of<Statement>(R"({"effect": "deny", "actions": [], "resource": "any"})"),
            "unknown variant `deny`, expected `Allow` or `Deny`");
  EXPECT_EQ(message_of<Statement>(R"({"effect": null, "actions": [], "resource": "any"})"), "expected value");
  EXPECT_EQ(effect_to_json(Effect::Allow), R"("Allow")");
  EXPECT_EQ(effect_to_json(Effect::Deny), R"("Deny")");
  EXPECT_EQ(*effect_from_json(R"("Deny")"), Effect::Deny);
}

TEST(IamPolicyDocuments, ResourceMatchForms) {
  struct Ok {
    std::string_view text;
    ResourceMatch expected;
  };
  // Any can be read in two forms, but is written only as the bare string. The other matches carry
  // a value and are objects with a single member named after the variant.
  const Ok oks[] = {
      {R"("any")", ResourceMatch::Any{}},
      {R"({"any": null})", ResourceMatch::Any{}},
      {R"({"node": "xyz"})", ResourceMatch::Node{"xyz"}},
      {R"({"tag": "gpu"})", ResourceMatch::Tag{"gpu"}},
      {R"({"all_of": ["a", "b"]})", ResourceMatch::AllOf{{"a", "b"}}},
  };
  for (const auto& c : oks) {
    auto r = ResourceMatch::from_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  EXPECT_EQ(ResourceMatch(ResourceMatch::Node{"t"}).to_json(), R"({"node":"t"})");
  EXPECT_EQ(ResourceMatch(ResourceMatch::Any{}).to_json(), R"("any")");
  EXPECT_EQ(ResourceMatch(ResourceMatch::AllOf{{"a", "b"}}).to_json(), R"({"all_of":["a","b"]})");
  EXPECT_EQ(ResourceMatch(ResourceMatch::Tag{"t"}).to_json_pretty(), "{\n  \"tag\": \"t\"\n}");

  struct Bad {
    std::string_view text;
    std::string_view message;
  };
  // The first two are known names without the value they need, so the message differs from that
  // for an unknown name such as "all". The last entry has two members, while a match takes exactly
  // one.
  const Bad bads[] = {
      {R"("node")", "invalid type: unit variant, expected newtype variant"},
      {R"("all_of")", "invalid type: unit variant, expected newtype variant"},
      {R"("all")", "unknown variant `all`, expected one of `any`, `node`, `tag`, `all_of`"},
      {R"({"Any": null})", "unknown variant `Any`, expected one of `any`, `node`, `tag`, `all_of`"},
      {R"({"node": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"all_of": "a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"tag": "a", "node": "b"})", "expected value"},
  };
  for (const auto& b : bads) EXPECT_EQ(message_of<ResourceMatch>(b.text), b.message) << b.text;
}

TEST(IamPolicyDocuments, Conditions) {
  // Empty conditions equal absent ones and vanish when written, but null in their place is
  // refused.
  auto empty = Statement::from_json(R"({"actions": [], "resource": "any", "conditions": {}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->conditions.is_empty());
  EXPECT_EQ(zu_json::to_compact(*empty), R"({"effect":"Allow","actions":[],"resource":"any"})");
  EXPECT_EQ(message_of<Statement>(R"({"actions": [], "resource": "any", "conditions": null})"),
            "invalid type: null, expected struct Conditions");

  Conditions only_not_after;
  only_not_after.not_after = 5;
  EXPECT_EQ(only_not_after.to_json(), R"({"not_after":5})");
  EXPECT_EQ(Conditions{}.to_json(), "{}");
  EXPECT_EQ(Conditions{}.to_json_pretty(), "{}");

  // The members are filled in declaration order. The credits value is 2^64 - 1, the largest that
  // fits, and must come back digit for digit. An allowed_ports list that is set but empty is
  // written as [], unlike one that is not set.
  const Conditions all{1, 2, 3, 4, 18446744073709551615u, std::vector<std::uint16_t>{}, "/p"};
  EXPECT_EQ(all.to_json(),
            R"({"not_before":1,"not_after":2,"max_cpu":3,"max_mem_mb":4,"max_credits":18446744073709551615,)"
            R"("allowed_ports":[],"path_prefix":"/p"})");
  auto back = Conditions::from_json(all.to_json_pretty());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);

  // A port must fit 16 bits, so 65535 is the highest, and 4294967296 is 2^32, one too many for
  // max_cpu.
  EXPECT_EQ(message_of<Conditions>(R"({"allowed_ports": [70000]})"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(message_of<Conditions>(R"({"max_cpu": 4294967296})"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(message_of<Conditions>(R"({"max_credits": 18446744073709551615})"), "<read>");
  // 2^64 no longer fits an unsigned 64-bit integer and is taken as a floating point number, so the
  // error speaks of the type and not of the range.
  EXPECT_EQ(message_of<Conditions>(R"({"max_credits": 18446744073709551616})"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  // Inside conditions null means not set, unlike null for the conditions as a whole.
  EXPECT_EQ(message_of<Conditions>(R"({"path_prefix": null, "not_after": null})"), "<read>");
}

TEST(IamPolicyDocuments, PolicyVersionDefault) {
  auto p = Policy::from_json(R"({"statements": []})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, kPolicyVersion);
  EXPECT_EQ(p->to_json_pretty(), "{\n  \"version\": \"zu-iam-policy-v1\",\n  \"statements\": []\n}");
  EXPECT_EQ(message_of<Policy>(R"({"version": null, "statements": []})"), "invalid type: null, expected a string");
  EXPECT_EQ(message_of<Policy>(R"({"version": "v1"})"), "missing field `statements`");
  // The length in the message is the position of the first required element that is missing, not
  // the size of the array. The version at position 0 has a default, so reading fails at position
  // 1, the statements.
  EXPECT_EQ(message_of<Policy>("[]"), "invalid length 1, expected struct Policy with 2 elements");
  EXPECT_EQ(message_of<Policy>("5"), "invalid type: integer `5`, expected struct Policy");
}

TEST(IamPolicyDocuments, MissingRequiredMembers) {
  EXPECT_EQ(message_of<Statement>(R"({"resource": "any"})"), "missing field `actions`");
  EXPECT_EQ(message_of<Statement>(R"({"actions": []})"), "missing field `resource`");
  EXPECT_EQ(message_of<Role>(R"({"policy": {"statements": []}})"), "missing field `name`");
  EXPECT_EQ(message_of<Role>(R"({"name": "r"})"), "missing field `policy`");
  // The sid and effect may be missing, so the first gap that counts is actions at position 2. In
  // the role below, the name is given and the description is optional, which leads to position 2
  // again.
  EXPECT_EQ(message_of<Statement>("[]"), "invalid length 2, expected struct Statement with 5 elements");
  EXPECT_EQ(message_of<Role>(R"(["r"])"), "invalid length 2, expected struct Role with 3 elements");
}

TEST(IamPolicyDocuments, RoleDescription) {
  // A null description reads as absent and is not written back, so this text does not come back
  // unchanged.
  auto bare = Role::from_json(R"({"name": "reader", "description": null, "policy": {"statements": []}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->description);
  EXPECT_EQ(zu_json::to_compact(*bare),
            R"({"name":"reader","policy":{"version":"zu-iam-policy-v1","statements":[]}})");
  Role described = *bare;
  described.description = "reads";
  EXPECT_EQ(zu_json::to_compact(described),
            R"({"name":"reader","description":"reads","policy":{"version":"zu-iam-policy-v1","statements":[]}})");
}

TEST(IamPolicyDocuments, WholeDocumentsRoundTripInBothLayouts) {
  // One statement sets nearly everything and the other keeps its defaults, so the expected text
  // shows both a written and an omitted sid and conditions block.
  Statement full;
  full.sid = "s1";
  full.effect = Effect::Deny;
  full.actions = {"storage:*", "exec"};
  full.resource = ResourceMatch::AllOf{{"eu", "gpu"}};
  full.conditions.not_after = 1700000000;
  full.conditions.allowed_ports = std::vector<std::uint16_t>{22, 443};
  Statement plain;
  plain.actions = {"db:read"};
  plain.resource = ResourceMatch::Node{std::string(64, 'a')};
  const Role role{"ops", "operators", Policy{std::string(kPolicyVersion), {full, plain}}};

  const std::string pretty = role.to_json_pretty();
  EXPECT_EQ(pretty,
            "{\n"
            "  \"name\": \"ops\",\n"
            "  \"description\": \"operators\",\n"
            "  \"policy\": {\n"
            "    \"version\": \"zu-iam-policy-v1\",\n"
            "    \"statements\": [\n"
            "      {\n"
            "        \"sid\": \"s1\",\n"
            "        \"effect\": \"Deny\",\n"
            "        \"actions\": [\n"
            "          \"storage:*\",\n"
            "          \"exec\"\n"
            "        ],\n"
            "        \"resource\": {\n"
            "          \"all_of\": [\n"
            "            \"eu\",\n"
            "            \"gpu\"\n"
            "          ]\n"
            "        },\n"
            "        \"conditions\": {\n"
            "          \"not_after\": 1700000000,\n"
            "          \"allowed_ports\": [\n"
            "            22,\n"
            "            443\n"
            "          ]\n"
            "        }\n"
            "      },\n"
            "      {\n"
            "        \"effect\": \"Allow\",\n"
            "        \"actions\": [\n"
            "          \"db:read\"\n"
            "        ],\n"
            "        \"resource\": {\n"
            "          \"node\": \"" + std::string(64, 'a') + "\"\n"
            "        }\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // Both layouts must give back an equal role, so whitespace has no influence on the result.
  for (const std::string& text : {pretty, zu_json::to_compact(role)}) {
    auto back = Role::from_json(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, role);
  }
  // read_list takes a bare JSON array of statements, without the policy around it.
  auto list = Statement::read_list(zu_json::to_compact(role.policy.statements));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, role.policy.statements);
  // Elements stand in the order sid, effect, actions, resource, conditions. Null leaves the sid
  // unset, and the conditions at the end may be left off, so four of the five elements are enough.
  auto array_form = Statement::from_json(R"([null, "Deny", ["exec"], "any"])");
  ASSERT_TRUE(array_form) << array_form.error().to_string();
  EXPECT_EQ(array_form->effect, Effect::Deny);
}

}  // namespace
}  // namespace zu_iam::policy
