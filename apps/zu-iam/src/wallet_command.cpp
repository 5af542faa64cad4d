/*
 * Adds, lists, shows and removes the capability tokens kept in the local wallet. wallet_command
 * picks the handler from the type held in command.args, and each handler opens the wallet itself.
 * Adding and removing open it through open_wallet_for_update, listing and showing through
 * open_wallet. The checker goes to the two handlers that have a token to examine: add hands it to
 * the wallet, show decodes with it. Text output escapes stored strings, while JSON output carries
 * them as they are.
 */
#include "zu_iam/main/wallet_command.hpp"

#include "zu/overload.hpp"
#include "zu/text.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/main/open_wallet.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::main {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// ["a", "b"] with each text in debug quotes.
std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += zu::debug_quote(items[i]);
  }
  return out + "]";
}

// Starts as an array, so an empty list becomes [] and not null.
zu_json::Value string_array(const std::vector<std::string>& items) {
  zu_json::Value out = zu_json::Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// The token from standard input: all of it, UTF-8, trimmed at both ends.
zu::Expected<std::string, zu::Error> token_from_stdin() {
  auto bytes = read_stdin();
  if (!bytes) return zu::unexpected(std::move(bytes).error().context("reading stdin"));
  const std::string_view text = zu::as_text(*bytes);
  // Checked before trimming, which works on whole Unicode characters and not on bytes.
  if (!zu::is_valid_utf8(text)) {
    return zu::unexpected(zu::Error("stream did not contain valid UTF-8").context("reading stdin"));
  }
  // Copied into a string because the view points into bytes, which ends with this function.
  return std::string(zu::trim_unicode(text));
}

// The token is read before the wallet is opened, so a failed read of standard input leaves the
// wallet alone. A token given as an argument is passed on untrimmed, unlike one that was piped in.
zu::Expected<void, zu::Error> wallet_add(const Cli& cli, const grant::GrantChecker& checker, const WalletAddArgs& args) {
  std::string token;
  if (args.token) {
    token = *args.token;
  } else {
    auto read = token_from_stdin();
    if (!read) return zu::unexpected(std::move(read).error());
    token = std::move(*read);
  }
  auto wallet = open_wallet_for_update(cli);
  if (!wallet) return zu::unexpected(std::move(wallet).error());
  if (auto added = wallet->add(checker, args.alias, args.node_id, token, args.orgs, args.workspaces); !added) {
    return zu::unexpected(display_error(added.error()));
  }
  return write_stdout("stored capability '" + zu::escape_label(args.alias) + "' for node " +
                      short_node_id(args.node_id) + std::string(kEllipsis) + "\n");
}

zu::Expected<void, zu::Error> wallet_list(const Cli& cli, const WalletListArgs& args) {
  auto wallet = open_wallet(cli);
  if (!wallet) return zu::unexpected(std::move(wallet).error());
  // Comes before the empty check so that an empty wallet still gives JSON to a program reading it,
  // not the "(wallet empty)" line.
  if (args.json) return write_stdout(wallet::WalletEntry::to_json_pretty(wallet->aliases()) + "\n");
  if (wallet->aliases().empty()) return write_stdout("(wallet empty)\n");
  // The file may have been edited or planted: control characters in its
  // texts are shown as escapes.
  using zu::escape_label;
  std::string out;
  for (const auto& [alias, entry] : wallet->aliases()) {
    out += escape_label(alias) + "  node=" + escape_label(short_node_id(entry.node_id)) + std::string(kEllipsis);
    // Workspaces are left out of this listing; wallet_show prints them.
    if (!entry.orgs.empty()) out += "  orgs=" + list_form(entry.orgs);
    out += "\n";
  }
  return write_stdout(out);
}

zu::Expected<void, zu::Error> wallet_show(const Cli& cli, const grant::GrantChecker& checker,
                                          const WalletShowArgs& args) {
  auto wallet = open_wallet(cli);
  if (!wallet) return zu::unexpected(std::move(wallet).error());
  const wallet::WalletEntry* entry = wallet->get(args.alias);
  if (entry == nullptr) return zu::unexpected(no_alias_error(args.alias));
  // An entry can exist without a token, which is reported apart from an unknown alias and guards
  // the dereferences of cap below.
  if (!entry->cap) return zu::unexpected(no_cap_token_error(args.alias));
  // Decoded before anything is printed, so a token that cannot be read yields an error and no
  // partial output, in JSON as well.
  auto view = grant::inspect(checker, *entry->cap);
  if (!view) return zu::unexpected(display_error(view.error()));

  if (args.json) {
    // The JSON has the same fields for every entry, with empty lists as []; the text form drops
    // the orgs and workspaces lines when they are empty.
    zu_json::Value out = zu_json::Value::object();
    out["alias"] = args.alias;
    out["node_id"] = entry->node_id;
    out["cap"] = *entry->cap;
    out["orgs"] = string_array(entry->orgs);
    out["workspaces"] = string_array(entry->workspaces);
    out["scope"] = scope_value(*view);
    return write_stdout(zu_json::to_compact(out) + "\n");
  }
  std::string out = "alias    : " + zu::escape_label(args.alias) + "\n";
  out += "node_id  : " + zu::escape_label(entry->node_id) + "\n";
  if (!entry->orgs.empty()) out += "orgs     : " + list_form(entry->orgs) + "\n";
  if (!entry->workspaces.empty()) out += "workspaces: " + list_form(entry->workspaces) + "\n";
  // A token decodes with any blanks around it, control characters among them.
  out += "cap      : " + zu::escape_label(*entry->cap) + "\n";
  out += token_summary(*view);
  return write_stdout(out);
}

zu::Expected<void, zu::Error> wallet_rm(const Cli& cli, const WalletRmArgs& args) {
  auto wallet = open_wallet_for_update(cli);
  if (!wallet) return zu::unexpected(std::move(wallet).error());
  auto removed = wallet->remove(args.alias);
  if (!removed) return zu::unexpected(display_error(removed.error()));
  // Removing an alias that is not there is a success with its own message, so a repeated removal
  // does not fail. wallet_show treats the same case as an error.
  if (*removed) return write_stdout("removed capability '" + zu::escape_label(args.alias) + "'\n");
  return write_stdout("no capability aliased '" + zu::escape_label(args.alias) + "'\n");
}

}  // namespace

zu::Error no_alias_error(std::string_view alias) {
  return zu::Error("no capability aliased '" + std::string(alias) + "'");
}

zu::Error no_cap_token_error(std::string_view alias) {
  return zu::Error("entry '" + std::string(alias) + "' holds no cap token");
}

// Cuts to 16 bytes for display, so a 64-digit id shows its first 16 digits. Shorter ids come back
// whole, which also keeps index 16 in range. If byte 16 continues a character the cut would split
// it: with a two-byte C3 A9 at bytes 15 and 16, A9 & C0 is 80 and the whole text is returned.
std::string short_node_id(std::string_view node_id) {
  if (node_id.size() <= 16) return std::string(node_id);
  // A byte of the form 10xxxxxx continues a character.
  if ((static_cast<unsigned char>(node_id[16]) & 0xC0) == 0x80) return std::string(node_id);
  return std::string(node_id.substr(0, 16));
}

zu::Expected<void, zu::Error> wallet_command(const Cli& cli, const WalletCommands& command) {
  const auto checker = grant::GrantChecker::standard();
  // std::visit needs a handler for each alternative, so a new wallet subcommand does not compile
  // until it gets a lambda here.
  return std::visit(zu::Overload{
                        [&](const WalletAddArgs& a) { return wallet_add(cli, checker, a); },
                        [&](const WalletListArgs& a) { return wallet_list(cli, a); },
                        [&](const WalletShowArgs& a) { return wallet_show(cli, checker, a); },
                        [&](const WalletRmArgs& a) { return wallet_rm(cli, a); },
                    },
                    command.args);
}

}  // namespace zu_iam::main
