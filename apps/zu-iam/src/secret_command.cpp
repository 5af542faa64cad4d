/*
 * Runs the secret vault commands as coroutines, with secret_command choosing one by the
 * alternative held in the command's variant. Each builds its vault context first, and those that
 * need an enrolled device then await open_vault, which turns a missing enrolment or vault into
 * advice on what to run. Results go to stdout, while warnings and hints that must not mix with
 * them go to stderr. use differs from the rest: it opens the named secrets, passes them to a
 * program as environment variables and returns that program's exit status as its outcome.
 * Plain-text copies made here for the environment or for printing a token are wiped after use.
 */
#include "zu_iam/main/secret_command.hpp"

#include <signal.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>

#include "zu/child_process.hpp"
#include "zu/overload.hpp"
#include "zu/text.hpp"
#include "zu_iam/account/enroll.hpp"
#include "zu_iam/main/listing_rows.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/main/secret_helpers.hpp"
#include "zu_iam/main/vault_context.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::main {
namespace {

using zu_iam_core::secrets::Vault;
using zu_secrets::SecretBytes;
using Done = zu::Expected<void, zu::Error>;

// Widths in characters for the text listing. Longer text is not cut; it pushes the rest of its row
// to the right.
constexpr std::size_t kNameColumn = 24;
constexpr std::size_t kTypeColumn = 12;

// Characters, not bytes, so that columns line up for any name.
std::string padded(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so only the first byte of a
  // character counts: "é" is C3 A9 and adds 1, not 2.
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  std::string out(text);
  // The test also keeps the unsigned subtraction from wrapping when the text is wider than the
  // column.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// What a command named in advice needs to reach this vault: without --ns it
// would act on this device's own namespace.
std::string ns_words(const Vault& vault) { return vault.ns == vault.device.id ? "" : " --ns " + vault.ns; }

// The bytes as UTF-8 text, each maximal ill-formed part replaced by U+FFFD.
std::string lossy_utf8(zu::ByteView bytes) {
  std::string out;
  // Room for every byte to become U+FFFD: the text never moves, so no copy
  // of a secret is freed unwiped.
  out.reserve(bytes.size() * 3);
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  // U8_NEXT works with signed 32-bit offsets, hence the narrower type.
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past one character or one ill-formed part, and sets c negative for the latter. The
    // bytes 41 FF 42 become "A", U+FFFD, "B": 5 bytes, within the 9 reserved.
    U8_NEXT(text, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

// Ctrl-C and Ctrl-\ at the terminal reach the program and this one alike
// (one foreground group). While it lives, they are the program's to act on
// (a client may take Ctrl-C to cancel a query and go on): this one ignores
// them and waits, as before. The program gets them back at their defaults.
class InterruptsLeftToChild {
 public:
  // Saves the earlier action of each signal while setting it to ignore. set_ notes which calls
  // succeeded, because before_ holds something to restore only for those.
  InterruptsLeftToChild() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) set_[i] = ::sigaction(kSignals[i], &ignore, &before_[i]) == 0;
  }
  ~InterruptsLeftToChild() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      if (set_[i]) ::sigaction(kSignals[i], &before_[i], nullptr);
    }
  }
  // A copy would restore the saved actions a second time, possibly while the first object still
  // needs the signals ignored.
  InterruptsLeftToChild(const InterruptsLeftToChild&) = delete;
  InterruptsLeftToChild& operator=(const InterruptsLeftToChild&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT};
  struct sigaction before_[std::size(kSignals)] {};
  bool set_[std::size(kSignals)] = {};
};

// Runs argv with the environment plus `vars`, standard streams inherited;
// returns its exit status (128 + the signal when a signal ended it).
zu::Expected<int, zu::Error> run_program(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& vars) {
  // Must stand before the start and last until the wait is over: a Ctrl-C in between would
  // otherwise end this program while the child is running.
  const InterruptsLeftToChild interrupts;
  zu::ChildSpec spec(argv);
  for (const auto& [name, value] : vars) spec.env.push_back({name, value});
  // Ended with us (a signal sent to this program alone): it does not run on
  // with the secrets once nobody waits for it.
  spec.end_with_parent = true;
  auto child = zu::Child::start(spec);
  // Wipes the copies made for the spec once start no longer needs them, and before the error
  // check, so that a failed start leaves none behind. The caller's map is wiped by its owner.
  for (auto& change : spec.env) zu_secrets::wipe(*change.value);
  if (!child) return zu::unexpected(std::move(child).error());
  auto status = child->wait();
  if (!status) return zu::unexpected(std::move(status).error());
  // A program ended by SIGKILL (9), for example, gives 137.
  return status->shell_code();
}

boost::asio::awaitable<Done> init(const Cli& cli, const SecretInitArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  // Yields false, not an error, when a vault is already there. The device record then decides
  // which message fits, and both of them count as success.
  auto created = co_await vault->init(args.label);
  if (!created) co_return zu::unexpected(std::move(created).error());
  if (*created) {
    co_return write_stdout("vault created; this device (" + vault->device.id + ") is enrolled as owner.\n");
  }
  auto enrolled = co_await vault->read_device_record();
  if (!enrolled) co_return zu::unexpected(std::move(enrolled).error());
  if (*enrolled) co_return write_stdout("vault already exists; this device is already enrolled.\n");
  co_return write_stdout("a vault already exists. run `secret recover" + ns_words(*vault) +
                         "` to re-establish from this owner key, or pair this device from a trusted one.\n");
}

// Does not call open_vault: that would turn away the very device that is not enrolled yet and
// wants to be.
boost::asio::awaitable<Done> recover(const Cli& cli, const SecretInitArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  auto recovered = co_await vault->recover_owner(args.label);
  if (!recovered) co_return zu::unexpected(std::move(recovered).error());
  co_return write_stdout("vault recovered; this device (" + vault->device.id + ") is the owner and re-enrolled.\n");
}

boost::asio::awaitable<Done> gen(const Cli& cli, const SecretGenArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  if (auto open = co_await open_vault(*vault); !open) co_return zu::unexpected(std::move(open).error());
  auto value = generate_secret_value(args.kind, args.length);
  if (!value) co_return zu::unexpected(std::move(value).error());
  // The kind is stored as the secret's type, which is what rotate later reads to generate a value
  // of the same sort.
  auto stored = co_await vault->put_secret(args.name, std::move(*value), args.kind);
  if (!stored) co_return zu::unexpected(std::move(stored).error());
  co_return write_stdout("stored " + zu::escape_label(stored->name) + "  type=" + zu::escape_label(stored->type) +
                         "  v" + std::to_string(stored->version) + "  fp=" + stored->fp +
                         "  (value never displayed)\n");
}

boost::asio::awaitable<Done> put(const Cli& cli, const SecretPutArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  if (auto open = co_await open_vault(*vault); !open) co_return zu::unexpected(std::move(open).error());
  // Read only after open_vault has succeeded, so nobody is asked for a value that an unenrolled
  // device could not store.
  auto value = read_secret_input();
  if (!value) co_return zu::unexpected(std::move(value).error());
  if (value->empty()) co_return zu::unexpected(zu::Error("empty value"));
  auto stored = co_await vault->put_secret(args.name, std::move(*value), args.kind);
  if (!stored) co_return zu::unexpected(std::move(stored).error());
  co_return write_stdout("stored " + zu::escape_label(stored->name) + "  v" + std::to_string(stored->version) +
                         "  fp=" + stored->fp + "  (not displayed)\n");
}

boost::asio::awaitable<Done> get(const Cli& cli, const SecretGetArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  // Checked before the secret is opened, so a refusal leaves nothing in plain text. Output to a
  // pipe or a file needs no --force.
  if (::isatty(STDOUT_FILENO) == 1 && !args.force) {
    co_return zu::unexpected(zu::Error(
        "refusing to print a secret to a terminal; pipe it (e.g. `... | cat`) or pass --force. Prefer `secret use` "
        "to inject without revealing."));
  }
  auto opened = co_await vault->open_secret(args.name);
  if (!opened) co_return zu::unexpected(std::move(opened).error());
  co_return write_secret(opened->plaintext);
}

boost::asio::awaitable<Done> rotate(const Cli& cli, const SecretNameArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  if (auto open = co_await open_vault(*vault); !open) co_return zu::unexpected(std::move(open).error());
  // Opened for its type; the old value itself is not used.
  auto current = co_await vault->open_secret(args.name);
  if (!current) co_return zu::unexpected(std::move(current).error().context("no such secret to rotate"));
  // A length once given to gen is not carried over: nullopt leaves the choice to
  // generate_secret_value. If the type cannot be generated, the command ends here and the stored
  // value stays as it was.
  auto value = generate_secret_value(current->type, std::nullopt);
  if (!value) co_return zu::unexpected(std::move(value).error());
  auto stored = co_await vault->put_secret(args.name, std::move(*value), current->type);
  if (!stored) co_return zu::unexpected(std::move(stored).error());
  co_return write_stdout("rotated " + zu::escape_label(stored->name) + " -> v" + std::to_string(stored->version) +
                         "  fp=" + stored->fp + "  (not displayed)\n");
}

boost::asio::awaitable<Done> list(const Cli& cli, const SecretListArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  auto listing = co_await vault->list_secrets();
  if (!listing) co_return zu::unexpected(std::move(listing).error());
  // Tokens whose time has passed still open the master for anyone who saw
  // them; a device that lists may also delete them (best effort: listing
  // needs only read access).
  (void)co_await vault->sweep_enrolments();
  // Records that fail their check are listed too, and anyone who may write
  // the namespace can plant one: control characters in any listed text are
  // shown as escapes.
  using zu::escape_label;
  // Refused records go to stderr and do not fail the command, so stdout carries just the readable
  // ones, also for --json.
  for (const auto& [name, why] : listing->refused) {
    write_stderr("warning: secret '" + escape_label(name) + "' fails its check and cannot be read: " +
                 escape_label(account::error_chain_text(why)) + "\n");
  }
  if (listing->more) {
    // The host cuts at the count asked for, or earlier when the records
    // would not fit one answer.
    const std::size_t listed = listing->secrets.size();
    write_stderr(listed >= kv_store::kListLimit
                     ? "note: the vault holds more than " + std::to_string(kv_store::kListLimit) +
                           " secrets; the first " + std::to_string(kv_store::kListLimit) + " are listed\n"
                     : "note: the vault holds more secrets than one answer carries; the first " +
                           std::to_string(listed) + " are listed\n");
  }
  const auto* secrets = &listing->secrets;
  // Tested before the empty case, so a script gets JSON for an empty vault too, not the hint.
  if (args.json) {
    co_return write_stdout(zu_json::to_pretty(zu_json::Value(secret_meta_json(*secrets))) + "\n");
  }
  if (secrets->empty()) {
    co_return write_stdout("(no secrets yet \xE2\x80\x94 `secret gen <name> --type token" + ns_words(*vault) + "`)\n");
  }
  std::string out;
  for (const auto& s : *secrets) {
    // Escaping comes before padding, because escapes can lengthen the text and the width must fit
    // what is shown. A plain 5-character name gets 19 spaces, then the separating one.
    out += padded(escape_label(s.name), kNameColumn) + " " + padded(escape_label(s.type), kTypeColumn) + " v" +
           std::to_string(s.version) + "  fp=" + escape_label(s.fp) + "\n";
  }
  co_return write_stdout(out);
}

boost::asio::awaitable<Done> rm(const Cli& cli, const SecretNameArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  auto deleted = co_await vault->delete_secret(args.name);
  if (!deleted) co_return zu::unexpected(std::move(deleted).error());
  co_return write_stdout("deleted secret '" + zu::escape_label(args.name) + "'\n");
}

boost::asio::awaitable<Done> grant(const Cli& cli, const SecretGrantArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  if (auto open = co_await open_vault(*vault); !open) co_return zu::unexpected(std::move(open).error());
  std::vector<std::string> names;
  std::string_view rest = args.read;
  // Splits at commas, trims each piece and drops empty ones: "db, ,api" gives "db" and "api".
  // Names given twice stay twice.
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = zu::trim_unicode(rest.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    // Without a comma, substr has already taken the whole rest. Leaving here matters: npos + 1
    // wraps to 0, so remove_prefix would drop nothing and the loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached by an empty --read, and also by one of only commas and spaces.
  if (names.empty()) co_return zu::unexpected(zu::Error("--read <name,name> required"));
  auto issued = co_await vault->issue_read_grant(args.audience, names, args.expires);
  if (!issued) co_return zu::unexpected(std::move(issued).error());
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + zu::escape_label(n);
  co_return write_stdout("granted " + zu::escape_label(args.audience) + ": read " + joined +
                         "\ngrant id: " + issued->id + "\ntoken (give this to the app):\n" + issued->token + "\n");
}

boost::asio::awaitable<Outcome> use(const Cli& cli, const SecretUseArgs& args) {
  const auto dashdash = split_at_dashdash(args.rest);
  if (!dashdash) co_return zu::Error("usage: secret use <name\xE2\x80\xA6> -- <command\xE2\x80\xA6>");
  // Only the first "--" separates: {"db", "--", "psql", "--", "x"} gives the name "db" and the
  // command psql with the arguments "--" and "x".
  const std::vector<std::string> names(args.rest.begin(), args.rest.begin() + static_cast<std::ptrdiff_t>(*dashdash));
  const std::vector<std::string> command(args.rest.begin() + static_cast<std::ptrdiff_t>(*dashdash) + 1,
                                         args.rest.end());
  if (names.empty() || command.empty()) co_return zu::Error("need at least one <name> and a command after --");
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return std::move(vault).error();
  if (auto open = co_await open_vault(*vault); !open) co_return std::move(open).error();

  // The values by variable, wiped however the command ends.
  struct Vars {
    std::map<std::string, std::string> values;
    ~Vars() {
      for (auto& [name, value] : values) zu_secrets::wipe(value);
    }
  } vars;
  // The secrets are opened before the program starts, so one that fails means the program does not
  // run at all, rather than running with part of its variables.
  for (const auto& name : names) {
    auto opened = co_await vault->open_secret(name);
    if (!opened) co_return std::move(opened).error().context("reveal " + name);
    // The variable would end at the NUL: the program would get a cut value.
    if (const zu::ByteView value = opened->plaintext.view(); std::ranges::find(value, 0) != value.end()) {
      co_return zu::Error("secret " + name + " holds a NUL byte, which an environment variable cannot carry");
    }
    // Two names may map to the same variable, and then the later one wins. The earlier value is
    // wiped first, since assignment alone could free its buffer with the text still in it.
    std::string& slot = vars.values[secret_env_name(name)];
    zu_secrets::wipe(slot);
    slot = lossy_utf8(opened->plaintext);
  }
  // Waits for the program without suspending the coroutine, so this thread is held until the
  // program ends.
  auto status = spawn_context(run_program(command, vars.values), command.front());
  if (!status) co_return std::move(status).error();
  // The program's own status becomes the outcome, so a non-zero exit is passed on and not reported
  // as an error here.
  co_return ExitStatus{*status};
}

boost::asio::awaitable<Done> enrol_issue(const Cli& cli, const SecretEnrolIssueArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  if (auto open = co_await open_vault(*vault); !open) co_return zu::unexpected(std::move(open).error());
  // Capped before the cast, because a ttl above the signed maximum would turn negative: 600 stays
  // 600, while 2^64 - 1 becomes 2^63 - 1.
  const auto validity = static_cast<std::int64_t>(
      std::min<std::uint64_t>(args.ttl, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto token = co_await vault->issue_enrol_token(args.label, validity);
  if (!token) co_return zu::unexpected(std::move(token).error());
  // The new device's own namespace is another one: the command names this.
  write_stderr("one-time enrol token (valid " + std::to_string(args.ttl) +
               "s) \xE2\x80\x94 hand it to the new device out of band, then run `zu-iam secret enrol-redeem <token> "
               "--ns " + vault->ns + "` there:\n");
  token->push_back('\n');  // room reserved: the text does not move
  // The result is kept until the token is wiped, so the wipe also happens when printing fails. The
  // token goes to stdout and the instructions to stderr, so a pipe receives the token alone.
  auto printed = write_secret(zu::as_bytes(*token));
  zu_secrets::wipe(*token);
  co_return printed;
}

// No open_vault here: the device becomes enrolled only through this command, so that check would
// refuse it.
boost::asio::awaitable<Done> enrol_redeem(const Cli& cli, const SecretEnrolRedeemArgs& args) {
  auto vault = vault_context(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  std::string token = args.token;
  // "-" takes the token from input, which keeps it out of the command line, where other processes
  // may see it.
  if (token == "-") {
    auto line = read_secret_input();
    if (!line) co_return zu::unexpected(std::move(line).error());
    token.assign(zu::as_text(line->view()));
  }
  auto redeemed = co_await vault->redeem_enrol_token(std::move(token), args.label);
  if (!redeemed) co_return zu::unexpected(std::move(redeemed).error());
  co_return write_stdout("enrolled this device \xE2\x80\x94 the vault now reads the same account mesh-wide\n");
}

}  // namespace

// Returns the index of the first "--", which may be 0 or the last word; use rejects the empty side
// that results. No "--" gives nullopt, which is different from an empty command.
std::optional<std::size_t> split_at_dashdash(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") return i;
  }
  return std::nullopt;
}

// Only reads; success means that this device has its record. That record is looked up first, so an
// enrolled device needs one read, and the vault's metadata is fetched just to choose between the
// advice to pair and the advice to run init.
boost::asio::awaitable<zu::Expected<void, zu::Error>> open_vault(const Vault& vault) {
  auto enrolled = co_await vault.read_device_record();
  if (!enrolled) co_return zu::unexpected(std::move(enrolled).error());
  if (*enrolled) co_return Done();
  auto exists = co_await vault.read_meta();
  if (!exists) co_return zu::unexpected(std::move(exists).error());
  if (*exists) {
    co_return zu::unexpected(
        zu::Error("this device is not enrolled \xE2\x80\x94 pair it and approve it from a trusted device"));
  }
  co_return zu::unexpected(zu::Error("no vault yet \xE2\x80\x94 run `secret init" + ns_words(vault) + "`"));
}

// The handlers keep references to cli and command across their suspensions, so both must outlive
// the awaited result. outcome_after adapts handlers that return no status; use is passed through
// as it is, because it already yields an Outcome with the program's exit status.
boost::asio::awaitable<Outcome> secret_command(const Cli& cli, const SecretCommands& command) {
  co_return co_await std::visit(
      zu::Overload{
          [&](const SecretInit& a) { return outcome_after(init(cli, a)); },
          [&](const SecretRecover& a) { return outcome_after(recover(cli, a)); },
          [&](const SecretGenArgs& a) { return outcome_after(gen(cli, a)); },
          [&](const SecretPutArgs& a) { return outcome_after(put(cli, a)); },
          [&](const SecretGetArgs& a) { return outcome_after(get(cli, a)); },
          [&](const SecretRotate& a) { return outcome_after(rotate(cli, a)); },
          [&](const SecretListArgs& a) { return outcome_after(list(cli, a)); },
          [&](const SecretRm& a) { return outcome_after(rm(cli, a)); },
          [&](const SecretGrantArgs& a) { return outcome_after(grant(cli, a)); },
          [&](const SecretUseArgs& a) { return use(cli, a); },
          [&](const SecretEnrolIssueArgs& a) { return outcome_after(enrol_issue(cli, a)); },
          [&](const SecretEnrolRedeemArgs& a) { return outcome_after(enrol_redeem(cli, a)); },
      },
      command.args);
}

}  // namespace zu_iam::main
