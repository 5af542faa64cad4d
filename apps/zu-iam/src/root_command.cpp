/*
 * Carries out the commands that manage the stored root keys and reissue a root token; root_command
 * picks the handler from the alternative held in the command's variant. The add, retire and rm
 * handlers parse the key before they open the store for update, so a malformed key ends the
 * command with the store untouched. list goes through the plain open_roots instead, and reissue
 * works from the stored identity and a given token. Handlers print their result to stdout and hand
 * a failure back to the caller as an error.
 */
#include "zu_iam/main/root_command.hpp"

#include "zu/clock.hpp"
#include "zu/overload.hpp"
#include "zu/saturating.hpp"
#include "zu/text.hpp"
#include "zu_iam/account/open_roots.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::main {
namespace {

using zu::saturating_add;

// Gives add, retire and rm the same error context for a key that does not parse.
zu::Expected<grant::NodeId, zu::Error> parse_root_key(const std::string& text) {
  auto key = grant::parse_principal(text);
  if (!key) return zu::unexpected(zu::Error(key.error()).context("parsing root key"));
  return *key;
}

zu::Expected<void, zu::Error> add(const Cli& cli, const RootAddArgs& args) {
  auto key = parse_root_key(args.key);
  if (!key) return zu::unexpected(std::move(key).error());
  const std::uint64_t now = zu::unix_s();
  // Zero stands for "no bound" in both fields, so a valid_in of 0 is stored as 0 and not as the
  // current time.
  const std::uint64_t not_before = args.valid_in == 0 ? 0 : saturating_add(now, args.valid_in);
  const std::uint64_t start = not_before != 0 ? not_before : now;
  // The lifetime runs from the start of validity, not from now. With now = 1000, valid_in = 100
  // and valid_for = 60 the window is 1100 to 1160; with valid_in = 0 it ends at 1060 and
  // not_before stays 0.
  const std::uint64_t not_after = args.valid_for == 0 ? 0 : saturating_add(start, args.valid_for);
  auto roots = account::open_roots_for_update(cli.data_dir);
  if (!roots) return zu::unexpected(std::move(roots).error());
  if (auto added = roots->add(*key, args.label, not_before, not_after); !added) {
    return zu::unexpected(std::move(added).error());
  }
  return write_stdout("added root " + grant::hex32(*key) + " (not_before=" + std::to_string(not_before) +
                      ", not_after=" + std::to_string(not_after) + ")\n");
}

zu::Expected<void, zu::Error> list(const Cli& cli, const RootListArgs& args) {
  auto roots = account::open_roots(cli.data_dir);
  if (!roots) return zu::unexpected(std::move(roots).error());
  // Read once, so that accepted_now is judged at the same instant for each row.
  const std::uint64_t now = zu::unix_s();
  const auto entries = roots->list();
  // Comes before the empty check: with --json an empty store still yields JSON, not the text
  // notice.
  if (args.json) return write_stdout(account::RootEntry::to_json_pretty(entries) + "\n");
  if (entries.empty()) return write_stdout("(no configured roots)\n");
  std::string out;
  for (const auto& entry : entries) {
    // A label from a hand-edited roots.json may hold a line break.
    const std::string label = entry.label ? zu::escape_label(*entry.label) : "-";
    out += grant::hex32(entry.key) + "  label=" + label +
           "  not_before=" + std::to_string(entry.not_before) + "  not_after=" + std::to_string(entry.not_after) +
           "  accepted_now=" + (entry.valid_at(now) ? "true" : "false") + "\n";
  }
  return write_stdout(out);
}

zu::Expected<void, zu::Error> retire(const Cli& cli, const RootRetireArgs& args) {
  auto key = parse_root_key(args.key);
  if (!key) return zu::unexpected(std::move(key).error());
  const std::uint64_t at = saturating_add(zu::unix_s(), args.in_secs);
  auto roots = account::open_roots_for_update(cli.data_dir);
  if (!roots) return zu::unexpected(std::move(roots).error());
  auto retired = roots->retire(*key, at);
  if (!retired) return zu::unexpected(std::move(retired).error());
  // An unknown key is not an error: the command says so and still succeeds. rm treats it the same
  // way.
  if (!*retired) return write_stdout("no such root " + grant::hex32(*key) + "\n");
  return write_stdout("retiring root " + grant::hex32(*key) + " at " + std::to_string(at) + "\n");
}

zu::Expected<void, zu::Error> rm(const Cli& cli, const RootRmArgs& args) {
  auto key = parse_root_key(args.key);
  if (!key) return zu::unexpected(std::move(key).error());
  auto roots = account::open_roots_for_update(cli.data_dir);
  if (!roots) return zu::unexpected(std::move(roots).error());
  auto removed = roots->remove(*key);
  if (!removed) return zu::unexpected(std::move(removed).error());
  return write_stdout((*removed ? "removed root " : "no such root ") + grant::hex32(*key) + "\n");
}

zu::Expected<void, zu::Error> reissue(const Cli& cli, const RootReissueArgs& args) {
  auto identity = store::load_identity(cli.data_dir);
  if (!identity) return zu::unexpected(std::move(identity).error());
  const auto checker = grant::GrantChecker::standard();
  auto chain = grant::normalize_token(checker, args.token);
  if (!chain) return zu::unexpected(decoding_token_context(chain.error()));
  // Minting needs the decoded chain, so a token that does not decode has already ended the
  // command. The second member of the result is the new token's text.
  auto minted = policy::reissue_root(*identity, chain->first, args.nonce);
  if (!minted) return zu::unexpected(display_error(minted.error()));
  const std::string& token = minted->second;
  if (!args.json) return write_stdout(token + "\n");
  auto view = grant::inspect(checker, token);
  // Inspects the freshly minted token, not args.token, so the printed scope describes what the
  // caller receives.
  if (!view) return zu::unexpected(display_error(view.error()));
  zu_json::Value out = zu_json::Value::object();
  out["scope"] = scope_value(*view);
  out["token"] = token;
  return write_stdout(zu_json::to_compact(out) + "\n");
}

}  // namespace

zu::Error decoding_token_context(const grant::GrantError& error) {
  return zu::Error("decoding token: " + error.display());
}

// An alternative added to the variant needs a handler here, or std::visit does not compile.
zu::Expected<void, zu::Error> root_command(const Cli& cli, const RootCommands& command) {
  return std::visit(zu::Overload{
                        [&](const RootAddArgs& a) { return add(cli, a); },
                        [&](const RootListArgs& a) { return list(cli, a); },
                        [&](const RootRetireArgs& a) { return retire(cli, a); },
                        [&](const RootRmArgs& a) { return rm(cli, a); },
                        [&](const RootReissueArgs& a) { return reissue(cli, a); },
                    },
                    command.args);
}

}  // namespace zu_iam::main
