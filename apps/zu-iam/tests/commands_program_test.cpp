// The grant, sign, policy and wallet commands of the built zu-iam program,
// run as whole processes in temporary data directories.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program_runner.hpp"
#include "zu/hex.hpp"
#include "zu_cap/capability.hpp"
#include "zu_iam/pop/pop.hpp"
#include "zu_identity/identity.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

using namespace zu_iam_testing;

// The first argument of run, node_id and grant names a data directory under tmp_, so calls with
// the same name share one node's key and files, and different names act as different nodes.
// Commands that sign rely on an earlier node_id call for a key. Most expectations compare the
// whole output, so a change of wording in the program has to be made here too.
class ZuIamCommands : public ProgramTest {};

// A token of `links` links, each issued by one key to itself.
std::string deep_chain(std::size_t links) {
  std::array<std::uint8_t, 32> seed{};
  // AttenuationRefusesAChildDeeperThanTheLimit writes these same 32 bytes as its node's key file,
  // which makes that node the audience of the last link and lets it delegate further. The two
  // values have to change together.
  seed.fill(9);
  auto id = zu_identity::Identity::from_secret_bytes(seed);
  zu_cap::Chain chain;
  for (std::size_t i = 0; i < links; ++i) {
    std::optional<zu_cap::LinkId> parent;
    // Each link after the first names the id of the one before it; the first has no parent and is
    // the root of the chain.
    if (!chain.empty()) parent = chain.back().id();
    chain.push_back(zu_cap::SignedCapability::issue(id, id.public_key(), {"exec"}, zu_cap::Resource::any(), {}, i, parent));
  }
  return zu_cap::encode_chain(chain);
}

// ---- policy -----------------------------------------------------------------

// A FIFO planted where a command reads its data: the command ends at once
// with the reason instead of waiting for a writer that never comes.
TEST_F(ZuIamCommands, AFifoAtADataFileEndsTheCommandAtOnce) {
  struct Case {
    std::vector<std::string> args;
    fs::path file;  // under the data directory
  };
  for (const Case& c : std::vector<Case>{{{"wallet", "list"}, "wallet.toml"},
                                         {{"root", "list"}, "iam/roots.json"},
                                         {{"device", "list"}, "iam/devices.json"},
                                         {{"name", "ls"}, "names.json"}}) {
    // Each case has its own directory, such as "fifo-wallet", so a FIFO left by one case cannot
    // affect the next.
    const std::string data = "fifo-" + c.args[0];
    // mkfifo creates no missing directories, and two of the files lie one level down in iam/.
    fs::create_directories((tmp_ / data / c.file).parent_path());
    ASSERT_EQ(::mkfifo((tmp_ / data / c.file).c_str(), 0600), 0) << c.file;
    Finished r = run(data, c.args);
    // A command blocked on opening the FIFO would show here as a timeout, which tells it apart
    // from one that ended with the wrong status.
    EXPECT_FALSE(r.timed_out) << c.args[0];
    EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find((tmp_ / data / c.file).string() + " is not a regular file"), std::string::npos)
        << c.args[0] << ": " << r.err;
  }
}

TEST_F(ZuIamCommands, PolicyNewPipesIntoValidate) {
  Finished made = run("d", {"policy", "new", "--action", "*"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Without any condition options the statement has no "conditions" member at all, not an empty
  // one.
  EXPECT_EQ(made.out,
            "{\n  \"version\": \"zu-iam-policy-v1\",\n  \"statements\": [\n    {\n      \"effect\": \"Allow\",\n"
            "      \"actions\": [\n        \"*\"\n      ],\n      \"resource\": \"any\"\n    }\n  ]\n}\n");
  // With no file argument, validate reads the document from standard input, which is the third
  // argument of run.
  Finished checked = run("d", {"policy", "validate"}, made.out);
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "OK: 1 statement(s); compiles to 1 capability grant(s)\n");
  EXPECT_EQ(checked.err, "");
  // No key is needed or made.
  EXPECT_FALSE(fs::exists(tmp_ / "d" / "identity"));
}

TEST_F(ZuIamCommands, PolicyValidateCountsScopesAndRefuses) {
  const fs::path doc = tmp_ / "p.json";
  write_text(doc, R"({"version": "zu-iam-policy-v1", "statements": [
      {"actions": ["exec"], "resource": "any"}, {"actions": ["sync"], "resource": "any"},
      {"actions": ["db:*"], "resource": {"tag": "gpu"}}]})");
  // The count of grants is by resource: the exec and sync statements both cover "any" and share
  // one grant, and the db:* statement on tag gpu needs its own, so 3 statements give 2 grants. The
  // statements leave out "effect", which is accepted as allowing.
  Finished ok = run("d", {"policy", "validate", doc.string()});
  EXPECT_EQ(ok.out, "OK: 3 statement(s); compiles to 2 capability grant(s)\n") << ok.err;

  // The document has no "version" and still gets as far as compiling. There the window is refused
  // because it would open at 20 and close at 10.
  write_text(doc, R"({"statements": [
      {"actions": ["exec"], "resource": "any", "conditions": {"not_before": 20, "not_after": 10}}]})");
  expect_failure(run("d", {"policy", "validate", doc.string()}),
                 "Error: policy does not compile to a grant: bad policy: not_after is before not_before (the grant "
                 "would never be valid)\n");
  // The version is refused while the document is read, so the message lacks the "does not compile"
  // prefix of the cases around it.
  write_text(doc, R"({"version": "zu-iam-policy-v9", "statements": []})");
  expect_failure(run("d", {"policy", "validate", doc.string()}),
                 "Error: bad policy: unsupported policy version 'zu-iam-policy-v9' (expected 'zu-iam-policy-v1')\n");
  write_text(doc, R"({"statements": [{"effect": "Deny", "actions": ["exec"], "resource": "any"}]})");
  expect_failure(run("d", {"policy", "validate", doc.string()}),
                 "Error: policy does not compile to a grant: Effect::Deny is not expressible as a capability; model "
                 "deny by not granting the action\n");
  expect_failure(run("d", {"policy", "validate"}, ""),
                 "Error: bad policy: policy JSON did not parse: EOF while parsing a value at line 1 column 0\n");
  expect_failure(run("d", {"policy", "validate", (tmp_ / "none").string()}),
                 "Error: reading " + (tmp_ / "none").string() +
                     "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // Documents beyond the store's bound are refused before parsing.
  ASSERT_EQ(::truncate(doc.c_str(), 64 * 1024 * 1024 + 1), 0);
  expect_failure(run("d", {"policy", "validate", doc.string()}),
                 "Error: reading " + doc.string() + "\n\nCaused by:\n    File too large (os error 27)\n");
}

TEST_F(ZuIamCommands, PolicyNewRefusesUnknownResources) {
  expect_failure(run("d", {"policy", "new", "--action", "exec", "--resource", "node:abc"}),
                 "Error: bad resource: resource 'node:abc' is not a known form\n");
  // Both offsets count from now, so the grant would start 50 seconds after it had ended.
  expect_failure(run("d", {"policy", "new", "--action", "exec", "--activates-in", "100", "--expires-in", "50"}),
                 "Error: bad policy: not_after is before not_before (the grant would never be valid)\n");
  // An action the program does not know is still written to the document with status 0. This
  // differs from `grant`, where the wildcard kv:* is refused when it matches no known action.
  Finished foreign = run("d", {"policy", "new", "--action", "foo:bar", "--resource", "tag:x", "--max-cpu", "2"});
  EXPECT_EQ(foreign.status, 0);
  EXPECT_NE(foreign.out.find("\"foo:bar\""), std::string::npos);
  EXPECT_NE(foreign.out.find("\"resource\": {\n        \"tag\": \"x\"\n      },"), std::string::npos) << foreign.out;
  EXPECT_NE(foreign.out.find("\"conditions\": {\n        \"max_cpu\": 2\n      }"), std::string::npos);
}

// ---- grant and inspect --------------------------------------------------------

TEST_F(ZuIamCommands, GrantPrintsATokenThatInspectSummarises) {
  const std::string id = node_id("a");
  // The node grants to itself, so the same id is expected as root issuer and as audience in the
  // outputs below. The nonce is fixed because the JSON output repeats it.
  const std::string token = grant("a", {"--to", id, "--action", "exec", "--nonce", "1"});
  Finished summary = run("a", {"policy", "inspect", token});
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_EQ(summary.out, "root issuer : " + id + "\naudience    : " + id +
                             "\ndepth       : 1\nabilities   : exec\nresource    : *\nexpires     : never\n");

  // A grant without expiry has "not_after" 0 in JSON, where the text summary prints "never".
  Finished json = run("a", {"policy", "inspect", token, "--json"});
  EXPECT_EQ(json.out, "{\n  \"root_issuer\": \"" + id + "\",\n  \"audience\": \"" + id +
                          "\",\n  \"depth\": 1,\n  \"abilities\": [\n    \"exec\"\n  ],\n  \"resource\": \"*\",\n"
                          "  \"not_after\": 0,\n  \"links\": [\n    {\n      \"issuer\": \"" + id +
                          "\",\n      \"audience\": \"" + id +
                          "\",\n      \"abilities\": [\n        \"exec\"\n      ],\n      \"resource\": \"*\",\n"
                          "      \"nonce\": 1,\n      \"not_after\": 0\n    }\n  ]\n}\n");

  // `grant --json` prints one compact line with its keys in alphabetical order, unlike the
  // indented output of inspect. With the same key, nonce and scope and no time limits, the second
  // run must produce the very token of the first, so the two can be compared as text.
  Finished with_json = run("a", {"grant", "--to", id, "--action", "exec", "--nonce", "1", "--json"});
  EXPECT_EQ(with_json.out, "{\"scope\":{\"abilities\":[\"exec\"],\"audience\":\"" + id +
                               "\",\"depth\":1,\"links\":[{\"abilities\":[\"exec\"],\"audience\":\"" + id +
                               "\",\"issuer\":\"" + id +
                               "\",\"nonce\":1,\"not_after\":0,\"resource\":\"*\"}],\"not_after\":0,\"resource\":\"*\","
                               "\"root_issuer\":\"" + id + "\"},\"token\":\"" + token + "\"}\n");
}

// A token from someone else is summarised before anything is verified: the
// texts it carries reach the screen with control characters as escapes, and
// bidi controls too (one that reverses "daer:bd" would show "db:read").
TEST_F(ZuIamCommands, SummariesShowControlCharactersInATokenAsEscapes) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto issuer = zu_identity::Identity::from_secret_bytes(seed);
  // The token is built in the test so that its texts are exactly these bytes. The literals are
  // split after \x9B and \xAE because a hex escape in C++ runs on over following hex digits: the
  // "1" of "1m" and the "dae" of "daer" would be taken into it. The bytes C2 9B are U+009B and E2
  // 80 AE are U+202E in UTF-8.
  const zu_cap::Chain chain = {zu_cap::SignedCapability::issue(
      issuer, issuer.public_key(), {"exec\x1b]0;owned\x07", "os\xC2\x9B" "1m", "\xE2\x80\xAE" "daer:bd"},
      zu_cap::Resource::all_of({"g\x1b[2J", "h"}), {}, 1, std::nullopt)};
  const std::string token = zu_cap::encode_chain(chain);
  const std::string shown = "abilities   : exec\\u{1b}]0;owned\\u{7}, os\\u{9b}1m, \\u{202e}daer:bd\n"
                            "resource    : all-of:g\\u{1b}[2J,h\n";

  Finished inspect = run("a", {"policy", "inspect", token});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_NE(inspect.out.find(shown), std::string::npos) << inspect.out;
  // The wallet takes the token with its odd texts unchanged; the escaping belongs to the display,
  // which is why show is checked after add.
  ASSERT_EQ(run("a", {"wallet", "add", "w", zu::hex_encode(issuer.public_key()), token}).status, 0);
  Finished show = run("a", {"wallet", "show", "w"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find(shown), std::string::npos) << show.out;
}

// A name given on the command line comes back in the line that confirms the
// change as the listings show it: control characters as escapes, never as
// commands to the terminal.
TEST_F(ZuIamCommands, ConfirmationsShowControlCharactersInNamesAsEscapes) {
  const std::string node = node_id("d");
  const std::string token = grant("d", {"--to", node, "--action", "exec", "--nonce", "1"});
  const fs::path policy = tmp_ / "policy.json";
  write_text(policy, R"({"statements": [{"actions": ["exec"], "resource": "any"}]})");
  const std::string name = "x\x1b]0;t\x07";
  const std::string shown = "x\\u{1b}]0;t\\u{7}";
  // The steps run in order in one data directory and build on each other: the capability is stored
  // before it is shown and removed, the role is put before it is attached, and the second device
  // is requested, approved and then revoked. Removing the capability a second time finds nothing,
  // yet still ends with status 0.
  const struct {
    std::vector<std::string> args;
    std::string out;  // the start of standard output
  } steps[] = {
      {{"wallet", "add", name, node, token}, "stored capability '" + shown + "' for node "},
      {{"wallet", "show", name}, "alias    : " + shown + "\n"},
      {{"wallet", "rm", name}, "removed capability '" + shown + "'\n"},
      {{"wallet", "rm", name}, "no capability aliased '" + shown + "'\n"},
      {{"role", "put", name, "--policy", policy.string()}, "put role '" + shown + "' (catalog version "},
      {{"role", "attach", node, name}, "attached role '" + shown + "' to " + node + "\n"},
      {{"role", "detach", node, name}, "detached role '" + shown + "' from " + node + "\n"},
      {{"role", "rm", name}, "removed role '" + shown + "'\n"},
      {{"device", "claim", "--pub", "AAAA", name}, "claimed device '" + shown + "' as admin (node_id="},
      {{"device", "request", "--pub", "AAAA", name + "2"}, "device '" + shown + "2' is now pending (node_id="},
      {{"device", "approve", name + "2"}, "approved device '" + shown + "2' (now admin)\n"},
      {{"device", "revoke", name + "2"}, "revoked device '" + shown + "2'\n"},
  };
  for (const auto& step : steps) {
    Finished r = run("d", step.args);
    EXPECT_EQ(r.status, 0) << step.args[0] << " " << step.args[1] << ": " << r.err;
    // Only the beginning is compared, because some lines go on with a node id or a catalog version
    // that the table does not spell out.
    EXPECT_TRUE(r.out.starts_with(step.out)) << step.args[0] << " " << step.args[1] << ": " << r.out;
  }
}

// The action to check often comes from the request being checked: the
// verdict line shows its control characters as escapes, never as commands to
// the terminal or to whatever reads the line.
TEST_F(ZuIamCommands, VerdictsShowControlCharactersInTheActionAsEscapes) {
  const std::string requester = node_id("r");
  const std::string action = "x\x1b]0;t\x07";
  const std::string shown = "x\\u{1b}]0;t\\u{7}";
  // Both tokens come from node d for the same requester and differ in the granted action and the
  // nonce, so the action alone decides between the two verdicts below.
  const std::string exact = grant("d", {"--to", requester, "--action", action, "--nonce", "1"});
  const std::string other = grant("d", {"--to", requester, "--action", "exec", "--nonce", "2"});
  // Both verdicts go to standard output, and the exit status carries the decision: 0 for ALLOW and
  // 1 for DENY. verify runs in d's directory, so d is the node named in the ALLOW line.
  const struct {
    std::string token;
    int status;
    std::string out;
  } cases[] = {
      {exact, 0, "ALLOW: " + requester + " may '" + shown + "' on " + node_id("d") + "\n"},
      {other, 1, "DENY: denied: capability does not grant '" + shown + "'\n"},
  };
  for (const auto& c : cases) {
    Finished r = run("d", {"verify", "--token", c.token, "--requester", requester, "--action", action,
                           "--no-revocation-check"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(ZuIamCommands, AttenuationNarrowsAndRefusesWiderAbilities) {
  // Authority passes from a to b to c: a issues the parent to b, and b then tries to delegate it
  // to c.
  const std::string a = node_id("a"), b = node_id("b"), c = node_id("c");
  const std::string parent = grant("a", {"--to", b, "--action", "exec", "--resource", "tag:gpu", "--nonce", "1"});

  // The resource equals the parent's, so the added "sync" is the only thing that widens the grant.
  expect_failure(run("b", {"grant", "--to", c, "--action", "exec", "--action", "sync", "--resource", "tag:gpu",
                           "--nonce", "2", "--parent", parent}),
                 "Error: attenuation would amplify authority: child abilities [\"exec\", \"sync\"] exceed parent "
                 "[\"exec\"]\n");
  // Leaving out --resource asks for any resource, which is wider than the parent's tag:gpu even
  // though the action is the same.
  expect_failure(run("b", {"grant", "--to", c, "--action", "exec", "--nonce", "2", "--parent", parent}),
                 "Error: attenuation would amplify authority: child resource is broader than the parent resource\n");
  // Abilities and resource would fit here, but c is the one signing and the parent was issued to
  // b.
  expect_failure(run("c", {"grant", "--to", c, "--action", "exec", "--resource", "tag:gpu", "--nonce", "2",
                           "--parent", parent}),
                 "Error: attenuation would amplify authority: delegating identity does not hold the parent grant "
                 "(not its audience)\n");

  // all-of:gpu,eu demands both tags, so it covers no more than tag:gpu does and is accepted. The
  // summary keeps a as root issuer, names c as audience and counts 2 links.
  const std::string child =
      grant("b", {"--to", c, "--action", "exec", "--resource", "all-of:gpu,eu", "--nonce", "2", "--parent", parent});
  Finished summary = run("c", {"policy", "inspect", child});
  EXPECT_EQ(summary.out, "root issuer : " + a + "\naudience    : " + c +
                             "\ndepth       : 2\nabilities   : exec\nresource    : all-of:gpu,eu\nexpires     : never\n");
}

// A parent of as many links as any checker takes: its child would have one
// more, a token that nothing decodes, so it is refused when it is made.
TEST_F(ZuIamCommands, AttenuationRefusesAChildDeeperThanTheLimit) {
  fs::create_directories(tmp_ / "deep" / "identity");
  // The key is 32 raw bytes of value 9, the seed used by deep_chain. It has to be in place before
  // node_id runs, so that the node takes this identity instead of getting a key of its own.
  write_text(tmp_ / "deep" / "identity" / "node.key", std::string(32, '\x09'));
  const std::string self = node_id("deep");
  for (const bool json : {false, true}) {
    // 64 links still decode, so the refusal comes from the child, which would be link 65. Both
    // output forms are tried so that neither prints a token past the limit.
    std::vector<std::string> args{"grant", "--to", self, "--action", "exec", "--parent", deep_chain(64), "--nonce", "70"};
    if (json) args.emplace_back("--json");
    expect_failure(run("deep", args),
                   "Error: malformed capability chain: chain depth 65 exceeds the 64-link limit\n");
  }
  // One link fewer leaves room for the child.
  const std::string child = grant("deep", {"--to", self, "--action", "exec", "--parent", deep_chain(63), "--nonce", "70"});
  EXPECT_NE(run("deep", {"policy", "inspect", child}).out.find("\ndepth       : 64\n"), std::string::npos);
}

TEST_F(ZuIamCommands, GrantRefusals) {
  const std::string id = node_id("a");
  expect_failure(run("a", {"grant", "--to", "xyz", "--action", "exec", "--nonce", "1"}),
                 "Error: parsing --to\n\nCaused by:\n    principal 'xyz' is not valid hex\n");
  expect_failure(run("a", {"grant", "--to", id, "--nonce", "1"}), "Error: provide --action (one or more) or --role\n");
  // "00" is no token and no role "r" has been put, yet the message is about the combination: that
  // check comes before either value is looked at.
  expect_failure(run("a", {"grant", "--to", id, "--role", "r", "--parent", "00", "--nonce", "1"}),
                 "Error: --role mints a root grant and cannot be combined with --parent\n");
  expect_failure(run("a", {"grant", "--to", id, "--action", "exec", "--parent", "zz", "--nonce", "1"}),
                 "Error: decoding --parent: malformed capability chain: capability token is not valid hex\n");
  // (A token over the size limit cannot be passed as one argument on Linux;
  // the wallet's standard input covers that limit.)
  expect_failure(run("a", {"grant", "--to", id, "--action", "exec", "--parent", deep_chain(65), "--nonce", "1"}),
                 "Error: decoding --parent: malformed capability chain: chain depth 65 exceeds the 64-link limit\n");
  expect_failure(run("a", {"grant", "--to", id, "--action", "kv:*", "--nonce", "1"}),
                 "Error: bad action: wildcard 'kv:*' matched no action in the universe\n");
  // A grant that activates after it expires is never valid.
  expect_failure(
      run("a", {"grant", "--to", id, "--action", "exec", "--activates-in", "100", "--expires-in", "50", "--nonce", "1"}),
      "Error: bad policy: not_after is before not_before (the grant would never be valid)\n");
  // "00" is valid hex, so it passes the check that "zz" fails above and is refused only when the
  // single byte is read as a chain.
  expect_failure(run("a", {"policy", "inspect", "00"}),
                 "Error: malformed capability chain: malformed capability chain: unexpected end of data\n");
}

// ---- sign -------------------------------------------------------------------

TEST_F(ZuIamCommands, SignNeedsAnExistingKey) {
  expect_failure(run("s", {"sign", "--action", "exec"}),
                 "Error: no identity/node.key under " + (tmp_ / "s" / "identity").string() + ": nothing to sign with\n");
  // The failed command must not leave a new key behind, or a second run would sign with an
  // identity nobody set up.
  EXPECT_FALSE(fs::exists(tmp_ / "s" / "identity" / "node.key"));
}

TEST_F(ZuIamCommands, SignPrintsABoundProofWhoseSignatureVerifies) {
  const std::string id = node_id("s");
  const fs::path body = tmp_ / "body";
  write_text(body, "hello");
  // Given in upper case and with a space on both sides; the signed message must hold it trimmed
  // and in lower case, as the on_node check below expects.
  const std::string target(64, 'C');
  Finished r = run("s", {"sign", "--action", "kv:write", "--on-node", " " + target + " ", "--method", "post", "--path",
                         "/x", "--body-file", body.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // {"nonce":"<32>","pop_msg":"<hex>","pop_sig":"<128>","requester":"<64>","time":<n>}
  ASSERT_EQ(r.out.rfind("{\"nonce\":\"", 0), 0u) << r.out;
  // The opening {"nonce":" is 10 characters long, so the 32 characters of the nonce start at index
  // 10.
  const std::string nonce = r.out.substr(10, 32);
  // The separators ","pop_msg":" and ","pop_sig":" are 13 characters each, so adding 13 moves from
  // the start of the separator to the start of the value.
  const auto msg_at = r.out.find("\",\"pop_msg\":\"") + 13;
  const auto sig_at = r.out.find("\",\"pop_sig\":\"") + 13;
  // sig_at - 13 is where the message's closing quote stands, so the length is counted from msg_at
  // up to that quote.
  const std::string msg_hex = r.out.substr(msg_at, sig_at - 13 - msg_at);
  // A signature of 64 bytes takes 128 hex digits.
  const std::string sig_hex = r.out.substr(sig_at, 128);
  const std::string tail = "\",\"requester\":\"" + id + "\",\"time\":";
  EXPECT_EQ(r.out.substr(sig_at + 128, tail.size()), tail);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");

  const auto msg_bytes = zu::hex_decode(msg_hex).value();
  const std::string text(msg_bytes.begin(), msg_bytes.end());
  auto parsed = zu_iam::pop::PopMessage::parse(zu::as_bytes(text));
  ASSERT_TRUE(std::holds_alternative<zu_iam::pop::PopMessage>(parsed)) << text;
  const auto& m = std::get<zu_iam::pop::PopMessage>(parsed);
  EXPECT_EQ(m.action, "kv:write");
  EXPECT_EQ(m.on_node, std::string(64, 'c'));
  EXPECT_EQ(m.requester, id);
  EXPECT_EQ(m.nonce, nonce);
  // The method is signed as typed; "post" is not turned into upper case.
  EXPECT_EQ(m.method, "post");
  EXPECT_EQ(m.path, "/x");
  // The SHA-256 of the five bytes "hello", with no line feed added.
  EXPECT_EQ(m.body_sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // Parsing and writing again must give the signed bytes back exactly, since the signature covers
  // the text and not the parsed fields.
  EXPECT_EQ(text, m.to_text());
  EXPECT_NE(text.back(), '\n');

  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> sig{};
  ASSERT_TRUE(zu::hex_decode_into(id, key));
  ASSERT_TRUE(zu::hex_decode_into(sig_hex, sig));
  EXPECT_TRUE(zu_identity::verify(key, zu::as_bytes(text), sig));
  std::string tampered = text;
  // The choice guarantees that the last character really changes. Here the text ends with the body
  // digest, whose last digit is 4, so it becomes 5 and the same signature must no longer verify.
  tampered.back() = tampered.back() == '4' ? '5' : '4';
  EXPECT_FALSE(zu_identity::verify(key, zu::as_bytes(tampered), sig));

  // A second run with the same key must draw a new nonce; only those 32 characters are compared.
  Finished again = run("s", {"sign", "--action", "kv:write"});
  EXPECT_NE(again.out.substr(10, 32), nonce);
}

TEST_F(ZuIamCommands, SignHeadersAndDefaults) {
  const std::string id = node_id("s");
  // "-" reads the body from standard input, which is empty here. An empty body still has a digest,
  // the well-known SHA-256 of no bytes, expected below.
  Finished r = run("s", {"sign", "--action", "exec", "--headers", "--body-file", "-"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind("X-ZU-Requester: " + id + "\nX-ZU-Pop-Msg: ", 0), 0u) << r.out;
  // "X-ZU-Pop-Msg: " is 14 characters long, and the value runs to the next line feed.
  const auto msg_at = r.out.find("X-ZU-Pop-Msg: ") + 14;
  const auto msg_end = r.out.find('\n', msg_at);
  auto bytes = zu::hex_decode(r.out.substr(msg_at, msg_end - msg_at)).value();
  const std::string text(bytes.begin(), bytes.end());
  // Without --on-node the proof is bound to the signer's own id, so on_node and requester are
  // equal.
  EXPECT_NE(text.find("\non_node=" + id + "\nrequester=" + id + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nmethod=\npath=\nbody_sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
            std::string::npos);
  EXPECT_EQ(r.out.substr(msg_end + 1, 14), "X-ZU-Pop-Sig: ");
  // After the message line come its line feed, the 14 characters of the last header name, 128 hex
  // digits and one line feed, so nothing may follow the signature.
  EXPECT_EQ(r.out.size(), msg_end + 1 + 14 + 128 + 1);

  Finished plain = run("s", {"sign", "--action", "exec", "--headers"});
  const auto at = plain.out.find("X-ZU-Pop-Msg: ") + 14;
  auto plain_bytes = zu::hex_decode(plain.out.substr(at, plain.out.find('\n', at) - at)).value();
  const std::string plain_text(plain_bytes.begin(), plain_bytes.end());
  // Without --body-file no digest is claimed: the message ends right after the 13 characters
  // "\nbody_sha256=". This keeps "no body given" distinct from the empty body above.
  EXPECT_EQ(plain_text.substr(plain_text.size() - 13), "\nbody_sha256=");

  // A line feed in a value would sign a message no verifier can read.
  for (const std::string option : {"--action", "--method", "--path"}) {
    // The message has one name=value pair per line, so this value would add a second body_sha256
    // line to it.
    std::vector<std::string> args{"sign", option, "x\nbody_sha256="};
    // When another option is under test, a valid action is supplied too, so that the line feed is
    // what gets refused.
    if (option != "--action") args.insert(args.end(), {"--action", "exec"});
    expect_failure(run("s", args),
                   "Error: " + option + " holds a line feed, which a proof cannot carry: no verifier would accept it\n");
  }
  expect_failure(run("s", {"sign", "--action", "exec", "--on-node", "abc"}),
                 "Error: parsing --on-node\n\nCaused by:\n    principal 'abc' is not valid hex\n");
  // A body file that cannot be read stops the command, so no proof is printed with its digest left
  // empty.
  expect_failure(run("s", {"sign", "--action", "exec", "--body-file", (tmp_ / "none").string()}),
                 "Error: reading " + (tmp_ / "none").string() +
                     "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

}  // namespace
