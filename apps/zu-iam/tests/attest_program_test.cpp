// `zu-iam attest` as a whole process: the Google sign-in against our
// loopback OpenID provider (HTTPS with a test authority, RS256 keys made by
// the test) with a scripted browser, then show and verify.

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_browser.hpp"
#include "oidc_provider.hpp"
#include "program_runner.hpp"
#include "zu/hex.hpp"
#include "zu_iam/attest/held.hpp"
#include "zu_iam_core/attestation.hpp"
#include "zu_json/json.hpp"

namespace {

using namespace zu_iam_testing;
namespace attestation = zu_iam_core::attestation;

// Each test drives the built program as separate processes, and all state passes between runs
// through directories under tmp_. A data name such as "a" or "b" picks one node's directory, so
// repeated calls with the same name see what earlier ones stored, while different names act as
// different nodes.
class ZuIamAttestCommand : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    provider_.emplace();
  }
  // Built anew on each call from the current provider_, so a test that replaces the provider gets
  // the new one's settings in its next run. provider_ must hold a value here.
  Env env() {
    Env e = home();
    for (auto& [name, value] : browser_env(tmp_ / "browser", *provider_)) e[name] = value;
    return e;
  }
  // Entries of extra are written last, so they win over the home and browser settings. The data
  // directory option goes before the subcommand, and args holds only what follows "attest".
  Finished attest(const std::string& data, std::vector<std::string> args, std::optional<std::string> input = {},
                  Env extra = {}) {
    args.insert(args.begin(), {"--data-dir", (tmp_ / data).string(), "attest"});
    Env e = env();
    for (auto& [name, value] : extra) e[name] = value;
    return Process(args, std::move(input), e).wait();
  }
  // The same with a terminal as standard input.
  Finished attest_at_terminal(const std::string& data, std::vector<std::string> args) {
    // execve takes the argument vector as it is, so the program path has to be put in as argument
    // zero here.
    args.insert(args.begin(), {program().string(), "--data-dir", (tmp_ / data).string(), "attest"});
    std::vector<std::string> env_strings;
    const Env e = env();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      // An inherited variable is dropped when e names it at all, even without a value. With A=1
      // inherited and A mapped to nullopt, A is skipped here and not added below, so the child
      // does not see it. With a value, the child gets just the new one.
      if (e.count(text.substr(0, text.find('='))) == 0) env_strings.push_back(text);
    }
    for (const auto& [name, value] : e) {
      if (value) env_strings.push_back(name + "=" + *value);
    }
    // These arrays point into env_strings and args, which must not change until execve has run.
    // Both end in a null pointer, as execve requires. They are filled before the fork, leaving the
    // child only system calls to make.
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string out = (tmp_ / "tty-out").string(), err = (tmp_ / "tty-err").string();
    int master = -1;
    // forkpty makes the new terminal the child's descriptors 0, 1 and 2. The child then moves 1
    // and 2 to files, so only standard input remains a terminal.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      // Files keep the two streams apart and free of the terminal's newline translation, so exact
      // text can be compared. O_TRUNC clears the output of an earlier call in the same test.
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(r, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // The master stays open until the child has ended, since closing it earlier would hang up the
    // child's terminal. Nothing is ever written to it, so the command has to finish without
    // waiting for typed input.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    Finished r;
    // An exit status of 127 means execve failed, and -1 means the child did not exit normally, for
    // example because a signal ended it.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = file_text(tmp_ / "tty-out");
    r.err = file_text(tmp_ / "tty-err");
    return r;
  }
  // The node key of a data directory, to sign attestations as that node.
  zu_identity::Identity node_key(const std::string& data) {
    // The key is created if the directory has none yet, so a test may sign as a node before any
    // command has run there.
    return *zu_identity::Identity::load_or_generate(tmp_ / data / "identity");
  }

  // Optional so that a test can tear the provider down and start another with different options.
  std::optional<OidcProvider> provider_;
};

// The steps share data directory "a" and build on each other: one attestation is held after the
// first sign-in, two after one for another subject, and still two after repeating that one.
TEST_F(ZuIamAttestCommand, GoogleSignInEndsInAStoredAttestation) {
  const std::string id = node_id("a");
  Finished r = attest("a", {"google", "--days", "0"});
  ASSERT_EQ(r.status, 0) << r.err << file_text(tmp_ / "browser" / "browser.err");
  const fs::path stored = tmp_ / "a" / "iam" / "attestations.json";
  const std::string note = "note: ZU_IAM_GOOGLE_BASE_URL is set: signing in with the OpenID provider at " +
                           provider_->base_url() + ", not with Google\n";
  EXPECT_TRUE(r.err.starts_with(note)) << r.err;
  EXPECT_NE(r.err.find("open this URL in your browser to continue with Google:\n  " + provider_->base_url() +
                       "/o/oauth2/v2/auth?client_id=test-client.apps.example&"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("attested: subject " + id + " holds a Google-verified email (level 1, social) \xE2\x80\x94 "
                       "provider " + id + " (this node). Stored in " + stored.string() +
                       "; the JSON below is the attestation the subject carries:\n"),
            std::string::npos)
      << r.err;
  auto printed = zu_json::from_text<attestation::Attestation>(r.out);
  ASSERT_TRUE(printed) << r.out;
  // Standard output must be the JSON and nothing else. Writing the parsed value out again and
  // comparing bytes also catches a field the parser would drop.
  EXPECT_EQ(r.out, printed->serialize_pretty() + "\n");
  // The claim carries a hash of the address, not the address itself.
  EXPECT_EQ(printed->body.claim, attestation::Claim(attestation::claim::EmailVerified{
                                     attestation::email_hash("ann@example.com")}));
  EXPECT_EQ(printed->body.expires, 0u);
  // The expected pseudonym depends on the provider's port, so it is computed from the running
  // provider instead of being a fixed string.
  EXPECT_EQ(printed->body.pseudonym,
            attestation::pseudonym(printed->body.provider, "google-oidc:127.0.0.1:" + std::to_string(provider_->port()),
                                   "sub-123"));
  auto held = zu_iam::attest::load_held(tmp_ / "a" / "iam");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->attestations(), std::vector<attestation::Attestation>{*printed});
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // show: one line per held attestation.
  Finished shown = run("a", {"attest", "show"});
  EXPECT_EQ(shown.status, 0);
  // Identifiers are cut to 16 characters and an ellipsis. Subject and provider are the same here
  // because the node attests itself, and an expiry of 0 is shown as "never".
  EXPECT_EQ(shown.out, "[0] EmailVerified(\"" + attestation::email_hash("ann@example.com") + "\") level=1 subject=" +
                           id.substr(0, 16) + "\xE2\x80\xA6 provider=" + id.substr(0, 16) + "\xE2\x80\xA6 issued=" +
                           std::to_string(printed->body.issued) + " expires=never VALID\n");
  EXPECT_EQ(run("a", {"attest", "show", "--json"}).out,
            attestation::Attestation::list_to_json_pretty(held->attestations()) + "\n");

  // --json about another subject: one compact line; the first stays held.
  const std::string other(64, 'b');
  Finished json = attest("a", {"google", "--subject", other, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The first newline is also the last character, so the JSON takes a single line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
  EXPECT_EQ(json.err.find("attested:"), std::string::npos);
  // The provider named by ZU_IAM_GOOGLE_BASE_URL is said on every run.
  EXPECT_TRUE(json.err.starts_with(note)) << json.err;
  EXPECT_EQ(zu_iam::attest::load_held(tmp_ / "a" / "iam")->attestations().size(), 2u);
  // Again for the same subject: replaced, not added.
  ASSERT_EQ(attest("a", {"google", "--subject", other, "--json"}).status, 0);
  EXPECT_EQ(zu_iam::attest::load_held(tmp_ / "a" / "iam")->attestations().size(), 2u);

  // verify -: valid, then tampered.
  Finished valid = attest("a", {"verify", "-"}, printed->serialize());
  // The compact form is piped in here and the indented form below, so both layouts are read. The
  // verdict line must equal the one from show, index included.
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out, shown.out);
  attestation::Attestation tampered = *printed;
  // The signature covers the level, so changing 1 to 2 without signing again must fail. The output
  // line still shows the claimed level beside the INVALID verdict.
  tampered.body.level = 2;
  Finished denied = attest("a", {"verify", "-"}, tampered.serialize_pretty());
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.out.find(" level=2 "), std::string::npos);
  EXPECT_NE(denied.out.find(" INVALID ("), std::string::npos) << denied.out;
  EXPECT_EQ(denied.err.rfind("DENY: ", 0), 0u) << denied.err;
  // Input must be exactly one JSON document. A second one is a parse error, reported with "Error:"
  // and not as a "DENY:" verdict.
  Finished two = attest("a", {"verify", "-"}, printed->serialize() + " " + printed->serialize());
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err.rfind("Error: parsing attestation JSON\n\nCaused by:\n    trailing characters", 0), 0u)
      << two.err;
}

// A day count whose seconds pass the 64-bit range ends at the largest time
// instead of wrapping into a short or past expiry.
TEST_F(ZuIamAttestCommand, ADayCountPastTheRangeExpiresAtTheLargestTime) {
  // This is the smallest such count: times 86400 it gives 18446744073709612800, which is 61184
  // above 2^64. Wrapped, it would add only about 17 hours, while one day fewer still fits.
  Finished r = attest("a", {"google", "--days", "213503982334602"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto printed = zu_json::from_text<attestation::Attestation>(r.out);
  ASSERT_TRUE(printed) << r.out;
  EXPECT_EQ(printed->body.expires, ~std::uint64_t{0});
}

// The browser gets what a desktop session needs to open the page, none of
// the secrets in our environment, and none of our sockets: it would keep
// the redirect listener bound for as long as it runs.
TEST_F(ZuIamAttestCommand, TheBrowserIsStartedWithoutOurSecrets) {
  Finished r = attest("a", {"google", "--json"}, {},
                      {{"ZU_IAM_GOOGLE_CLIENT_SECRET", "client-secret-value"},
                       {"ZU_API_TOKEN", "api-token-value"},
                       {"ZU_KV_CAPS", "kv-caps-value"},
                       {"DISPLAY", ":77"},
                       {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
                       {"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(r.status, 0) << r.err << file_text(tmp_ / "browser" / "browser.err");
  // The secret did reach the provider, in the token request.
  const auto form = provider_->token_form();
  // Finding the secret in the token request shows that the program had it, so its absence from the
  // browser's environment below means it was held back.
  EXPECT_NE(std::find(form.begin(), form.end(),
                      std::pair<std::string, std::string>{"client_secret", "client-secret-value"}),
            form.end());
  // The leading newline lets the first variable match the "\nNAME=" patterns too, which tie each
  // name to the start of a line.
  const std::string seen = "\n" + file_text(tmp_ / "browser" / "browser.env");
  // "ZU_" catches every variable with that prefix, including ones not set by this test.
  for (const char* secret : {"client-secret-value", "api-token-value", "kv-caps-value", "ZU_"}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " reached the browser:" << seen;
  }
  // PATH is compared only up to the first colon, as the scripted browser's directory comes first
  // and other entries follow.
  for (const std::string& kept : {"\nPATH=" + (tmp_ / "browser" / "bin").string() + ":", "\nHOME=" +
                                      (tmp_ / "home").string() + "\n", std::string("\nDISPLAY=:77\n"),
                                  "\nXDG_RUNTIME_DIR=" + (tmp_ / "run").string() + "\n",
                                  std::string("\nLC_ALL=C.UTF-8\n")}) {
    EXPECT_NE(seen.find(kept), std::string::npos) << kept << " did not reach the browser:" << seen;
  }
  const std::string fds = file_text(tmp_ / "browser" / "browser.fds");
  // Descriptor 0 must be listed, which proves the listing was written. Without this, an empty file
  // would pass the socket check.
  EXPECT_NE(fds.find(" 0 -> "), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

TEST_F(ZuIamAttestCommand, OnlyTrustedProvidersAreValid) {
  // Another node's attestation verifies by its signature but is not trusted
  // here until that node is one of the accepted roots.
  const std::string b = node_id("b");
  const auto foreign = attestation::Attestation::sign(node_key("b"), node_key("a").public_key(),
                                                      attestation::claim::EmailVerified{"h"}, 1, {}, 100, 0, 100);
  // The signature holds by itself, so the INVALID verdict that follows can only come from the
  // missing trust in node b.
  ASSERT_TRUE(foreign.verify(0));
  Finished untrusted = attest("a", {"verify", "-"}, foreign.serialize());
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.out.find(" INVALID (provider " + b + " is not trusted by this node)\n"), std::string::npos)
      << untrusted.out;
  EXPECT_EQ(untrusted.err, "DENY: provider " + b + " is not trusted by this node\n");

  // Adding the root is the only change between the two runs; the same attestation is then
  // accepted.
  ASSERT_EQ(run("a", {"root", "add", b}).status, 0);
  Finished trusted = attest("a", {"verify", "-"}, foreign.serialize());
  EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
  EXPECT_NE(trusted.out.find(" VALID\n"), std::string::npos);
}

// Roots that cannot be read are reported as such, not as a provider that is
// not trusted.
TEST_F(ZuIamAttestCommand, UnreadableRootsAreNotAnUntrustedProvider) {
  const auto foreign = attestation::Attestation::sign(node_key("b"), node_key("a").public_key(),
                                                      attestation::claim::EmailVerified{"h"}, 1, {}, 100, 0, 100);
  ASSERT_EQ(run("a", {"root", "add", node_id("b")}).status, 0);
  // The root is added properly first and its file then cut to an opening brace, so reading it
  // fails although b had been accepted.
  write_text(tmp_ / "a" / "iam" / "roots.json", "{");
  Finished r = attest("a", {"verify", "-"}, foreign.serialize());
  EXPECT_EQ(r.status, 1);
  // The run stops before a verdict line is printed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: opening roots: ", 0), 0u) << r.err;
}

// With a terminal as standard input and no argument, verify turns to the stored attestations
// instead of reading input.
TEST_F(ZuIamAttestCommand, StoredAttestationsAtATerminal) {
  Finished nothing = attest_at_terminal("a", {"verify"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.err,
            "Error: nothing to verify: no attestation piped/named and none stored \xE2\x80\x94 run `zu-iam attest "
            "google` first\n");

  const auto key = node_key("a");
  zu_iam::attest::HeldFile file;
  // Signed by node a about itself, so no root has to be added. The expired one, with time 5, sits
  // between two that never expire, showing that a failure neither stops the listing nor affects
  // its neighbours.
  for (std::uint64_t expires : {0ull, 5ull, 0ull}) {
    file.attestations.push_back(attestation::Attestation::sign(key, key.public_key(), attestation::claim::UniqueHuman{},
                                                               3, {}, 1, expires, 1));
  }
  write_text(tmp_ / "a" / "iam" / "attestations.json", zu_json::to_pretty(file));
  Finished verified = attest_at_terminal("a", {"verify"});
  // One failure among three is enough for a failing exit status.
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(std::count(verified.out.begin(), verified.out.end(), '\n'), 3);
  EXPECT_NE(verified.out.find("[1] UniqueHuman level=3 "), std::string::npos);
  EXPECT_NE(verified.out.find(" expires=5 INVALID (attestation expired)\n"), std::string::npos) << verified.out;
  EXPECT_EQ(verified.err, "DENY: 1 attestation(s) failed offline verification\n");
  Finished shown = run("a", {"attest", "show"});
  EXPECT_EQ(shown.status, 0);
  // show prints the same lines, verdicts included, but exits with 0 because listing an expired
  // attestation is not an error.
  EXPECT_EQ(shown.out, verified.out);
}

TEST_F(ZuIamAttestCommand, FailuresStoreNothing) {
  // A token minted for another app.
  {
    ProviderOptions options;
    options.edit_claims = [](zu_json::Value& claims) { claims["aud"] = "another-app"; };
    // The next attest call builds its environment from the new provider, whose tokens name another
    // audience.
    provider_.reset();
    provider_.emplace(options);
  }
  Finished wrong_aud = attest("a", {"google"});
  EXPECT_EQ(wrong_aud.status, 1);
  EXPECT_NE(wrong_aud.err.find("\nError: ID token aud does not include this client id (token minted for another "
                               "app)\n"),
            std::string::npos)
      << wrong_aud.err;
  // This directory has had no successful sign-in, so the file would exist only if the rejected
  // token had been stored.
  EXPECT_FALSE(fs::exists(tmp_ / "a" / "iam" / "attestations.json"));

  // No client id anywhere: the environment's is blank and the vault is out of reach.
  Finished no_client = attest("a", {"google", "--node", "http://127.0.0.1:1"}, {},
                              {{"ZU_IAM_GOOGLE_CLIENT_ID", "  "}, {"ZU_KV_NODE", std::nullopt},
                               {"ZU_NET_RELAY", std::nullopt}});
  EXPECT_EQ(no_client.status, 1);
  // A client id of two spaces counts as empty, so the vault is tried next and fails at the given
  // node. The match stops at the colon, leaving the vault's own failure text open.
  EXPECT_NE(no_client.err.find("Error: no Google OAuth client id available. Tried, in order: (1) "
                               "$ZU_IAM_GOOGLE_CLIENT_ID \xE2\x80\x94 unset or empty; (2) vault ns 'iam:google' has "
                               "no readable 'google-client-id': "),
            std::string::npos)
      << no_client.err;
  EXPECT_NE(no_client.err.find("export ZU_IAM_GOOGLE_CLIENT_ID=<id>.apps.googleusercontent.com"), std::string::npos);
  // A malformed subject is refused with its own parse error.
  expect_failure(attest("a", {"google", "--subject", "xyz"}),
                 "Error: parsing --subject\n\nCaused by:\n    principal 'xyz' is not valid hex\n");
}

}  // namespace
