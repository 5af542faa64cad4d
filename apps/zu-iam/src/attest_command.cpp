/*
 * Issues, lists and checks attestations about a subject key. The Google path picks OAuth client
 * credentials, runs the sign-in, issues an attestation through this node's identity, checks it,
 * and adds it to the held store before printing it. Showing reads that store, while verifying
 * takes either one attestation from a file or stdin or the whole store. Both judge attestations
 * against the trusted providers and a single clock reading per run. JSON and result lines go to
 * stdout; notes, summaries and DENY messages go to stderr.
 */
#include "zu_iam/main/attest_command.hpp"

#include <unistd.h>

#include "zu/env.hpp"
#include "zu/hex.hpp"
#include "zu/overload.hpp"
#include "zu/saturating.hpp"
#include "zu/text.hpp"
#include "zu_iam/account/enroll.hpp"
#include "zu_iam/attest/google_flow.hpp"
#include "zu_iam/attest/held.hpp"
#include "zu_iam/attest/trust.hpp"
#include "zu_iam/attest/url.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/main/vault_context.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::main {
namespace {

using zu::saturating_mul;

namespace attestation = zu_iam_core::attestation;
using attestation::Attestation;
using Done = zu::Expected<void, zu::Error>;

constexpr const char* kClientIdVariable = "ZU_IAM_GOOGLE_CLIENT_ID";
constexpr const char* kClientSecretVariable = "ZU_IAM_GOOGLE_CLIENT_SECRET";
constexpr std::string_view kClientIdSecret = "google-client-id";
constexpr std::string_view kClientSecretSecret = "google-client-secret";
constexpr std::uint64_t kSecondsPerDay = 86'400;

// The secret stays empty when none is found or it is blank; the sign-in is then started with the
// id alone.
struct ClientCredentials {
  std::string id;
  std::optional<std::string> secret;
};

// Trimmed text of an environment variable; none when unset, not UTF-8 or blank.
std::optional<std::string> env_text(const char* name) {
  auto value = zu::env_var(name);
  if (!value) return std::nullopt;
  const std::string_view trimmed = zu::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  // Copies the text because the trimmed view points into value, which is destroyed on return.
  return std::string(trimmed);
}

// The secret's bytes as trimmed text (invalid UTF-8 as U+FFFD).
std::string secret_text(const zu_secrets::SecretBytes& bytes) {
  std::string text = attest::lossy_utf8(zu::as_text(bytes.view()));
  std::string out(zu::trim_unicode(text));
  // Clears the untrimmed working copy before its storage is released. The returned string has to
  // be built first, since the trim reads from this buffer.
  zu_secrets::wipe(text);
  return out;
}

// The reason fills in step (2) of the message: callers pass why the vault did not open, why the id
// could not be read, or that it was blank.
std::string no_client_id(std::string_view reason) {
  const std::string example = "<id>." + std::string(attest::kDesktopClientDomain);
  return "no Google OAuth client id available. Tried, in order: (1) $" + std::string(kClientIdVariable) +
         " \xE2\x80\x94 unset or empty; (2) " + std::string(reason) + ". Fix one: export " + kClientIdVariable + "=" +
         example + ", or store it once with `printf '%s' '" + example + "' | zu-iam secret put " +
         std::string(kClientIdSecret) + " --ns " + std::string(kGoogleVaultNamespace) +
         "` (a Desktop-app client's secret goes in '" + std::string(kClientSecretSecret) +
         "' the same way). Create the client in Google Cloud Console as type \"Desktop app\".";
}

// The environment first (the vault is then not consulted), else the vault
// namespace "iam:google" (or --ns).
boost::asio::awaitable<zu::Expected<ClientCredentials, zu::Error>> client_credentials(const Cli& cli,
                                                                                     const VaultArgs& args) {
  // The id decides the source for both values, so an id from the environment is never paired with
  // a secret from the vault. A secret variable set without an id is ignored.
  if (auto id = env_text(kClientIdVariable)) co_return ClientCredentials{*id, env_text(kClientSecretVariable)};
  // Works on a copy so the default namespace can be filled in while the caller's arguments stay
  // unchanged. The copy lives in the coroutine frame, which keeps ns valid across the awaits
  // below.
  VaultArgs vault_args = args;
  if (!vault_args.ns) vault_args.ns = std::string(kGoogleVaultNamespace);
  const std::string& ns = *vault_args.ns;
  auto vault = vault_context(cli, vault_args);
  if (!vault) {
    co_return zu::unexpected(zu::Error(
        no_client_id("vault ns '" + ns + "' could not be opened: " + account::error_chain_text(vault.error()))));
  }
  auto id_secret = co_await vault->open_secret(std::string(kClientIdSecret));
  if (!id_secret) {
    co_return zu::unexpected(zu::Error(no_client_id("vault ns '" + ns + "' has no readable '" +
                                                    std::string(kClientIdSecret) +
                                                    "': " + account::error_chain_text(id_secret.error()))));
  }
  ClientCredentials out{secret_text(id_secret->plaintext), std::nullopt};
  if (out.id.empty()) {
    co_return zu::unexpected(zu::Error(
        no_client_id("vault secret '" + std::string(kClientIdSecret) + "' in ns '" + ns + "' is empty")));
  }
  // Unlike the id, the client secret is optional: a failed read or a blank value leaves it unset
  // and raises no error.
  if (auto secret = co_await vault->open_secret(std::string(kClientSecretSecret))) {
    std::string text = secret_text(secret->plaintext);
    if (!text.empty()) out.secret = std::move(text);
  }
  co_return out;
}

zu::Expected<attest::Held, zu::Error> open_held(const Cli& cli) {
  auto iam = iam_dir_of(cli.data_dir);
  if (!iam) return zu::unexpected(std::move(iam).error());
  return attest::load_held(*iam);
}

boost::asio::awaitable<Done> google(const Cli& cli, const AttestGoogleArgs& args) {
  auto identity = store::load_identity(cli.data_dir);
  if (!identity) co_return zu::unexpected(std::move(identity).error());
  // The subject defaults to this node's own key, making the node attest itself. A --subject value
  // replaces it, and a malformed one ends the command before the vault is opened or the sign-in
  // starts.
  attestation::Key subject = identity->public_key();
  if (args.subject) {
    auto parsed = grant::parse_principal(*args.subject);
    if (!parsed) co_return zu::unexpected(zu::Error(parsed.error()).context("parsing --subject"));
    subject = *parsed;
  }
  auto credentials = co_await client_credentials(cli, args.vault);
  if (!credentials) co_return zu::unexpected(std::move(credentials).error());
  auto provider = attest::ProviderSettings::from_environment();
  if (!provider) co_return zu::unexpected(std::move(provider).error());
  // Said on every run: what follows is printed in Google's name.
  if (provider->from_variable) {
    write_stderr("note: " + std::string(attest::kBaseUrlVariable) + " is set: signing in with the OpenID provider at "
                 "https://" + provider->issuer_host + ", not with Google\n");
  }
  attest::FlowSettings settings;
  settings.provider = *provider;
  auto signed_in = co_await attest::google_flow(credentials->id, credentials->secret, settings);
  if (!signed_in) co_return zu::unexpected(std::move(signed_in).error());

  // Read after the sign-in, so time spent there does not shorten the lifetime. The same value
  // serves for issuing and for the check below.
  const std::uint64_t now = attest::now_secs();
  // For example, 30 days give 30 * 86400 = 2592000 seconds. A huge day count sticks at the
  // maximum, where plain multiplication would wrap round to an arbitrary, possibly short,
  // lifetime.
  const std::uint64_t ttl = saturating_mul(args.days, kSecondsPerDay);
  const Attestation issued = attest::google_attestation(*identity, subject, *signed_in, now, ttl, provider->label());
  // Checked before the store is opened, so an attestation that does not verify is neither kept nor
  // printed.
  if (auto checked = issued.verify(now); !checked) co_return zu::unexpected(attestation_check_context(checked.error()));
  auto held = open_held(cli);
  if (!held) co_return zu::unexpected(std::move(held).error());
  // Stored before anything reaches stdout: printed JSON therefore means the add succeeded. If the
  // later write fails, the attestation is still held.
  if (auto added = held->add(issued); !added) co_return zu::unexpected(std::move(added).error());

  if (args.json) co_return write_stdout(issued.serialize() + "\n");
  // The summary goes to stderr so that stdout carries JSON alone and can be piped into the verify
  // command.
  write_stderr("attested: subject " + issued.subject_hex() + " holds a Google-verified email (level " +
               std::to_string(issued.body.level) + ", social) \xE2\x80\x94 provider " + issued.provider_hex() +
               " (this node). Stored in " + held->path().string() +
               "; the JSON below is the attestation the subject carries:\n");
  co_return write_stdout(issued.serialize_pretty() + "\n");
}

}  // namespace

// Builds a new error from the message text, so prefix and cause form one message and the original
// is left untouched.
zu::Error attestation_check_context(const zu::Error& error) {
  return zu::Error("freshly issued attestation does not verify: " + error.message());
}

// Runs the trust check itself and turns a failure into an INVALID status with its reason, so a bad
// attestation still yields a line. An expiry of 0 prints as "never", and keys are cut to their
// first 16 hex digits, which is 8 bytes.
std::string attestation_line(std::uint64_t position, const Attestation& a, std::uint64_t now,
                             std::span<const attestation::Key> trusted) {
  auto checked = attestation::verify_trusted(a, trusted, now);
  const std::string status = checked ? "VALID" : "INVALID (" + checked.error().message() + ")";
  const std::string expires = a.body.expires == 0 ? "never" : std::to_string(a.body.expires);
  return "[" + std::to_string(position) + "] " + a.body.claim.debug() + " level=" + std::to_string(a.body.level) +
         " subject=" + a.subject_hex().substr(0, 16) + "\xE2\x80\xA6 provider=" + a.provider_hex().substr(0, 16) +
         "\xE2\x80\xA6 issued=" + std::to_string(a.body.issued) + " expires=" + expires + " " + status + "\n";
}

zu::Expected<void, zu::Error> attest_show(const Cli& cli, const AttestShowArgs& args) {
  auto held = open_held(cli);
  if (!held) return zu::unexpected(std::move(held).error());
  const auto& list = held->attestations();
  // JSON output returns before the trusted providers are loaded, so it carries no verdict and does
  // not depend on that lookup. An empty store prints as a list here, without the hint below.
  if (args.json) return write_stdout(Attestation::list_to_json_pretty(list) + "\n");
  if (list.empty()) return write_stdout("(no attestations held \xE2\x80\x94 run `zu-iam attest google`)\n");
  const std::uint64_t now = attest::now_secs();
  const auto trusted = attest::trusted_providers(cli.data_dir, now);
  if (!trusted) return zu::unexpected(trusted.error());
  std::string out;
  // An invalid entry changes only its own line; showing still succeeds.
  for (std::size_t i = 0; i < list.size(); ++i) out += attestation_line(i, list[i], now, *trusted);
  return write_stdout(out);
}

// Exit status 0 means everything examined passed and 1 means at least one was denied. An error is
// returned when no judgement could be completed, such as on unreadable input or failed output.
Outcome attest_verify(const Cli& cli, const AttestVerifyArgs& args) {
  const std::uint64_t now = attest::now_secs();
  const auto found = attest::trusted_providers(cli.data_dir, now);
  if (!found) return found.error();
  const auto& trusted = *found;
  const bool from_file = args.file && args.file->string() != "-";
  // A named file is read as such; "-" means stdin, and so does no file when stdin is not a
  // terminal. The held store is reached only with no file and a terminal, so a script with
  // redirected stdin gets the single-attestation path.
  const bool piped = (args.file && !from_file) || (!args.file && ::isatty(STDIN_FILENO) != 1);
  if (from_file || piped) {
    // Passes no path for both stdin cases, so "-" is not taken as a file name.
    auto bytes = read_input(from_file ? args.file : std::nullopt);
    if (!bytes) return std::move(bytes).error();
    auto read = zu_json::from_text<Attestation>(zu::trim_unicode(zu::as_text(*bytes)));
    if (!read) return read.error().to_error().context("parsing attestation JSON");
    auto checked = attestation::verify_trusted(*read, trusted, now);
    // Printed before the verdict is acted on, so a denied attestation still shows its details. A
    // failed write takes precedence over the verdict.
    if (auto written = write_stdout(attestation_line(0, *read, now, trusted)); !written) return written.error();
    if (!checked) {
      write_stderr("DENY: " + checked.error().message() + "\n");
      return ExitStatus{1};
    }
    return ExitStatus{0};
  }
  auto held = open_held(cli);
  if (!held) return std::move(held).error();
  const auto& list = held->attestations();
  if (list.empty()) {
    // An empty store is an error, because exiting 0 would report success with nothing checked.
    return zu::Error(
        "nothing to verify: no attestation piped/named and none stored \xE2\x80\x94 run `zu-iam attest google` "
        "first");
  }
  std::size_t failed = 0;
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Counts failures without stopping, so every entry gets a line. The line repeats the check
    // with the same time and trust list, which keeps count and statuses in agreement. With three
    // held and one failing, stdout has three lines, the count is 1 and the exit status is 1.
    if (!attestation::verify_trusted(list[i], trusted, now)) ++failed;
    out += attestation_line(i, list[i], now, trusted);
  }
  if (auto written = write_stdout(out); !written) return written.error();
  if (failed != 0) {
    write_stderr("DENY: " + std::to_string(failed) + " attestation(s) failed offline verification\n");
    return ExitStatus{1};
  }
  return ExitStatus{0};
}

// Each branch must yield the same awaitable type for the visit to compile, so the two synchronous
// commands run to completion and have their results wrapped by ready. The Google coroutine holds
// references to cli and command, which must outlive the await.
boost::asio::awaitable<Outcome> attest_command(const Cli& cli, const AttestCommands& command) {
  co_return co_await std::visit(
      zu::Overload{
          [&](const AttestGoogleArgs& a) { return outcome_after(google(cli, a)); },
          [&](const AttestShowArgs& a) { return ready(outcome_of(attest_show(cli, a))); },
          [&](const AttestVerifyArgs& a) { return ready(attest_verify(cli, a)); },
      },
      command.args);
}

}  // namespace zu_iam::main
