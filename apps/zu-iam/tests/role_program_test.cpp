// The role command and `grant --role` of the built zu-iam program, run as
// whole processes in temporary data directories.

#include <gtest/gtest.h>

#include "program_runner.hpp"

namespace {

using namespace zu_iam_testing;

// The first statement names no effect and is stored as Allow, which is why `role get` prints one.
// The Deny on `admin` never shows up in the effective grants, but it stops this policy from being
// minted by `grant --role`, which the `mixed` role in the grant test relies on.
constexpr std::string_view kReaderPolicy =
    R"({"statements": [{"actions": ["storage:read", "exec"], "resource": "any"},
                       {"effect": "Deny", "actions": ["admin"], "resource": "any"}]})";
// Overlaps the reader policy on `exec` over any resource, so a node holding both roles gets one
// merged row. The raw string keeps the backslashes, so JSON parsing turns them into a real quote
// and a real tab inside the tags; the listings then have to escape both again.
constexpr std::string_view kGpuPolicy =
    R"({"statements": [{"actions": ["exec"], "resource": "any"},
                       {"actions": ["kv:*"], "resource": {"all_of": ["g\"pu", "e\tu"]}, "conditions": {"max_cpu": 2}}]})";

// The temporary folder belongs to the fixture object, and gtest builds a new one for each test, so
// the data directory "d" starts out absent every time and catalog versions count from 1.
class ZuIamRole : public ProgramTest {
 protected:
  // `role put NAME` with the policy on standard input.
  Finished put(const std::string& data, const std::string& name, std::string_view policy) {
    // Without `--policy` the program takes the document from standard input. The whole result is
    // returned unchecked, so the same helper serves puts that must succeed and puts that must be
    // refused.
    return run(data, {"role", "put", name}, std::string(policy));
  }
  // Expects success with a silent standard error, then hands back the output. The checks are
  // EXPECT because gtest's ASSERT cannot be used in a function that returns a value, so a failed
  // run still returns whatever it printed.
  std::string ok(const std::string& data, std::vector<std::string> args, std::optional<std::string> input = {}) {
    Finished r = run(data, std::move(args), std::move(input));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  // The raw bytes of the stored log, so that a test can show a refused command left it untouched.
  std::string catalog(const std::string& data) { return file_text(tmp_ / data / "iam" / "catalog.json"); }
};

TEST_F(ZuIamRole, PutGetListAndRm) {
  // Listing works before anything was put: a missing catalog counts as an empty one, unlike a
  // malformed file, which is an error.
  EXPECT_EQ(ok("d", {"role", "list"}), "roles:\n");
  EXPECT_EQ(ok("d", {"role", "list", "--json"}), "{\"policies\":[],\"roles\":[]}\n");

  const fs::path doc = tmp_ / "reader.json";
  write_text(doc, kReaderPolicy);
  EXPECT_EQ(ok("d", {"role", "put", "reader", "--policy", doc.string(), "--description", "reads"}),
            "put role 'reader' (catalog version 1)\n");
  Finished from_stdin = put("d", "ops", kGpuPolicy);
  EXPECT_EQ(from_stdin.out, "put role 'ops' (catalog version 2)\n") << from_stdin.err;
  // Replacing a role still adds an operation.
  EXPECT_EQ(put("d", "ops", kGpuPolicy).out, "put role 'ops' (catalog version 3)\n");

  // The stored form is printed, not the input: the policy version and the Allow effect are filled
  // in. Actions keep the order they were given in, `storage:read` before `exec`, whereas effective
  // grants sort them.
  EXPECT_EQ(ok("d", {"role", "get", "reader"}),
            "{\n  \"name\": \"reader\",\n  \"description\": \"reads\",\n  \"policy\": {\n"
            "    \"version\": \"zu-iam-policy-v1\",\n    \"statements\": [\n      {\n        \"effect\": \"Allow\",\n"
            "        \"actions\": [\n          \"storage:read\",\n          \"exec\"\n        ],\n"
            "        \"resource\": \"any\"\n      },\n      {\n        \"effect\": \"Deny\",\n"
            "        \"actions\": [\n          \"admin\"\n        ],\n        \"resource\": \"any\"\n      }\n"
            "    ]\n  }\n}\n");
  // Role names are case-sensitive, so `Reader` does not find `reader`.
  expect_failure(run("d", {"role", "get", "Reader"}), "Error: no such role 'Reader'\n");

  // Sorted by name: `reader` was put first but is listed second.
  EXPECT_EQ(ok("d", {"role", "list"}), "roles:\n  ops\n  reader\n");
  EXPECT_EQ(ok("d", {"role", "list", "--json"}), "{\"policies\":[],\"roles\":[\"ops\",\"reader\"]}\n");

  EXPECT_EQ(ok("d", {"role", "rm", "ops"}), "removed role 'ops'\n");
  // Removing a name that was never put succeeds and still appends an operation. Three puts and two
  // removals make five, so the next put reports version 6.
  EXPECT_EQ(ok("d", {"role", "rm", "never-put"}), "removed role 'never-put'\n");
  EXPECT_EQ(ok("d", {"role", "list"}), "roles:\n  reader\n");
  // Both removals are logged.
  EXPECT_EQ(put("d", "x", kReaderPolicy).out, "put role 'x' (catalog version 6)\n");
}

TEST_F(ZuIamRole, ListShowsPoliciesWhenTheLogHasThem) {
  // This put is here to create the `iam` folder: `write_text` makes no parent folders and would
  // fail silently. Its catalog is then replaced as a whole.
  ASSERT_EQ(put("d", "r", kReaderPolicy).status, 0);
  write_text(tmp_ / "d" / "iam" / "catalog.json",
             R"({"entries": [[{"PutRole": {"name": "r", "policy": {"statements": []}}}, null],
                             [{"PutPolicy": {"name": "zeta", "policy": {"statements": []}}}, null],
                             [{"PutPolicy": {"name": "alpha", "policy": {"statements": []}}}, "junk"]]})");
  // The listing sorts policies by name, while the audit below keeps log order, with `zeta` at v2
  // and `alpha` at v3. The entry whose second element is "junk" still loads and shows no actor.
  EXPECT_EQ(ok("d", {"role", "list"}), "roles:\n  r\npolicies:\n  alpha\n  zeta\n");
  EXPECT_EQ(ok("d", {"role", "list", "--json"}), "{\"policies\":[\"alpha\",\"zeta\"],\"roles\":[\"r\"]}\n");
  EXPECT_EQ(ok("d", {"role", "audit"}),
            "v1  put_role  r  actor=-\nv2  put_policy  zeta  actor=-\nv3  put_policy  alpha  actor=-\n");
}

TEST_F(ZuIamRole, PutRefusals) {
  expect_failure(put("d", "r", R"({"statements": []})"), "Error: bad policy: policy has no statements\n");
  // A name of blanks alone counts as empty.
  expect_failure(put("d", "  ", kReaderPolicy), "Error: bad policy: role name must not be empty\n");
  expect_failure(
      run("d", {"role", "put", "r", "--policy", (tmp_ / "none").string()}),
      "Error: reading " + (tmp_ / "none").string() + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // None of the three refusals left a role behind.
  EXPECT_EQ(ok("d", {"role", "list"}), "roles:\n");
}

TEST_F(ZuIamRole, AttachDetachAndEffectiveGrants) {
  const std::string id = node_id("d");
  std::string upper = id;
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values,
  // which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(put("d", "reader", kReaderPolicy).status, 0);
  ASSERT_EQ(put("d", "ops", kGpuPolicy).status, 0);

  // Roles that exist but are not attached to the node give it nothing.
  EXPECT_EQ(ok("d", {"role", "effective-grants", id}), "(no effective grants)\n");
  EXPECT_EQ(ok("d", {"role", "effective-grants", id, "--json"}), "[]\n");

  // Surrounding blanks and upper-case hex are accepted, and the principal is reported in its
  // lower-case form. The later lookup by `id` finds this attachment, so both spellings mean the
  // same node.
  EXPECT_EQ(ok("d", {"role", "attach", " " + upper + " ", "reader"}), "attached role 'reader' to " + id + "\n");
  EXPECT_EQ(ok("d", {"role", "attach", id, "ops"}), "attached role 'ops' to " + id + "\n");
  const std::string before = catalog("d");
  expect_failure(run("d", {"role", "attach", id, "nope"}), "Error: bad policy: no such role 'nope' to attach\n");
  EXPECT_EQ(catalog("d"), before);
  expect_failure(run("d", {"role", "attach", "xyz", "reader"}),
                 "Error: parsing principal\n\nCaused by:\n    principal 'xyz' is not valid hex\n");
  // Valid hex of the wrong length gets its own message: "abcd" is only 2 bytes of the 32 needed.
  expect_failure(run("d", {"role", "effective-grants", "abcd"}),
                 "Error: parsing principal\n\nCaused by:\n    principal 'abcd' is not a 32-byte node id\n");

  // Rows are merged by resource: reader gives `storage:read` and `exec` on any, ops gives `exec`
  // on any, so one row holds the sorted union and names both roles. It does not tell which role
  // gave which ability. The `kv:*` statement has another resource and keeps its own row.
  EXPECT_EQ(ok("d", {"role", "effective-grants", id}),
            "abilities: exec, storage:read  resource: Any  from-roles: ops, reader\n"
            "abilities: kv:*  resource: AllOf([\"g\\\"pu\", \"e\\tu\"])  from-roles: ops\n");
  // The JSON form also carries the conditions, such as `max_cpu`, which the text rows leave out.
  EXPECT_EQ(ok("d", {"role", "effective-grants", id, "--json"}),
            "[\n  {\n    \"abilities\": [\n      \"exec\",\n      \"storage:read\"\n    ],\n"
            "    \"resource\": \"any\",\n    \"conditions\": {},\n    \"from_roles\": [\n      \"ops\",\n"
            "      \"reader\"\n    ]\n  },\n  {\n    \"abilities\": [\n      \"kv:*\"\n    ],\n"
            "    \"resource\": {\n      \"all_of\": [\n        \"g\\\"pu\",\n        \"e\\tu\"\n      ]\n    },\n"
            "    \"conditions\": {\n      \"max_cpu\": 2\n    },\n    \"from_roles\": [\n      \"ops\"\n    ]\n"
            "  }\n]\n");

  EXPECT_EQ(ok("d", {"role", "detach", upper, "ops"}), "detached role 'ops' from " + id + "\n");
  // Detaching a role that was never attached succeeds too.
  EXPECT_EQ(ok("d", {"role", "detach", id, "never"}), "detached role 'never' from " + id + "\n");
  // The first row keeps both abilities because reader alone grants them; only the role list
  // shrinks. The `kv:*` row came from ops alone and is gone.
  EXPECT_EQ(ok("d", {"role", "effective-grants", id}),
            "abilities: exec, storage:read  resource: Any  from-roles: reader\n");
  // Removing the role ends its grants although it was never detached from the node.
  EXPECT_EQ(ok("d", {"role", "rm", "reader"}), "removed role 'reader'\n");
  EXPECT_EQ(ok("d", {"role", "effective-grants", id}), "(no effective grants)\n");
}

TEST_F(ZuIamRole, AuditAndCompact) {
  const std::string id = node_id("d");
  ASSERT_EQ(put("d", "r", kReaderPolicy).status, 0);
  ASSERT_EQ(put("d", "r", kReaderPolicy).status, 0);
  ASSERT_EQ(put("d", "r", kReaderPolicy).status, 0);
  ok("d", {"role", "attach", id, "r"});

  // The actor is the node id of the data directory that ran the command. The role is attached to
  // that same node here, so the last line holds the id twice, as target and as actor.
  EXPECT_EQ(ok("d", {"role", "audit"}), "v1  put_role  r  actor=" + id + "\nv2  put_role  r  actor=" + id +
                                            "\nv3  put_role  r  actor=" + id + "\nv4  attach_role  r@" + id +
                                            "  actor=" + id + "\n");
  // `--since` is exclusive: 3 shows only v4, and 4 shows nothing.
  EXPECT_EQ(ok("d", {"role", "audit", "--since", "3", "--json"}),
            "[\n  {\n    \"version\": 4,\n    \"action\": \"attach_role\",\n    \"target\": \"r@" + id +
                "\",\n    \"actor\": \"" + id + "\"\n  }\n]\n");
  EXPECT_EQ(ok("d", {"role", "audit", "--since", "4"}), "");
  EXPECT_EQ(ok("d", {"role", "audit", "--since", "4", "--json"}), "[]\n");

  // Four operations shrink to the two that still matter, one put of `r` and its attachment.
  // Compacting renumbers them from v1 and drops the actors, so the next put is version 3, not 5.
  EXPECT_EQ(ok("d", {"role", "compact"}), "compacted catalog op-log to 2 ops\n");
  EXPECT_EQ(ok("d", {"role", "audit"}), "v1  put_role  r  actor=-\nv2  attach_role  r@" + id + "  actor=-\n");
  EXPECT_EQ(put("d", "s", kReaderPolicy).out, "put role 's' (catalog version 3)\n");
}

// A planted catalog's names and actions reach the screen with control
// characters as escapes, never as terminal sequences.
TEST_F(ZuIamRole, ListingsShowControlCharactersAsEscapes) {
  const std::string id = node_id("d");
  // No put has run here, so the folder must be made before the catalog can be planted.
  fs::create_directories(tmp_ / "d" / "iam");
  write_text(tmp_ / "d" / "iam" / "catalog.json",
             R"({"entries": [[{"PutRole": {"name": "r\u001b]0;owned\u0007", "policy": {"statements": [
                                 {"actions": ["exec\u001b[2J", "os\u009b1m"], "resource": "any"}]}}}, null],
                             [{"PutPolicy": {"name": "p\u001b[31m", "policy": {"statements": []}}}, null],
                             [{"AttachRole": {"principal": ")" + id +
                 R"(", "role": "r\u001b]0;owned\u0007"}}, null]]})");
  const std::string role = "r\\u{1b}]0;owned\\u{7}";
  EXPECT_EQ(ok("d", {"role", "list"}), "roles:\n  " + role + "\npolicies:\n  p\\u{1b}[31m\n");
  EXPECT_EQ(ok("d", {"role", "audit"}), "v1  put_role  " + role + "  actor=-\n" +
                                            "v2  put_policy  p\\u{1b}[31m  actor=-\n" +
                                            "v3  attach_role  " + role + "@" + id + "  actor=-\n");
  // U+009B lies above the ASCII range but is a control character too, one that terminals may take
  // as the start of a sequence, so it has to be escaped as well.
  EXPECT_EQ(ok("d", {"role", "effective-grants", id}),
            "abilities: exec\\u{1b}[2J, os\\u{9b}1m  resource: Any  from-roles: " + role + "\n");
}

TEST_F(ZuIamRole, WritesWithoutAnIdentityHaveNoActor) {
  // A regular file where the identity folder belongs: the key cannot be made.
  fs::create_directories(tmp_ / "d");
  write_text(tmp_ / "d" / "identity", "not a folder");
  // The put goes through without a key; only the actor is lost, shown as "-" in the audit.
  EXPECT_EQ(put("d", "r", kReaderPolicy).out, "put role 'r' (catalog version 1)\n");
  EXPECT_EQ(ok("d", {"role", "audit"}), "v1  put_role  r  actor=-\n");
}

TEST_F(ZuIamRole, CatalogThatCannotBeOpened) {
  fs::create_directories(tmp_ / "d" / "iam");
  const fs::path file = tmp_ / "d" / "iam" / "catalog.json";
  // Valid JSON without the `entries` field. Reading and writing commands both refuse it, so a put
  // does not replace a damaged catalog with a fresh one.
  write_text(file, "{}");
  expect_failure(run("d", {"role", "list"}), "Error: opening catalog: node error: parsing " + file.string() +
                                                 ": missing field `entries` at line 1 column 2\n");
  expect_failure(put("d", "r", kReaderPolicy), "Error: opening catalog: node error: parsing " + file.string() +
                                                   ": missing field `entries` at line 1 column 2\n");
  // The node id can still be read, so the grant below fails on the catalog its role must come
  // from.
  const std::string id = node_id("d");
  expect_failure(run("d", {"grant", "--to", id, "--role", "r", "--nonce", "1"}),
                 "Error: opening catalog: node error: parsing " + file.string() +
                     ": missing field `entries` at line 1 column 2\n");
}

TEST_F(ZuIamRole, GrantMintsARootGrantFromACatalogRole) {
  const std::string a = node_id("a"), b = node_id("b");
  ASSERT_EQ(put("a", "runner", R"({"statements": [{"actions": ["exec", "sync"], "resource": {"tag": "gpu"}}]})").status,
            0);
  // The role's policy alone decides: --action and the resource are ignored.
  const std::string token =
      grant("a", {"--to", b, "--role", "runner", "--action", "storage:read", "--resource", "*", "--nonce", "7"});
  // Inspecting the token shows `exec, sync` on `tag:gpu`, straight from the role, with no trace of
  // `storage:read` or "*".
  Finished summary = run("a", {"policy", "inspect", token});
  EXPECT_EQ(summary.out,
            "root issuer : " + a + "\naudience    : " + b +
                "\ndepth       : 1\nabilities   : exec, sync\nresource    : tag:gpu\nexpires     : never\n");

  // Same inputs and nonce as above, so the token must come out identical, as checked below. `run`
  // is used directly because the `grant` helper strips the final line feed.
  Finished json = run("a", {"grant", "--to", b, "--role", "runner", "--nonce", "7", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\"scope\":{\"abilities\":[\"exec\",\"sync\"],\"audience\":\"" + b + "\",\"depth\":1,", 0),
            0u)
      << json.out;
  EXPECT_NE(json.out.find(",\"token\":\"" + token + "\"}\n"), std::string::npos);

  expect_failure(run("a", {"grant", "--to", b, "--role", "nope", "--nonce", "1"}),
                 "Error: bad policy: no such role 'nope' in catalog\n");
  expect_failure(run("a", {"grant", "--to", b, "--role", "Runner", "--nonce", "1"}),
                 "Error: bad policy: no such role 'Runner' in catalog\n");
  // Without any catalog the role is simply unknown.
  expect_failure(run("c", {"grant", "--to", b, "--role", "runner", "--nonce", "1"}),
                 "Error: bad policy: no such role 'runner' in catalog\n");
  // A role whose policy cannot be one grant is refused as the minting says.
  ASSERT_EQ(put("a", "mixed", kReaderPolicy).status, 0);
  // The Deny makes the whole mint fail; its Allow statement is not minted on its own.
  expect_failure(run("a", {"grant", "--to", b, "--role", "mixed", "--nonce", "1"}),
                 "Error: Effect::Deny is not expressible as a capability; model deny by not granting the action\n");
  expect_failure(run("a", {"grant", "--to", "xyz", "--role", "runner", "--nonce", "1"}),
                 "Error: parsing --to\n\nCaused by:\n    principal 'xyz' is not valid hex\n");
}

// A role's grant is its policy as it stands: a narrower resource or a
// condition asked for beside --role would be dropped, leaving a grant wider
// than the command line says (an expiry asked for, none given), so it is
// refused.
TEST_F(ZuIamRole, GrantRefusesNarrowingOptionsBesideARole) {
  const std::string b = node_id("b");
  ASSERT_EQ(put("a", "runner", R"({"statements": [{"actions": ["exec"], "resource": "any"}]})").status, 0);
  // Each option is tried in a run of its own, so one refusal cannot hide another option slipping
  // through. A value of 0 is refused as well: what counts is that the option was given.
  const std::vector<std::vector<std::string>> narrowing{
      {"--expires-in", "600"},     {"--activates-in", "60"}, {"--max-cpu", "1"},
      {"--max-mem-mb", "0"},       {"--max-credits", "5"},   {"--allowed-port", "443"},
      {"--path-prefix", "/tmp/x"}, {"--resource", "tag:gpu"}};
  for (const auto& extra : narrowing) {
    std::vector<std::string> args{"grant", "--to", b, "--role", "runner", "--nonce", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The check also demands empty standard output, so no token may be printed along with the
    // error.
    expect_failure(run("a", args),
                   "Error: --role mints the role's own policy; --resource and the condition options cannot narrow "
                   "it\n");
  }
  // The any resource narrows nothing.
  EXPECT_EQ(run("a", {"grant", "--to", b, "--role", "runner", "--resource", "any", "--nonce", "1"}).status, 0);
}

}  // namespace
