/*
 * Enrols this device in an account and reads back what the vault's key-value store holds about
 * that account. An enrolment loads the device key, looks up the record the store may already have
 * for it, mints a capability, signs a device record and puts it in the store; only then does it
 * write the local side, first the accepted root, then the wallet entry, then the listing mirror.
 * The same lookups serve the device listing. Opening the account root joins the published metadata
 * with the custodied secret and checks that they belong together. Record fields are acted on only
 * after the record's signature has been verified.
 */
#include "zu_iam/account/enroll.hpp"

#include <cstdio>

#include "zu/hex.hpp"
#include "zu/random.hpp"
#include "zu/saturating.hpp"
#include "zu/text.hpp"
#include "zu_iam/account/roots.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_iam/grant/action_universe.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_iam/wallet/wallet.hpp"

namespace zu_iam::account {
namespace {

using zu::saturating_add;

using Done = zu::Expected<void, zu::Error>;

void warn(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// A negative clock reading counts as 0. A plain cast would turn -1 into 18446744073709551615, and
// every expiry computed from it would sit at the top of the range.
std::uint64_t now_of(const Vault& vault) {
  const std::int64_t secs = vault.clock_secs();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The account key among this device's accepted roots, then its capability
// as the wallet's "account" entry.
Done store_locally(const std::filesystem::path& iam_dir, const Key& account, const std::string& label,
                   const std::string& token) {
  {
    // Released before the wallet's lock is taken.
    auto roots = Roots::load_for_update(iam_dir);
    if (!roots) return zu::unexpected(zu::Error("opening roots: " + roots.error().display()));
    // Bounds of 0 and 0 give the root no start and no end. Adding a key that is already known
    // replaces its entry, so enrolling again does not fail here.
    if (auto added = roots->add(account, label, 0, 0); !added) {
      return zu::unexpected(zu::Error("appending the account key to the accepted roots: " + added.error().message()));
    }
  }
  // This wallet holds its lock until the function returns, so the remove and the add below happen
  // under one lock.
  auto wallet = wallet::Wallet::load_for_update(iam_dir);
  if (!wallet) return zu::unexpected(zu::Error("opening wallet: " + wallet.error().display()));
  // The add below refuses an alias that is present, so the capability of an earlier enrolment has
  // to go first. The returned bool is not looked at: on a first enrolment there is nothing to
  // remove.
  if (auto removed = wallet->remove(kWalletAlias); !removed) return zu::unexpected(zu::Error(removed.error().display()));
  const auto checker = grant::GrantChecker::standard();
  if (auto added = wallet->add(checker, kWalletAlias, zu::hex_encode(account), token, {}, {}); !added) {
    return zu::unexpected(zu::Error("storing the device cap in the wallet: " + added.error().display()));
  }
  return {};
}

}  // namespace

// Joins the message and its causes in the order the error holds them: "a" with the causes "b" and
// "c" gives "a: b: c".
std::string error_chain_text(const zu::Error& error) {
  std::string text = error.message();
  for (const auto& cause : error.causes()) text += ": " + cause;
  return text;
}

// The name is the account creator's and a root label is one line: a line
// break in it would otherwise stop every enrolment at the roots.
std::string roots_label(std::string_view account_name) {
  // An account named "home" gets the label "account:home", one without a name just "account".
  return account_name.empty() ? std::string("account") : "account:" + zu::escape_label(account_name);
}

// The vault record is put before anything local is written, so a failure up to that point leaves
// this device's roots and wallet as they were. A failure after it returns an error although the
// record is already stored; running the enrolment again finds that record, keeps its nonce and
// enrolment time, and repeats the local steps.
boost::asio::awaitable<zu::Expected<SignedDeviceRecord, zu::Error>> enroll_this_device(
    const OptionalDir& data_dir, const Vault& vault, const zu_identity::Identity& account, const AccountMeta& meta,
    std::optional<std::string> label, bool re_enroll) {
  // The time is read once, so that the capability and the record signed below are built on the
  // same moment.
  const std::uint64_t now = now_of(vault);
  auto node = store::load_identity(data_dir);
  if (!node) co_return zu::unexpected(std::move(node).error());
  const Key device = node->public_key();
  const std::string device_hex = zu::hex_encode(device);
  const Key account_key = account.public_key();
  std::string name = label ? std::move(*label) : store::default_device_label(device_hex);

  auto existing = co_await existing_device_record(vault, device, account_key);
  if (!existing) co_return zu::unexpected(std::move(existing).error());
  // Points into `existing`, which has to stay alive and unchanged until the last use of `held`.
  const SignedDeviceRecord* held = *existing ? &**existing : nullptr;
  // The mark may come from the record itself or from a separately stored revocation, which
  // existing_device_record has already merged into it.
  if (held != nullptr && held->body.revoked && !re_enroll) {
    co_return zu::unexpected(AccountError{AccountError::DeviceRevoked{device_hex, *held->body.revoked}}.to_error());
  }
  // Only a device without a record adds one, so only then does the limit apply: a known device,
  // revoked or not, can be enrolled again in a full account. The test runs before the new record
  // is put, so a count one below the limit still lets this device in.
  if (held == nullptr) {
    auto listed = co_await vault.kv->list(std::string(kDevicePrefix));
    if (!listed) co_return zu::unexpected(std::move(listed).error());
    // Counted before any entry is read: a host may return more than asked.
    if (listed->size() >= kMaxDeviceRecords) {
      co_return zu::unexpected(zu::Error("the account already has " + std::to_string(kMaxDeviceRecords) +
                                         " device records; revoke/clean first"));
    }
  }

  std::uint64_t cap_nonce = 0;
  std::uint64_t enrolled_at = now;
  // A live record passes on its nonce, so one revocation by nonce covers the old and the renewed
  // capability alike. A revoked device that is enrolled again takes the other branch: the stored
  // revocation names the old nonce and therefore does not match the new capability.
  if (held != nullptr && !held->body.revoked) {
    cap_nonce = held->body.cap_nonce;
    enrolled_at = held->body.enrolled_at;
  } else {
    // Random, not the clock: devices enrolled in the same second must not
    // share a nonce, or revoking one would revoke the other.
    auto random = zu::random_u64();
    if (!random) co_return zu::unexpected(std::move(random).error().context("choosing the device cap nonce"));
    cap_nonce = *random;
  }

  const auto universe = grant::action_universe();
  auto token = mint_device_capability(universe, account, device, cap_nonce, now, kDeviceCapTtl);
  if (!token) co_return zu::unexpected(zu::Error("minting the device cap: " + token.error().display()));

  // The expiry is the same saturating sum that mint_device_capability puts into the token, so the
  // record can be read for the token's end without decoding the token.
  DeviceRecordBody body{account_key,  device,    std::move(name), std::string(kPlatform), enrolled_at, std::nullopt,
                        cap_nonce,    saturating_add(now, kDeviceCapTtl), vault.device.id};
  auto record = SignedDeviceRecord::sign(account, std::move(body));
  if (!record) co_return zu::unexpected(std::move(record).error());
  if (auto put = co_await vault.kv->put(device_record_key(device), record->to_value()); !put) {
    co_return zu::unexpected(std::move(put).error());
  }

  auto iam = store::iam_dir(data_dir);
  if (!iam) co_return zu::unexpected(zu::Error(iam.error().display()));
  if (auto stored = store_locally(*iam, account_key, roots_label(meta.body.name), *token); !stored) {
    co_return zu::unexpected(std::move(stored).error());
  }
  // Comes last and yields no result: the enrolment stands even when the mirror cannot be
  // refreshed. Running after the put lets the listing include the new record.
  co_await refresh_device_mirror(data_dir, vault, account_key, meta.body.name);
  co_return std::move(*record);
}

// Yields an empty optional only when nothing is stored under the device's key. A malformed or
// unverifiable record is an error and not treated as absent, because the caller would otherwise
// choose a new nonce and write over it.
boost::asio::awaitable<zu::Expected<std::optional<SignedDeviceRecord>, zu::Error>> existing_device_record(
    const Vault& vault, const Key& device, const Key& account) {
  auto value = co_await vault.kv->get(device_record_key(device));
  if (!value) co_return zu::unexpected(std::move(value).error());
  if (!*value) co_return std::optional<SignedDeviceRecord>();
  auto record = SignedDeviceRecord::from_value(**value);
  if (!record) co_return zu::unexpected(std::move(record).error().context("existing device record is malformed"));
  // A genuine record of another device, served under this device's key,
  // would lend this one its capability nonce and its revocation state.
  if (auto verified = record->verify(account, device); !verified) {
    co_return zu::unexpected(std::move(verified).error().context(
        "existing device record failed verification; refusing to build on it"));
  }
  if (!record->body.revoked) {
    // An older record put back after the revoke: the stored revocation
    // decides. The copy is only read here, never written back.
    auto revocation = co_await stored_revocation(vault, account, *record);
    if (!revocation) co_return zu::unexpected(std::move(revocation).error());
    if (*revocation) record->body.revoked = (*revocation)->body.revoked_at;
  }
  co_return std::optional<SignedDeviceRecord>(std::move(*record));
}

// Rewrites the local copy of the device listing. Failures are at most a warning, so callers have
// nothing to handle; when the listing fails, the function returns before the save and the earlier
// mirror stays as it is.
boost::asio::awaitable<void> refresh_device_mirror(const OptionalDir& data_dir, const Vault& vault,
                                                   const Key& account, std::string name) {
  auto iam = store::iam_dir(data_dir);
  if (!iam) co_return;
  auto listing = co_await list_device_records(vault, account);
  if (!listing) {
    // It may quote the KV host's text: its control characters are shown as
    // escapes, line breaks kept.
    warn("warning: could not refresh the device-index mirror: " + zu::escape_lines(error_chain_text(listing.error())) +
         "\n");
    co_return;
  }
  // Only the accepted records go into the mirror; the count of rejected ones is dropped.
  DeviceIndexMirror mirror{zu::hex_encode(account), std::move(name), std::move(listing->records), now_of(vault)};
  if (auto saved = mirror.save(*iam); !saved) {
    warn("warning: could not write the device-index mirror: " + saved.error().message() + "\n");
  }
}

// Entries that cannot be used are counted in `rejected` and skipped, so one bad entry does not
// hide the others. A failed read of the store ends the whole listing instead, since a shortened
// list would look complete.
boost::asio::awaitable<zu::Expected<DeviceListing, zu::Error>> list_device_records(const Vault& vault,
                                                                                  const Key& account) {
  auto entries = co_await vault.kv->list(std::string(kDevicePrefix));
  if (!entries) co_return zu::unexpected(std::move(entries).error());
  DeviceListing out;
  for (const auto& [key, value] : *entries) {
    auto record = SignedDeviceRecord::from_value(value);
    // Only under its own device's key: a genuine record copied under
    // another key would otherwise be listed twice.
    if (!record || !record->verify(account) || key != device_record_key(record->body.device)) {
      ++out.rejected;
      continue;
    }
    // A record whose own body says it is revoked is listed with that mark. One without the mark
    // for which a matching revocation is stored counts as rejected, unlike in
    // existing_device_record, which sets the mark on its copy. The check costs one more read for
    // each unmarked record.
    if (!record->body.revoked) {
      auto revocation = co_await stored_revocation(vault, account, *record);
      if (!revocation) co_return zu::unexpected(std::move(revocation).error());
      if (*revocation) {
        ++out.rejected;
        continue;
      }
    }
    out.records.push_back(std::move(*record));
  }
  co_return out;
}

// Finds the revocation by device and then matches it by nonce. With a revocation stored for nonce
// 7, a record with nonce 7 gets it back, while the record of a later enrolment with nonce 9 gets
// an empty optional.
boost::asio::awaitable<zu::Expected<std::optional<SignedRevocation>, zu::Error>> stored_revocation(
    const Vault& vault, const Key& account, const SignedDeviceRecord& record) {
  const Key& device = record.body.device;
  auto stored = co_await vault.kv->get(revocation_record_key(device));
  if (!stored) co_return zu::unexpected(std::move(stored).error());
  if (!*stored) co_return std::optional<SignedRevocation>();
  // Only this device's own revocation of this cap counts: another device's
  // genuine one, served here, says nothing about this one.
  auto revocation = SignedRevocation::from_value(**stored);
  // A stored value that does not parse or verify also counts as no revocation; only a failed read
  // is an error. The parse result is tested first because the other conditions read through it.
  if (!revocation || !revocation->verify(account) || revocation->body.device != device ||
      revocation->body.nonce != record.body.cap_nonce) {
    co_return std::optional<SignedRevocation>();
  }
  co_return std::optional<SignedRevocation>(std::move(*revocation));
}

// The signature is checked with the key the metadata names itself. That ties the fields to that
// key but does not show that it is the account the caller means; open_account_root settles this by
// comparing it with the secret.
zu::Expected<AccountMeta, zu::Error> checked_account_meta(const zu_json::Value& value) {
  auto meta = AccountMeta::from_value(value);
  if (!meta) return zu::unexpected(std::move(meta).error().context("account metadata record is malformed"));
  if (auto verified = meta->verify(); !verified) {
    return zu::unexpected(std::move(verified).error().context("account metadata failed verification"));
  }
  return std::move(*meta);
}

// An empty optional means no metadata is stored. A record that is there but fails its checks is an
// error, so it is not mistaken for an unused namespace.
boost::asio::awaitable<zu::Expected<std::optional<AccountMeta>, zu::Error>> read_account_meta(const Vault& vault) {
  auto value = co_await vault.kv->get(std::string(kMetaKey));
  if (!value) co_return zu::unexpected(std::move(value).error());
  if (!*value) co_return std::optional<AccountMeta>();
  auto meta = checked_account_meta(**value);
  if (!meta) co_return zu::unexpected(std::move(meta).error());
  co_return std::optional<AccountMeta>(std::move(*meta));
}

// The metadata is read first, so a namespace without an account is reported as NoAccount and not
// as a secret that cannot be opened.
boost::asio::awaitable<zu::Expected<AccountRoot, zu::Error>> open_account_root(const Vault& vault) {
  auto meta = co_await read_account_meta(vault);
  if (!meta) co_return zu::unexpected(std::move(meta).error());
  if (!*meta) co_return zu::unexpected(AccountError{AccountError::NoAccount{}}.to_error());
  auto secret = co_await vault.open_secret(std::string(kRootSecretName));
  if (!secret) {
    zu::Error failed = std::move(secret).error().context(
        "opening the account root secret (only a device enrolled in the account vault can)");
    // A re-key this device left cut short may hold the root under the master
    // it replaced; only the revoke, run again, moves it on.
    if (auto pending = co_await vault.unfinished_own_rekey(); pending && *pending) {
      failed = std::move(failed).context("this device has not finished the vault re-key that revokes '" +
                                         zu::escape_label(**pending) +
                                         "'; run `zu-iam account revoke` again here to finish it");
    }
    co_return zu::unexpected(std::move(failed));
  }
  // Has to precede the span below, which takes the length 32 on trust and would read past the end
  // of a shorter secret.
  if (secret->plaintext.size() != 32) {
    co_return zu::unexpected(zu::Error("account root secret is not 32 bytes (store corrupted?)"));
  }
  auto identity = zu_identity::Identity::from_secret_bytes(
      std::span<const std::uint8_t, 32>(secret->plaintext.data(), 32));
  // Building the identity reports no failure for a wrong secret, so comparing the derived public
  // key with the published one is what detects it.
  if (identity.public_key() != (*meta)->body.account) {
    co_return zu::unexpected(zu::Error(
        "the custodied account root secret does not match the published account key (store tampered or namespace "
        "mixed?)"));
  }
  co_return AccountRoot{std::move(identity), std::move(**meta)};
}

// The result points into `attestations` and is valid only as long as that storage; it is null when
// none qualifies. Among equal issue times the later element wins: times 100, 200, 200 select the
// third.
const Attestation* newest_email_attestation(std::span<const Attestation> attestations, const Key& account,
                                            std::uint64_t now, std::span<const Key> trusted) {
  const Attestation* best = nullptr;
  for (const auto& a : attestations) {
    // These field tests come first, so attestations for other subjects or without an email hash
    // are passed over without a verification.
    if (a.body.subject != account || a.body.claim.email_hash() == nullptr) continue;
    if (!zu_iam_core::attestation::verify_trusted(a, trusted, now)) continue;
    if (best == nullptr || a.body.issued >= best->body.issued) best = &a;
  }
  return best;
}

// Turns the pointer from such a search into a result. The attestation is copied, so the caller no
// longer depends on the list it was found in.
zu::Expected<Attestation, zu::Error> no_email_attestation_error(const Attestation* found, const Key& account) {
  if (found != nullptr) return *found;
  return zu::unexpected(zu::Error(
      "no valid EmailVerified attestation for the ACCOUNT key is held on this device \xE2\x80\x94 issue one with "
      "`zu-iam attest google --subject " +
      zu::hex_encode(account) +
      "` (Google gates issuance only; the link and all verification stay offline)"));
}

}  // namespace zu_iam::account
