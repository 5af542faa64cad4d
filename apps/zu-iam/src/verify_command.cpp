/*
 * Judges whether a token lets a requester do an action on a node, and submits or lists revocations
 * through the node's API. verify_command gathers its inputs first: identity, checker, keys, token
 * and revocation set. It then asks grant::verify, parse_pop_args and check_bound_pop in that
 * order, and the first refusal goes through deny. A refusal is printed and gives status 1, while
 * bad arguments, unreadable stores and failed writes come back as errors. The two revocation
 * commands go straight to the node and leave the local cache alone.
 */
#include "zu_iam/main/verify_command.hpp"

#include "zu/clock.hpp"
#include "zu/domain_tags.hpp"
#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_http/url.hpp"
#include "zu_iam/account/open_roots.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/main/listing_rows.hpp"
#include "zu_iam/main/open_wallet.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/pop/pop.hpp"
#include "zu_iam/revocation/revocation_set.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_json/json.hpp"
#include "zu_node_client/node_api.hpp"

namespace zu_iam::main {
namespace {

using grant::GrantError;
using NodeId = zu_cap::NodeId;

// The JSON answer of verify. An allowed request leaves reason unset, and the field is then
// omitted: {"authorized":true} against {"authorized":false,"reason":"..."}.
struct Verdict {
  bool authorized = false;
  std::optional<std::string> reason;
};
constexpr auto json_form(zu_json::Tag<Verdict>) {
  return zu_json::record<Verdict>("Verdict", zu_json::field("authorized", &Verdict::authorized),
                                  zu_json::field("reason", &Verdict::reason).with_default().omit_if_absent());
}

struct RevokedListing {
  std::uint64_t count = 0;
  std::vector<zu_json::Value> revoked;  // revoked_pair_json rows
};
constexpr auto json_form(zu_json::Tag<RevokedListing>) {
  return zu_json::record<RevokedListing>("RevokedListing", zu_json::field("count", &RevokedListing::count),
                                         zu_json::field("revoked", &RevokedListing::revoked));
}

// A denial is an answer: printed on standard output, status 1.
// The reason may quote the action, which often comes from the request being
// checked: the text line shows its control characters as escapes.
Outcome deny(const VerifyArgs& args, const std::string& reason) {
  // The JSON form takes the reason as it is, since JSON strings escape control characters
  // themselves; only the text line needs escape_label.
  auto written = args.json ? write_stdout(zu_json::to_compact(Verdict{false, reason}) + "\n")
                           : write_stdout("DENY: " + zu::escape_label(reason) + "\n");
  // If the answer could not be written, the caller gets the write error in place of the denial
  // status.
  if (!written) return std::move(written).error();
  return ExitStatus{1};
}

// The option name goes only into the error context, so the user learns which flag held the bad
// key. A bad key is an error, not a denial.
zu::Expected<NodeId, zu::Error> parse_key(std::string_view text, const char* option) {
  auto key = grant::parse_principal(text);
  if (!key) return zu::unexpected(zu::Error(key.error()).context(std::string("parsing ") + option));
  return *key;
}

// The challenge bytes of --pop-msg; a failure is a denial reason.
zu::Expected<zu::Bytes, std::string> pop_message_bytes(const std::string& text) {
  // Trimming first lets a value pasted or captured with a trailing newline still decode.
  auto bytes = zu::hex_decode(zu::trim_unicode(text));
  if (!bytes) return zu::unexpected(std::string("--pop-msg must be hex"));
  return std::move(*bytes);
}

// The node's address as messages name it: a password in it stays out.
std::string shown_node(std::string_view node) { return zu_http::without_credentials(node); }

}  // namespace

// Steps 14: the signature over the challenge. Success, or a denial reason.
zu::Expected<void, std::string> parse_pop_args(const NodeId& requester, const std::optional<std::string>& msg,
                                               const std::optional<std::string>& sig) {
  // With either half missing there is nothing to check, and that counts as success. verify_command
  // has to turn away a lone half before it gets here.
  if (!msg || !sig) return {};
  auto challenge = pop_message_bytes(*msg);
  if (!challenge) return zu::unexpected(challenge.error());
  auto signature = zu::hex_decode(zu::trim_unicode(*sig));
  if (!signature) return zu::unexpected(std::string("--pop-sig must be hex"));
  // This must come before the fixed-size span below: building a 64-byte span over a buffer of
  // another size is undefined. 128 hex digits give the 64 bytes wanted.
  if (signature->size() != 64) return zu::unexpected(std::string("--pop-sig must be 64 bytes"));
  // The signature covers the decoded challenge bytes, not their hex spelling, so upper or lower
  // case digits make no difference.
  if (!zu_identity::verify(requester, *challenge, std::span<const std::uint8_t, 64>(signature->data(), 64))) {
    return zu::unexpected(std::string("proof of possession failed: signature is not valid for --requester"));
  }
  return {};
}

// Step 15: the bound message, when one is given or demanded.
zu::Expected<void, std::string> check_bound_pop(const VerifyArgs& args, const NodeId& requester,
                                                const NodeId& target, std::uint64_t now) {
  const std::string tag(zu::tags::kProofOfPossession);
  // Without a message the check passes, unless --pop-bound demands one.
  if (!args.pop_msg) {
    if (args.pop_bound) return zu::unexpected("a bound proof of possession (" + tag + ") is required");
    return {};
  }
  auto challenge = pop_message_bytes(*args.pop_msg);
  if (!challenge) return zu::unexpected(challenge.error());
  auto parsed = pop::PopMessage::parse(*challenge);
  // A challenge that is not a bound message is accepted when none is demanded; its signature was
  // already checked by parse_pop_args.
  if (std::holds_alternative<pop::Unbound>(parsed)) {
    if (args.pop_bound) return zu::unexpected("proof of possession is not a bound " + tag + " message");
    return {};
  }
  // A message that parses with an error is denied even when no bound message is demanded. After
  // this only PopMessage remains, so the std::get below cannot throw.
  if (auto* error = std::get_if<std::string>(&parsed)) return zu::unexpected(*error);
  const auto& message = std::get<pop::PopMessage>(parsed);
  const std::string target_hex = grant::hex32(target);
  const std::string requester_hex = grant::hex32(requester);
  pop::PopExpectation expected{args.action, target_hex, requester_hex, now, args.pop_max_age, std::nullopt,
                               std::nullopt, std::nullopt};
  // Each request detail is filled in only when its flag was given; otherwise it stays nullopt in
  // the expectation.
  if (args.pop_method) expected.method = *args.pop_method;
  if (args.pop_path) expected.path = *args.pop_path;
  if (args.pop_body_sha256) expected.body_sha256 = *args.pop_body_sha256;
  return message.check(expected);
}

// Both parameters are references and the coroutine suspends while fetching, so the caller must
// keep cli and args alive until it finishes.
boost::asio::awaitable<Outcome> verify_command(const Cli& cli, const VerifyArgs& args) {
  auto identity = store::load_identity(cli.data_dir);
  if (!identity) co_return std::move(identity).error();
  grant::GrantChecker checker = grant::GrantChecker::standard();
  // One clock reading serves the roots, the snapshot's freshness, the grant and the bound message,
  // so a slow fetch cannot make them disagree about the time.
  const std::uint64_t now = zu::unix_s();

  // The account's roots are added to the checker only on request; without the flag the standard
  // checker judges alone.
  if (args.use_roots) {
    auto roots = account::open_roots(cli.data_dir);
    if (!roots) co_return std::move(roots).error();
    auto keys = roots->keys_valid_at(now);
    checker = std::move(checker).with_roots(keys);
  }

  auto requester = parse_key(args.requester, "--requester");
  if (!requester) co_return std::move(requester).error();
  // The grant is judged for this device's own key unless --on-node names another.
  NodeId target = identity->public_key();
  if (args.on_node) {
    auto parsed = parse_key(*args.on_node, "--on-node");
    if (!parsed) co_return std::move(parsed).error();
    target = *parsed;
  }
  // Half a pair has to stop here, because parse_pop_args treats it as no proof at all and would
  // let it pass.
  if (args.pop_msg.has_value() != args.pop_sig.has_value()) {
    co_return zu::Error("pass both --pop-msg and --pop-sig, or neither");
  }

  std::string token;
  // Together with the next check this leaves exactly one source set, which is why the else branch
  // below may dereference wallet_label.
  if (args.token && args.wallet_label) co_return zu::Error("pass exactly one of --token or --wallet-label");
  if (!args.token && !args.wallet_label) co_return zu::Error("pass --token or --wallet-label");
  if (args.token) {
    token = *args.token;
  } else {
    auto wallet = open_wallet(cli);
    if (!wallet) co_return std::move(wallet).error();
    auto cap = wallet->cap_of(*args.wallet_label);
    // An unknown label is an error rather than a DENY, since no token has been judged.
    if (!cap) co_return zu::Error("no grant labeled '" + *args.wallet_label + "' in the wallet");
    token = std::move(*cap);
  }

  // Stays empty under --no-revocation-check, so the callback below then finds no grant revoked.
  auto revoked = revocation::RevocationSet::empty();
  if (!args.no_revocation_check) {
    auto dir = iam_dir_of(cli.data_dir);
    if (!dir) co_return std::move(dir).error();
    const auto path = revocation::cache_path(*dir);
    // Loaded before the fetch because it is the fallback when the node does not answer. A cache
    // that fails to load ends the command, even if the node could have replied.
    auto snapshot = revocation::load_cache(path, args.revocation_ttl);
    if (!snapshot) co_return display_error(snapshot.error());

    std::optional<GrantError> reason;
    auto fetched = co_await zu_node_client::NodeApi::from_base(cli.node).revoked();
    if (fetched) {
      revocation::refresh(*snapshot, *fetched, now);
      // A failed save also sets reason and so takes the same path as a failed fetch, but by then
      // the snapshot has been given the new pairs.
      if (auto saved = revocation::save_cache(path, *snapshot); !saved) reason = saved.error();
    } else {
      reason = GrantError::node("fetching revoked set: " + fetched.error().message());
    }
    if (reason) {
      // Measured after any refresh, so it describes the snapshot that is about to be used.
      const bool fresh = revocation::is_fresh(*snapshot, now);
      // It may quote the node's answer: its control characters are shown as
      // escapes, line breaks kept.
      const std::string why = zu::escape_lines(reason->display());
      // With --fail-closed a stale snapshot ends the command with an error and a fresh one gives a
      // warning. Without it, fresh or stale, the command warns and goes on.
      if (args.fail_closed) {
        if (!fresh) {
          co_return zu::Error("could not fetch revocation set from " + shown_node(cli.node) +
                              " and the cached snapshot is stale; failing closed (deny). Error: " +
                              reason->display());
        }
        write_stderr("warning: revocation fetch failed (" + why + "); cached snapshot still fresh, using it\n");
      } else {
        write_stderr("warning: revocation fetch from " + shown_node(cli.node) + " failed (" + why +
                     "); using last-known-good snapshot (fetched_at=" + std::to_string(snapshot->fetched_at) +
                     ", fresh=" + (fresh ? "true" : "false") + ")\n");
      }
    }
    // Reached after a good fetch and after a tolerated failure alike: the set is built from the
    // snapshot in both cases.
    revoked = revocation::RevocationSet::from_cached(*snapshot);
  }

  auto granted = grant::verify(checker, target, args.tags, now, *requester, args.action, token,
                               [&revoked](const NodeId& issuer, std::uint64_t nonce) {
                                 // A nonce is looked up together with its issuer, so revoking
                                 // nonce 7 of one issuer does not touch nonce 7 of another.
                                 return revoked.contains(issuer, nonce);
                               });
  if (!granted) co_return deny(args, granted.error().display());
  // The signature comes before the message's contents: check_bound_pop never looks at the
  // signature, so what it reads must already be proved to come from the requester.
  if (auto pop = parse_pop_args(*requester, args.pop_msg, args.pop_sig); !pop) co_return deny(args, pop.error());
  if (auto bound = check_bound_pop(args, *requester, target, now); !bound) co_return deny(args, bound.error());

  auto written = args.json ? write_stdout(zu_json::to_compact(Verdict{true, std::nullopt}) + "\n")
                           : write_stdout("ALLOW: " + grant::hex32(*requester) + " may '" +
                                          zu::escape_label(args.action) + "' on " + grant::hex32(target) + "\n");
  if (!written) co_return std::move(written).error();
  co_return ExitStatus{0};
}

zu::Error revoke_context(std::string_view node, const GrantError& error) {
  return zu::Error("submitting revocation to " + shown_node(node) + ": " + error.display());
}

zu::Error revoked_context(std::string_view node, const GrantError& error) {
  return zu::Error("fetching revoked set from " + shown_node(node) + ": " + error.display());
}

// Success means that the node took the submission. The revocation counts once it is mined, and the
// local snapshot is not changed here.
boost::asio::awaitable<Outcome> revoke_command(const Cli& cli, const RevokeArgs& args) {
  auto reply = co_await zu_node_client::NodeApi::from_base(cli.node).revoke(args.nonce);
  if (!reply) co_return revoke_context(cli.node, GrantError::node(reply.error().message()));
  const std::string nonce = std::to_string(args.nonce);
  // The node's text goes to a terminal: its control characters are shown
  // escaped.
  const std::string tx = zu::escape_label(reply->tx_id.value_or(""));
  // A reply with no transaction id and one with an empty id both end up as the shorter message.
  auto written = tx.empty()
                     ? write_stdout("submitted RevokeCapability for nonce " + nonce + " (effective when mined)\n")
                     : write_stdout("submitted RevokeCapability for nonce " + nonce + " as tx " + tx +
                                    " (effective when mined)\n");
  if (!written) co_return std::move(written).error();
  co_return ExitStatus{0};
}

// Output is gathered in one string and written after both requests have succeeded, so a failed
// request leaves standard output empty.
boost::asio::awaitable<Outcome> revoked_command(const Cli& cli, const RevokedArgs& args) {
  const auto api = zu_node_client::NodeApi::from_base(cli.node);
  auto first = co_await api.revoked();
  if (!first) co_return revoked_context(cli.node, GrantError::node("fetching revoked set: " + first.error().message()));
  const std::size_t count = revocation::RevocationSet::from_pairs(*first).size();
  auto second = co_await api.revoked();
  if (!second) {
    co_return zu::Error("fetching revoked set from " + shown_node(cli.node) + ": " + second.error().message());
  }
  std::string out;
  if (args.json) {
    out = zu_json::to_compact(RevokedListing{count, revoked_pair_json(*second)}) + "\n";
  } else {
    out = "revoked entries: " + std::to_string(count) + "\n";
    // The node's issuer texts are unchecked: control characters in them are
    // shown as escapes.
    for (const auto& r : *second) {
      out += "  " + zu::escape_label(r.issuer) + "  nonce=" + std::to_string(r.nonce) + "\n";
    }
  }
  auto written = write_stdout(out);
  if (!written) co_return std::move(written).error();
  co_return ExitStatus{0};
}

}  // namespace zu_iam::main
