/*
 * Builds policy documents, checks them and shows what a token grants. policy_command picks the
 * handler by argument type. A new document is made from options and printed, validation compiles a
 * document from a file or standard input with a throwaway key, and inspection decodes a token into
 * a scope view. Nothing is stored by these handlers.
 */
#include "zu_iam/main/policy_command.hpp"

#include <openssl/crypto.h>

#include <array>

#include "zu/overload.hpp"
#include "zu/random.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/policy/language.hpp"

namespace zu_iam::main {
namespace {

zu::Expected<void, zu::Error> policy_new(const PolicyNewArgs& args) {
  auto resource = policy::parse_resource(args.resource);
  if (!resource) return zu::unexpected(display_error(resource.error()));
  auto conditions = conditions_from_args(args.conditions);
  // A document whose grant could never be valid is refused here, not only
  // when it is compiled.
  if (auto window = policy::check_validity_window(conditions); !window) {
    return zu::unexpected(display_error(window.error()));
  }
  auto document = policy::Policy::single_allow(args.actions, std::move(*resource), std::move(conditions));
  return write_stdout(policy::policy_to_json(document) + "\n");
}

// A key made for this run only: the grants it signs are counted and dropped,
// so it must never be a key anyone else could hold.
zu::Expected<zu_identity::Identity, zu::Error> throwaway_issuer() {
  // Starts as zeros, so a failed draw must return before an identity is derived from it.
  std::array<std::uint8_t, 32> seed{};
  if (auto drawn = zu::random_bytes(seed); !drawn) {
    return zu::unexpected(std::move(drawn).error().context("making a throwaway signing key"));
  }
  auto identity = zu_identity::Identity::from_secret_bytes(seed);
  // Wipes the local copy of the key material; unlike a plain memset before a return, this call is
  // not optimised away.
  OPENSSL_cleanse(seed.data(), seed.size());
  return identity;
}

zu::Expected<void, zu::Error> policy_validate(const PolicyValidateArgs& args) {
  auto input = read_input(args.file);
  if (!input) return zu::unexpected(std::move(input).error());
  // Parsed and compiled separately because a document can be well formed and still not compile to
  // a grant; the two failures are worded differently.
  auto document = policy::parse_policy(zu::as_text(*input));
  if (!document) return zu::unexpected(display_error(document.error()));

  const auto checker = grant::GrantChecker::standard();
  auto issuer = throwaway_issuer();
  if (!issuer) return zu::unexpected(std::move(issuer).error());
  // The throwaway key is both the signer and the audience, so validating needs neither this node's
  // identity nor a real recipient.
  auto grants = policy::compile(checker.universe, *issuer, issuer->public_key(), *document, 0);
  if (!grants) return zu::unexpected(policy_compile_context(grants.error()));
  // The two counts are separate: one is of statements in the document, the other of grants the
  // compiler returned.
  return write_stdout("OK: " + std::to_string(document->statements.size()) + " statement(s); compiles to " +
                      std::to_string(grants->size()) + " capability grant(s)\n");
}

zu::Expected<void, zu::Error> policy_inspect(const PolicyInspectArgs& args) {
  const auto checker = grant::GrantChecker::standard();
  auto view = grant::inspect(checker, args.token);
  if (!view) return zu::unexpected(display_error(view.error()));
  // The JSON form is the view's own; the text form is the summary shared through helpers.
  if (args.json) return write_stdout(view->to_json_pretty() + "\n");
  return print_token_summary(*view);
}

}  // namespace

zu::Error policy_compile_context(const grant::GrantError& error) {
  return zu::Error("policy does not compile to a grant: " + error.display());
}

// The Cli parameter is unnamed because none of these commands uses the data directory or other
// global options.
zu::Expected<void, zu::Error> policy_command(const Cli&, const PolicyCommands& command) {
  return std::visit(zu::Overload{
                        [](const PolicyNewArgs& a) { return policy_new(a); },
                        [](const PolicyValidateArgs& a) { return policy_validate(a); },
                        [](const PolicyInspectArgs& a) { return policy_inspect(a); },
                    },
                    command.args);
}

}  // namespace zu_iam::main
