/*
 * Binds names to node ids in a book file, resolves them and lists them. name_command finds the
 * book, loads it, reads the clock once and passes both to the chosen handler. A bind signs a new
 * entry with this node's identity and saves the book while name_command holds the lock; the other
 * two commands read without it. Resolving takes trust into account, whereas listing shows entries
 * as they are stored.
 */
#include "zu_iam/main/name_command.hpp"

#include <optional>

#include "zu/clock.hpp"
#include "zu/overload.hpp"
#include "zu/saturating.hpp"
#include "zu/text.hpp"
#include "zu_iam/account/open_roots.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_iam_core/names.hpp"

namespace zu_iam::main {
namespace {

using zu::saturating_add;
using zu::saturating_mul;

using zu_iam_core::names::NameBook;

// Turns --days into seconds: 30 days put the expiry 2,592,000 seconds after now.
constexpr std::uint64_t kSecondsPerDay = 86'400;
// A minimum width, not a limit: longer names are printed in full and push the rest of their line
// to the right.
constexpr std::size_t kNameColumn = 20;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Characters, not bytes: the column lines up for any name read from the book.
std::size_t char_count(std::string_view text) {
  // Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 continue a character. The
  // ellipsis E2 80 A6 is three bytes but counts as one.
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Takes the book by value because it adds to it; the caller must already hold the book's lock,
// since the save writes back everything loaded earlier.
zu::Expected<void, zu::Error> bind(const Cli& cli, NameBook book, const std::filesystem::path& path,
                                   std::uint64_t now, const NameBindArgs& args) {
  auto identity = store::load_identity(cli.data_dir);
  if (!identity) return zu::unexpected(std::move(identity).error());
  auto node = grant::parse_principal(args.node);
  if (!node) return zu::unexpected(zu::Error(node.error()).context("parsing node id"));
  // Day counts past the 64-bit range end at the largest time instead of wrapping.
  const std::uint64_t not_after = args.days == 0 ? 0 : saturating_add(now, saturating_mul(args.days, kSecondsPerDay));
  auto binding = zu_iam_core::names::issue_binding(*identity, args.name, *node, now, not_after);
  if (!binding) return zu::unexpected(std::move(binding).error());
  book.push(std::move(*binding));
  // Success is printed after the save, so a failed write is not announced as a binding.
  if (auto saved = book.save(path); !saved) return zu::unexpected(std::move(saved).error());
  const std::string expiry = args.days == 0 ? "no expiry" : std::to_string(args.days) + " days";
  return write_stdout("bound '" + args.name + "' -> " + grant::hex32(*node) + "  (issuer " + identity->node_id_hex() +
                      ", " + expiry + ")\n");
}

zu::Expected<void, zu::Error> resolve(const Cli& cli, const NameBook& book, std::uint64_t now,
                                      const NameResolveArgs& args) {
  auto roots = account::open_roots(cli.data_dir);
  if (!roots) return zu::unexpected(std::move(roots).error());
  // Only roots valid at this moment count, so a binding's issuer can stop being trusted while the
  // binding stays in the book.
  std::vector<zu_iam_core::names::Key> trusted = roots->keys_valid_at(now);
  auto identity = store::load_identity(cli.data_dir);
  if (!identity) return zu::unexpected(std::move(identity).error());
  // This node's own key is trusted as well, so names bound here resolve without adding a root.
  trusted.push_back(identity->public_key());
  auto node = book.resolve(args.name, trusted, now);
  if (!node) {
    return zu::unexpected(zu::Error("no trusted binding for '" + args.name +
                                    "' (unknown name, untrusted issuer, or expired) \xE2\x80\x94 `zu-iam root add "
                                    "<issuer>` to trust an org root"));
  }
  return write_stdout(grant::hex32(*node) + "\n");
}

zu::Expected<void, zu::Error> ls(const NameBook& book) {
  if (book.bindings.empty()) {
    return write_stdout("(no name bindings held; `zu-iam name bind <name> <node>` to add one)\n");
  }
  std::string out;
  for (const auto& binding : book.bindings) {
    const auto& body = binding.body;
    // Listed unchecked, so a planted book's name may hold control characters:
    // shown as escapes, never sent to the terminal.
    const std::string shown = zu::escape_label(body.name);
    out += shown;
    // Measured on the escaped text, because that is what takes up columns. A name shown in 6
    // characters gets 14 spaces.
    const std::size_t width = char_count(shown);
    if (width < kNameColumn) out.append(kNameColumn - width, ' ');
    // The issuer is cut to its first 8 hex digits to keep the line short, while the node id is
    // printed whole. A not_after of 0 means the binding does not expire.
    out += " -> " + grant::hex32(body.node_id) + "  issuer " + grant::hex32(body.issuer).substr(0, 8) +
           std::string(kEllipsis) + "  expires " + (body.not_after == 0 ? "never" : std::to_string(body.not_after)) +
           "\n";
  }
  return write_stdout(out);
}

}  // namespace

zu::Expected<void, zu::Error> name_command(const Cli& cli, const NameCommands& command) {
  auto data_dir = store::resolve_data_dir(cli.data_dir);
  if (!data_dir) return zu::unexpected(std::move(data_dir).error());
  const std::filesystem::path path = *data_dir / kNamesFileName;
  // A bind changes the book: its load, push and save run under the book's
  // lock, so binds running at once each keep their binding.
  std::optional<zu::FileLock> writer;
  // The lock must be taken before the load below: two binds that loaded the same book would
  // otherwise each save it without the other's entry. It is held in writer until this function
  // returns, which is after the save.
  if (std::holds_alternative<NameBindArgs>(command.args)) {
    auto locked = zu_iam_core::names::lock_book(path);
    if (!locked) return zu::unexpected(std::move(locked).error());
    writer.emplace(std::move(*locked));
  }
  auto book = NameBook::load(path);
  if (!book) return zu::unexpected(std::move(book).error());
  const std::uint64_t now = zu::unix_s();
  return std::visit(zu::Overload{
                        [&](const NameBindArgs& a) { return bind(cli, std::move(*book), path, now, a); },
                        [&](const NameResolveArgs& a) { return resolve(cli, *book, now, a); },
                        [&](const NameLs&) { return ls(*book); },
                    },
                    command.args);
}

}  // namespace zu_iam::main
