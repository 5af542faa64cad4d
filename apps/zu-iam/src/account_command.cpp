#include "zu_iam/main/account_command.hpp"

#include <algorithm>
#include <limits>

#include "zu/clock.hpp"
#include "zu/hex.hpp"
#include "zu/overload.hpp"
#include "zu/random.hpp"
#include "zu/text.hpp"
#include "zu_iam/account/enroll.hpp"
#include "zu_iam/account/open_roots.hpp"
#include "zu_iam/account/roots.hpp"
#include "zu_iam/attest/held.hpp"
#include "zu_iam/attest/trust.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/main/secret_helpers.hpp"
#include "zu_iam/main/vault_context.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::main {
namespace {

using namespace zu_iam::account;
namespace attestation = zu_iam_core::attestation;
using Done = zu::Expected<void, zu::Error>;

constexpr std::string_view kOwnerLabel = "account owner";
constexpr std::string_view kCustodyNamespace = "iam:account";  // named in the summary whatever --ns says
constexpr std::string_view kUnreadableMeta = "<unreadable metadata>";
constexpr std::string_view kEmDash = "\xE2\x80\x94";
// Where a device claims the creation of the account:
// "account.create.claim.<vault device id>".
constexpr std::string_view kCreateClaims = "account.create.claim.";

// Pads to `width` characters (not bytes); longer text is kept whole.
std::string padded(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string first_bytes_hex(const attestation::Key& key) {
  return zu::hex_encode(zu::ByteView(key.data(), 8));
}

// Fails with AlreadyExists when the namespace holds account metadata.
boost::asio::awaitable<Done> no_account_yet(const Vault& vault) {
  auto existing = co_await vault.kv->get(std::string(kMetaKey));
  if (!existing) co_return zu::unexpected(std::move(existing).error());
  if (*existing) {
    auto meta = AccountMeta::from_value(**existing);
    const std::string named = meta ? zu::hex_encode(meta->body.account) : std::string(kUnreadableMeta);
    co_return zu::unexpected(AccountError{AccountError::AlreadyExists{named}}.to_error());
  }
  co_return Done();
}

// The account key the vault custodies already, when it holds a root this
// device opens. A creation cut short after the root, or a host that answers
// without the metadata, is finished with that key: a new root written over
// it would cut every device enrolled with it out of the account. A root that
// does not open (planted by a writer of the store, say) is written over as
// any failing record is.
boost::asio::awaitable<zu::Expected<std::optional<zu_identity::Identity>, zu::Error>> custodied_root(
    const Vault& vault) {
  auto record = co_await vault.kv->get(zu_iam_core::secrets::secret_record_key(kRootSecretName));
  if (!record) co_return zu::unexpected(std::move(record).error());
  if (!*record) co_return std::optional<zu_identity::Identity>();
  auto secret = co_await vault.open_secret(std::string(kRootSecretName));
  if (!secret || secret->plaintext.size() != 32) co_return std::optional<zu_identity::Identity>();
  co_return zu_identity::Identity::from_secret_bytes(std::span<const std::uint8_t, 32>(secret->plaintext.data(), 32));
}

// Under the creation claim: the account key (custodied in the vault, fresh
// unless it holds one) and its metadata, unless another device's creation
// finished first.
boost::asio::awaitable<zu::Expected<std::pair<zu_identity::Identity, AccountMeta>, zu::Error>> write_account(
    const Vault& vault, const std::string& name, std::uint64_t now) {
  if (auto absent = co_await no_account_yet(vault); !absent) co_return zu::unexpected(std::move(absent).error());
  auto held = co_await custodied_root(vault);
  if (!held) co_return zu::unexpected(std::move(held).error());
  std::optional<zu_identity::Identity> custodied = std::move(*held);
  if (!custodied) {
    zu_secrets::SecretBytes seed(32);
    if (auto drawn = zu::random_bytes(seed.span()); !drawn) co_return zu::unexpected(std::move(drawn).error());
    custodied = zu_identity::Identity::from_secret_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32));
    auto stored =
        co_await vault.put_secret(std::string(kRootSecretName), std::move(seed), std::string(kRootSecretType));
    if (!stored) {
      co_return zu::unexpected(std::move(stored).error().context("custodying the account root secret in the vault"));
    }
  }
  const zu_identity::Identity& account = *custodied;
  auto meta = AccountMeta::sign(account, AccountMetaBody{account.public_key(), name, now});
  if (!meta) co_return zu::unexpected(std::move(meta).error());
  if (auto put = co_await vault.kv->put(std::string(kMetaKey), meta->to_value()); !put) {
    co_return zu::unexpected(std::move(put).error());
  }
  co_return std::pair{account, std::move(*meta)};
}

boost::asio::awaitable<Done> create(const Cli& cli, const AccountCreateArgs& args, const AccountVaultOpener& open) {
  auto vault = open(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  const std::int64_t clock = vault->clock_secs();
  const std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
  if (auto absent = co_await no_account_yet(*vault); !absent) co_return absent;
  if (auto made = co_await vault->init(std::string(kOwnerLabel)); !made) {
    co_return zu::unexpected(std::move(made).error());
  }
  auto enrolled = co_await vault->read_device_record();
  if (!enrolled) co_return zu::unexpected(std::move(enrolled).error());
  if (!*enrolled) {
    co_return zu::unexpected(zu::Error(
        "the account vault exists but this device is not enrolled in it " + std::string(kEmDash) +
        " join with `zu-iam account join <voucher>` (issued on an enrolled device) instead of creating"));
  }
  // Two devices creating at once would each write a root secret and a
  // metadata record, the last of each winning: a metadata record naming a
  // key the custodied root is not locks every device out. The creation is
  // claimed, and the metadata read again under the claim.
  const std::string mine = std::string(kCreateClaims) + vault->device.id;
  auto alone =
      co_await zu_iam_core::secrets::claim_alone(*vault, std::string(kCreateClaims), mine, vault->clock_secs());
  if (!alone) co_return zu::unexpected(std::move(alone).error());
  if (!*alone) {
    co_return zu::unexpected(zu::Error("another device is creating the account at the same moment; try again"));
  }
  auto written = co_await write_account(*vault, args.name, now);
  (void)co_await vault->kv->del(mine);  // best effort: it lapses otherwise
  if (!written) co_return zu::unexpected(std::move(written).error());
  const auto& [account, meta] = *written;
  auto record = co_await enroll_this_device(cli.data_dir, *vault, account, meta, args.device_name, false);
  if (!record) co_return zu::unexpected(std::move(record).error());

  std::string out = "account created: " + zu::hex_encode(account.public_key()) + "\n";
  if (!args.name.empty()) out += "  name        : " + zu::escape_label(args.name) + "\n";
  out += "  custody     : vault ns '" + std::string(kCustodyNamespace) + "' secret '" + std::string(kRootSecretName) +
         "' (owner-recoverable; the key never runs a node)\n";
  out += "  this device : " + zu::hex_encode(record->body.device) + " (" + zu::escape_label(record->body.name) +
         ") enrolled " + std::string(kEmDash) +
         " account key added to the accepted roots, device cap held in the wallet as '" + std::string(kWalletAlias) +
         "'\n";
  out += "next device: run `zu-iam account voucher` here, then `zu-iam account join <voucher>` there.\n";
  co_return write_stdout(out);
}

boost::asio::awaitable<Done> enroll_local(const Cli& cli, const AccountEnrollLocalArgs& args,
                                          const AccountVaultOpener& open) {
  auto vault = open(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  auto root = co_await open_account_root(*vault);
  if (!root) co_return zu::unexpected(std::move(root).error());
  auto record = co_await enroll_this_device(cli.data_dir, *vault, root->identity, root->meta, args.name, args.re_enroll);
  if (!record) co_return zu::unexpected(std::move(record).error());
  co_return write_stdout("enrolled this device " + zu::hex_encode(record->body.device) + " (" +
                         zu::escape_label(record->body.name) + ") into account " +
                         zu::hex_encode(root->identity.public_key()) + " " + std::string(kEmDash) +
                         " roots + wallet + index updated (idempotent)\n");
}

boost::asio::awaitable<Done> voucher(const Cli& cli, const AccountVoucherArgs& args, const AccountVaultOpener& open) {
  auto vault = open(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  // Only a device that can open the account key may invite others.
  auto root = co_await open_account_root(*vault);
  if (!root) co_return zu::unexpected(std::move(root).error());
  const auto validity = static_cast<std::int64_t>(
      std::min<std::uint64_t>(args.ttl, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto token = co_await vault->issue_enrol_token(args.label, validity);
  if (!token) co_return zu::unexpected(std::move(token).error());
  write_stderr("one-time account voucher (valid " + std::to_string(args.ttl) + "s, burned on first redemption) " +
               std::string(kEmDash) + " carry it to the new device and run `zu-iam account join <voucher>` there:\n");
  token->push_back('\n');  // room reserved: the text does not move
  auto printed = write_secret(zu::as_bytes(*token));
  zu_secrets::wipe(*token);
  co_return printed;
}

// The enrolment's refusal of a revoked device names --re-enroll, which
// `join` does not take: the voucher is spent by then and the device is in
// the vault, so the advice names the command that takes it.
boost::asio::awaitable<zu::Error> join_refusal(const Cli& cli, const AccountJoinArgs& args, const Vault& vault,
                                               const Key& account, zu::Error refusal) {
  auto node = store::load_identity(cli.data_dir);
  if (!node) co_return refusal;
  auto held = co_await existing_device_record(vault, node->public_key(), account);
  if (!held || !*held || !(*held)->body.revoked) co_return refusal;
  const std::string ns = args.vault.ns ? " --ns " + *args.vault.ns : "";
  co_return std::move(refusal).context(
      "the voucher was redeemed and this device is in the account vault again, but its account record is revoked; "
      "`join` has no --re-enroll: run `zu-iam account enroll-local --re-enroll" + ns +
      "` here (no voucher needed) to enrol it again");
}

boost::asio::awaitable<Done> join(const Cli& cli, const AccountJoinArgs& args, const AccountVaultOpener& open) {
  auto vault = open(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  std::string text = args.voucher;
  if (text == "-") {
    auto line = read_secret_input();
    if (!line) co_return zu::unexpected(std::move(line).error());
    text.assign(zu::as_text(line->view()));
  }
  const std::string label = args.name ? *args.name : store::default_device_label(vault->device.id);
  std::string voucher_text(zu::trim_unicode(text));
  zu_secrets::wipe(text);
  auto redeemed = co_await vault->redeem_enrol_token(std::move(voucher_text), label);
  if (!redeemed) co_return zu::unexpected(std::move(redeemed).error().context("redeeming the voucher"));
  auto root = co_await open_account_root(*vault);
  if (!root) co_return zu::unexpected(std::move(root).error());
  auto record = co_await enroll_this_device(cli.data_dir, *vault, root->identity, root->meta, args.name, false);
  if (!record) co_return zu::unexpected(co_await join_refusal(cli, args, *vault, root->identity.public_key(),
                                                              std::move(record).error()));
  co_return write_stdout("joined account " + zu::hex_encode(root->identity.public_key()) + ": this device " +
                         zu::hex_encode(record->body.device) + " (" + zu::escape_label(record->body.name) +
                         ") is enrolled " + std::string(kEmDash) +
                         " account key in the accepted roots, device cap in the wallet as '" +
                         std::string(kWalletAlias) + "', device record written\n");
}

// What `devices` reports, from the KV index or the local mirror.
struct DeviceReport {
  std::string account;
  std::string name;
  std::vector<SignedDeviceRecord> records;
  std::optional<SignedGoogleLink> link;
};

// Whether the link's attestation speaks of the account and of the address
// the link shows: any holder of the account key signs links, so a genuine
// attestation about another key or address proves nothing here.
bool attestation_fits(const GoogleLinkBody& link) {
  const std::string* hash = link.attestation.body.claim.email_hash();
  return hash != nullptr && link.attestation.body.subject == link.account &&
         (!link.email || attestation::email_hash(*link.email) == *hash);
}

// The link's display: Google-verified only when the attestation fits the
// link, verifies and its provider is trusted here (this node, its roots, or,
// where this node accepts the account key, a device of the account that is
// not revoked).
std::string identity_display(const SignedGoogleLink& link, const std::vector<attestation::Key>& trusted,
                             std::uint64_t now) {
  const auto& a = link.body.attestation;
  const auto& email = link.body.email;
  if (!attestation_fits(link.body) || !a.verify(now)) {
    return email ? *email + " (attestation EXPIRED/INVALID)" : "google link held, attestation EXPIRED/INVALID";
  }
  if (!attestation::verify_trusted(a, trusted, now)) {
    const std::string why = "attestation provider " + a.provider_hex().substr(0, 16) +
                            "\xE2\x80\xA6 is not trusted by this device";
    return email ? *email + " (NOT verified here: " + why + ")" : "google link held, " + why;
  }
  return email ? *email + " (Google-verified)" : "google pseudonym " + first_bytes_hex(a.body.pseudonym);
}

boost::asio::awaitable<zu::Expected<std::optional<SignedGoogleLink>, zu::Error>> read_link(const Vault& vault,
                                                                                         const Key& account) {
  auto value = co_await vault.kv->get(std::string(kGoogleLinkKey));
  if (!value) co_return zu::unexpected(std::move(value).error());
  if (!*value) co_return std::optional<SignedGoogleLink>();
  auto link = SignedGoogleLink::from_value(**value);
  if (!link) co_return zu::unexpected(std::move(link).error().context("google link record is malformed"));
  if (auto verified = link->verify(account); !verified) {
    co_return zu::unexpected(std::move(verified).error().context("google link failed verification"));
  }
  co_return std::optional<SignedGoogleLink>(std::move(*link));
}

// Whether this device's accepted roots take the account key at `now`. An
// error when they could not be read and do not list it: "no" could be wrong.
zu::Expected<bool, zu::Error> roots_accept(const std::filesystem::path& iam, const std::string& account,
                                           std::uint64_t now) {
  auto key = grant::parse_principal(account);
  if (!key) return false;
  auto roots = Roots::load(iam);
  if (!roots) return zu::unexpected(opening_roots_context(roots.error()));
  if (roots->accepts(*key, now) != nullptr) return true;
  if (roots->plain_file_error()) return zu::unexpected(*roots->plain_file_error());
  return false;
}

boost::asio::awaitable<Done> devices(const Cli& cli, const AccountDevicesArgs& args, const AccountVaultOpener& open) {
  auto vault = open(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  const std::uint64_t now = zu::unix_s();
  auto iam = iam_dir_of(cli.data_dir);
  if (!iam) co_return zu::unexpected(std::move(iam).error());
  auto node = store::load_identity(cli.data_dir);
  if (!node) co_return zu::unexpected(std::move(node).error());

  DeviceReport report;
  // Either the store could not be read, or it was and its record is not usable.
  auto stored = co_await vault->kv->get(std::string(kMetaKey));
  if (stored && !*stored) co_return zu::unexpected(AccountError{AccountError::NoAccount{}}.to_error());
  zu::Expected<AccountMeta, zu::Error> meta =
      stored ? checked_account_meta(**stored) : zu::Expected<AccountMeta, zu::Error>(zu::unexpected(stored.error()));
  if (!meta) {
    auto mirror = DeviceIndexMirror::load(*iam);
    if (!mirror) co_return zu::unexpected(std::move(mirror).error());
    if (mirror->account.empty()) {
      co_return zu::unexpected(meta.error().context("reading the account index (and no local mirror exists)"));
    }
    if (auto parsed = grant::parse_principal(mirror->account); !parsed) {
      co_return zu::unexpected(zu::Error(parsed.error()).context("mirror holds a malformed account key"));
    }
    const std::string why =
        stored ? "the account metadata in the mesh index is not usable" : "the mesh index is unreachable";
    // It may quote the KV host's text or a record's: their control
    // characters are shown as escapes, line breaks kept.
    write_stderr("warning: " + why + " (" + zu::escape_lines(error_chain_text(meta.error())) +
                 "); showing the local mirror (updated_at=" + std::to_string(mirror->updated_at) + ")\n");
    report = DeviceReport{mirror->account, mirror->name, std::move(mirror->records), std::nullopt};
  } else {
    const AccountMeta& held = *meta;
    auto listing = co_await list_device_records(*vault, held.body.account);
    if (!listing) co_return zu::unexpected(std::move(listing).error());
    if (listing->rejected != 0) {
      write_stderr("warning: " + std::to_string(listing->rejected) +
                   " record(s) in the store failed verification against the account key and were rejected from the "
                   "index\n");
    }
    auto link = co_await read_link(*vault, held.body.account);
    if (!link) {
      write_stderr("warning: google link unusable: " + zu::escape_lines(error_chain_text(link.error())) + "\n");
    }
    co_await refresh_device_mirror(cli.data_dir, *vault, held.body.account, held.body.name);
    report = DeviceReport{zu::hex_encode(held.body.account), held.body.name, std::move(listing->records),
                          link ? std::move(*link) : std::nullopt};
  }

  const auto accepted = roots_accept(*iam, report.account, now);
  if (!accepted) {
    // It may quote the roots file's texts: their control characters are
    // shown as escapes.
    write_stderr("warning: could not tell whether the account key is in this device's accepted roots: " +
                 zu::escape_lines(error_chain_text(accepted.error())) + "\n");
  }
  const bool trusted_root_here = accepted && *accepted;
  std::optional<std::string> display;
  if (report.link) {
    // Roots that cannot be read were warned of above (roots_accept): their
    // keys are then not counted.
    auto found = attest::trusted_providers(cli.data_dir, now);
    auto trusted = found ? std::move(*found) : std::vector<attestation::Key>{};
    // The device records are signed by whatever account key the namespace
    // names, so they vouch for a provider only where that key is trusted.
    if (trusted_root_here) {
      for (const auto& record : report.records) {
        if (!record.body.revoked) trusted.push_back(record.body.device);
      }
    }
    display = identity_display(*report.link, trusted, now);
  }

  if (args.json) {
    zu_json::Value out = zu_json::Value::object();
    out["account"] = report.account;
    out["devices"] = zu_json::Value::array();
    for (const auto& record : report.records) out["devices"].push_back(record.to_value());
    out["email"] = display ? zu_json::Value(*display) : zu_json::Value();
    out["name"] = report.name;
    out["trusted_root_here"] = trusted_root_here;
    co_return write_stdout(zu_json::to_compact(out) + "\n");
  }
  // Names, the linked address and the mirror's key text (read with the
  // blanks around it) come from the mesh or the mirror file: control
  // characters in them are shown as escapes, never sent to the terminal.
  using zu::escape_label;
  // Enrolling again needs the account key from the vault, which only a
  // device in the index holds: any other device joins with a voucher.
  const bool in_index = std::any_of(report.records.begin(), report.records.end(), [&](const auto& record) {
    return record.body.device == node->public_key() && !record.body.revoked;
  });
  const std::string next = in_index ? "run `zu-iam account enroll-local`"
                                    : "run `zu-iam account join <voucher>` with a voucher from an enrolled device";
  std::string out = "account " + escape_label(report.account) +
                    "  name=" + (report.name.empty() ? "-" : escape_label(report.name)) + "  " +
                    (trusted_root_here ? "[account key IS in this device's accepted roots]"
                                       : "[account key NOT in this device's roots " + std::string(kEmDash) + " " +
                                             next + "]") +
                    "\n";
  if (display) out += "identity: " + escape_label(*display) + "\n";
  for (const auto& record : report.records) {
    const auto& b = record.body;
    std::string status = "enrolled";
    if (b.revoked) {
      status = "REVOKED at " + std::to_string(*b.revoked);
    } else if (b.cap_expires != 0 && now >= b.cap_expires) {
      status = "enrolled, cap EXPIRED at " + std::to_string(b.cap_expires);
    }
    out += zu::hex_encode(b.device) + "  " + padded(escape_label(b.name), 16) + " " + padded(escape_label(b.platform), 8) +
           " enrolled_at=" + std::to_string(b.enrolled_at) + " cap_expires=" + std::to_string(b.cap_expires) + " " +
           status + (b.device == node->public_key() ? "  (this device)" : "") + "\n";
  }
  if (report.records.empty()) out += "(no devices in the index)\n";
  co_return write_stdout(out);
}

boost::asio::awaitable<Done> link_google(const Cli& cli, const AccountLinkGoogleArgs& args,
                                         const AccountVaultOpener& open) {
  auto vault = open(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  auto root = co_await open_account_root(*vault);
  if (!root) co_return zu::unexpected(std::move(root).error());
  const Key account = root->identity.public_key();
  const std::uint64_t now = zu::unix_s();
  auto iam = iam_dir_of(cli.data_dir);
  if (!iam) co_return zu::unexpected(std::move(iam).error());
  auto held = attest::load_held(*iam);
  if (!held) co_return zu::unexpected(std::move(held).error());
  const auto trusted = attest::trusted_providers(cli.data_dir, now);
  if (!trusted) co_return zu::unexpected(trusted.error());
  auto chosen = no_email_attestation_error(newest_email_attestation(held->attestations(), account, now, *trusted),
                                           account);
  if (!chosen) co_return zu::unexpected(std::move(chosen).error());
  if (args.email && attestation::email_hash(*args.email) != *chosen->body.claim.email_hash()) {
    co_return zu::unexpected(zu::Error(
        "--email does not hash to the attested claim; refusing to label the account with an unverified address"));
  }
  auto link = SignedGoogleLink::sign(root->identity, GoogleLinkBody{account, args.email, *chosen, now});
  if (!link) co_return zu::unexpected(std::move(link).error());
  if (auto put = co_await vault->kv->put(std::string(kGoogleLinkKey), link->to_value()); !put) {
    co_return zu::unexpected(std::move(put).error());
  }
  const std::string account_hex = zu::hex_encode(account);
  auto printed = write_stdout(
      args.email ? "linked: account " + account_hex + " now displays the Google-verified email " + *args.email + "\n"
                 : "linked: account " + account_hex + " now displays its Google pseudonym " +
                       first_bytes_hex(chosen->body.pseudonym) +
                       " (pass --email <addr> to record the address itself; it is accepted only if it hashes to the "
                       "claim)\n");
  if (!printed) co_return printed;
  co_await refresh_device_mirror(cli.data_dir, *vault, account, root->meta.body.name);
  co_return Done();
}

// The revocation to report: the stored one when it reads and verifies,
// else a fresh one written with the record's tombstone.
boost::asio::awaitable<zu::Expected<SignedRevocation, zu::Error>> record_revocation(
    const Vault& vault, const zu_identity::Identity& account, const SignedDeviceRecord& record, std::uint64_t now) {
  const Key& device = record.body.device;
  if (record.body.revoked) {
    auto stored = co_await stored_revocation(vault, account.public_key(), record);
    if (!stored) co_return zu::unexpected(std::move(stored).error());
    if (*stored) co_return std::move(**stored);
  }
  auto revocation = SignedRevocation::sign(
      account, RevocationBody{account.public_key(), device, record.body.cap_nonce, now});
  if (!revocation) co_return zu::unexpected(std::move(revocation).error());
  if (auto put = co_await vault.kv->put(revocation_record_key(device), revocation->to_value()); !put) {
    co_return zu::unexpected(std::move(put).error());
  }
  DeviceRecordBody tombstone = record.body;
  tombstone.revoked = now;
  auto signed_tombstone = SignedDeviceRecord::sign(account, std::move(tombstone));
  if (!signed_tombstone) co_return zu::unexpected(std::move(signed_tombstone).error());
  if (auto put = co_await vault.kv->put(device_record_key(device), signed_tombstone->to_value()); !put) {
    co_return zu::unexpected(std::move(put).error());
  }
  co_return std::move(*revocation);
}

// What the vault's re-key did beyond removing the device, on standard error.
// Device ids, secret names and the reasons come from records any writer of
// the namespace may have planted: control characters are shown as escapes.
void report_rekey(const zu_iam_core::secrets::RevokeReport& report) {
  using zu::escape_label;
  if (report.removed) {
    write_stderr("vault re-keyed: " + std::to_string(report.resealed) + " secret(s) sealed under a new master, " +
                 std::to_string(report.rekeyed.size()) + " other device(s) given it, " +
                 std::to_string(report.withdrawn_tokens) + " unused voucher(s) withdrawn\n");
  }
  for (const auto& [device, why] : report.left_out) {
    write_stderr("warning: vault device '" + escape_label(device) + "' was removed as well: " + escape_label(why) +
                 "\n");
  }
  for (const auto& [name, why] : report.not_resealed) {
    write_stderr("warning: secret '" + escape_label(name) + "' was not sealed under the new master: " +
                 escape_label(error_chain_text(why)) + "\n");
  }
}

// Finishes the vault re-key that an earlier revoke on this device left cut
// short: until then the account root may be sealed under the master the
// re-key replaced, and only a revoke on this device moves it on. The vault
// devices it removed: the one it revokes and those it left out.
boost::asio::awaitable<zu::Expected<std::vector<std::string>, zu::Error>> finish_own_rekey(const Vault& vault) {
  auto pending = co_await vault.unfinished_own_rekey();
  if (!pending) co_return zu::unexpected(std::move(pending).error());
  if (!*pending) co_return std::vector<std::string>();
  const std::string revoked = zu::escape_label(**pending);
  auto finished = co_await vault.revoke_device(**pending);
  if (!finished) {
    co_return zu::unexpected(
        std::move(finished).error().context("finishing the vault re-key that revokes '" + revoked + "'"));
  }
  write_stderr("finished the vault re-key that revokes '" + revoked + "', cut short by an earlier revoke\n");
  report_rekey(*finished);
  std::vector<std::string> removed{std::move(**pending)};
  for (auto& [device, why] : finished->left_out) removed.push_back(std::move(device));
  co_return removed;
}

boost::asio::awaitable<Done> revoke(const Cli& cli, const AccountRevokeArgs& args, const AccountVaultOpener& open) {
  auto vault = open(cli, args.vault);
  if (!vault) co_return zu::unexpected(std::move(vault).error());
  // A re-key that cannot be finished now does not hold the revocation up
  // when the account key opens all the same; the vault step below tries it
  // again and warns.
  auto finished = co_await finish_own_rekey(*vault);
  auto root = co_await open_account_root(*vault);
  if (!root) co_return zu::unexpected(finished ? std::move(root).error() : std::move(finished).error());
  const Key account = root->identity.public_key();
  auto device = grant::parse_principal(args.device);
  if (!device) co_return zu::unexpected(zu::Error(device.error()).context("parsing the device id"));
  const std::string device_hex = zu::hex_encode(*device);
  auto node = store::load_identity(cli.data_dir);
  if (!node) co_return zu::unexpected(std::move(node).error());
  if (*device == node->public_key() && !args.force) {
    co_return zu::unexpected(zu::Error(
        "refusing to revoke the device you are running on (it would cut this device off from the account) " +
        std::string(kEmDash) + " run the revoke from another enrolled device, or pass --force if you mean it"));
  }
  const std::uint64_t now = zu::unix_s();
  auto value = co_await vault->kv->get(device_record_key(*device));
  if (!value) co_return zu::unexpected(std::move(value).error());
  if (!*value) {
    co_return zu::unexpected(
        zu::Error("device " + device_hex + " is not in the account's index (see `zu-iam account devices`)"));
  }
  auto record = SignedDeviceRecord::from_value(**value);
  if (!record) co_return zu::unexpected(std::move(record).error().context("device record is malformed"));
  // A genuine record of another device, served under this device's key,
  // would have that one revoked instead.
  if (auto verified = record->verify(account, *device); !verified) {
    co_return zu::unexpected(std::move(verified).error().context("device record failed verification; refusing to act on it"));
  }
  auto revocation = co_await record_revocation(*vault, root->identity, *record, now);
  if (!revocation) co_return zu::unexpected(std::move(revocation).error());

  // The record's texts are the device's own choice, read from the mesh:
  // control characters in them are shown as escapes.
  using zu::escape_label;
  std::string out = "revoked device " + device_hex + " (" + escape_label(record->body.name) +
                    "): directed revocation of its cap (issuer=account, nonce=" +
                    std::to_string(revocation->body.nonce) + ") recorded + device record tombstoned at " +
                    std::to_string(revocation->body.revoked_at) + "\n";
  // Output that cannot be written (nobody reads it) does not stop the
  // revocation half-way: the first such failure is reported at the end.
  Done printed = write_stdout(out);
  const auto print = [&printed](const std::string& text) {
    if (printed) printed = write_stdout(text);
  };
  const std::string& vault_device = record->body.vault_device;
  const std::string removed_line = "vault enrollment '" + escape_label(vault_device) + "' removed " +
                                   std::string(kEmDash) + " the device can no longer read the account root secret\n";
  // A re-key that could not be finished above is finished on its own
  // first: finished inside the revoke below, what it did would go untold
  // should that revoke then fail.
  if (!vault_device.empty() && !finished) finished = co_await finish_own_rekey(*vault);
  if (!vault_device.empty() && finished &&
      std::find(finished->begin(), finished->end(), vault_device) != finished->end()) {
    // The re-key finished above removed this very device, and said so.
    print(removed_line);
  } else if (!vault_device.empty()) {
    // The vault refuses to revoke the device in use, and the warning says so.
    auto removed = co_await vault->revoke_device(vault_device);
    if (removed && !removed->removed) {
      // The record may be gone because a cut-short re-key that this call
      // finished first left the device out; what that re-key did is told.
      const bool left_out = std::any_of(removed->left_out.begin(), removed->left_out.end(),
                                        [&](const auto& gone) { return gone.first == vault_device; });
      if (left_out) {
        print(removed_line);
      } else {
        // Nothing was re-keyed: a record hidden now and put back later
        // would still hold the vault's master.
        write_stderr("warning: vault enrollment not removed: the account vault holds no record of device '" +
                     escape_label(vault_device) +
                     "' to remove; if it did not leave the vault before, run the revoke again\n");
      }
      report_rekey(*removed);
    } else if (removed) {
      print(removed_line);
      report_rekey(*removed);
    } else {
      write_stderr("warning: vault enrollment not removed: " + zu::escape_lines(error_chain_text(removed.error())) +
                   "\n");
    }
  }
  const std::string backstop =
      record->body.cap_expires != 0
          ? "expiry backstop: the revoked cap dies on its own at " + std::to_string(record->body.cap_expires) +
                " for any verifier that never sees the revocation set\n"
          : "note: the cap has no expiry " + std::string(kEmDash) +
                " the revocation set is the only kill for verifiers that consult it\n";
  print(backstop);
  co_await refresh_device_mirror(cli.data_dir, *vault, account, root->meta.body.name);
  co_return printed;
}

}  // namespace

boost::asio::awaitable<zu::Expected<void, zu::Error>> account_command(const Cli& cli, const AccountCommands& command) {
  const AccountVaultOpener open = &account_vault_context;
  co_return co_await account_command(cli, command, open);
}

boost::asio::awaitable<zu::Expected<void, zu::Error>> account_command(const Cli& cli, const AccountCommands& command,
                                                                      const AccountVaultOpener& open) {
  co_return co_await std::visit(zu::Overload{
                                    [&](const AccountCreateArgs& a) { return create(cli, a, open); },
                                    [&](const AccountEnrollLocalArgs& a) { return enroll_local(cli, a, open); },
                                    [&](const AccountVoucherArgs& a) { return voucher(cli, a, open); },
                                    [&](const AccountJoinArgs& a) { return join(cli, a, open); },
                                    [&](const AccountDevicesArgs& a) { return devices(cli, a, open); },
                                    [&](const AccountLinkGoogleArgs& a) { return link_google(cli, a, open); },
                                    [&](const AccountRevokeArgs& a) { return revoke(cli, a, open); },
                                },
                                command.args);
}

}  // namespace zu_iam::main
