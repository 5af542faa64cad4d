#include "zu_iam_core/secrets.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>

#include "vault_internal.hpp"
#include "zu/random.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/auth.hpp"
#include "zu_secrets/crypto.hpp"
#include "zu_secrets/enc.hpp"
#include "zu_secrets/records.hpp"

namespace zu_iam_core::secrets {
namespace {

using zu_json::Value;
using zu_secrets::SecretBytes;

constexpr std::int64_t kMetaVersion = 2;
// Where a device claims the creation of the vault: "init.claim.<device id>".
constexpr std::string_view kInitClaims = "init.claim.";
// How often a secret is sealed again when re-keys keep moving the master.
constexpr int kMaxResealRounds = 3;
constexpr std::string_view kOwnerLabel = "this device (owner)";
constexpr std::string_view kPairingAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

using detail::optional_text;
using detail::text_member;

SecretSummary summary_of(const Value& record) {
  SecretSummary s;
  s.name = text_member(record, "name").value_or("");
  s.type = text_member(record, "type").value_or("");
  s.fp = text_member(record, "fp").value_or("");
  s.created_at = text_member(record, "createdAt").value_or("");
  s.rotated_at = text_member(record, "rotatedAt");
  s.public_text = text_member(record, "public");
  const Value* version = record.find("version");
  s.version = version != nullptr && version->if_unsigned() != nullptr ? *version->if_unsigned() : 1;
  return s;
}

// The version this device last used of the secret, when the record is of
// the same secret (the same createdAt); none otherwise.
Result<std::optional<std::uint64_t>> seen_version(const Vault& vault, const std::string& name,
                                                  const SecretSummary& record) {
  if (!vault.versions) return std::optional<std::uint64_t>();
  auto seen = vault.versions->get(name);
  if (!seen) return zu::unexpected(std::move(seen).error());
  if (!*seen || (*seen)->created_at != record.created_at) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>((*seen)->version);
}

Result<void> remember_version(const Vault& vault, const std::string& name, const SecretSummary& record) {
  if (!vault.versions) return {};
  return vault.versions->set(name, SeenVersion{record.created_at, record.version});
}

// A secret that fails to open while another device's re-key is unfinished
// may be one that re-key has not sealed under this device's master yet, or
// one written by the device it revokes, whose record is already gone: the
// failure names that re-key, which only a run on that device finishes.
boost::asio::awaitable<zu::Error> while_unfinished(const Vault& vault, const SecretBytes& master, zu::Error failed) {
  auto unfinished = co_await detail::unfinished_rekey(vault, std::string(), master);
  if (unfinished && *unfinished) failed = std::move(failed).context(detail::unfinished_rekey_text(**unfinished));
  co_return failed;
}

}  // namespace

Value detail::meta_record(const Vault& vault, std::string created_at, std::string master_id) {
  Value meta = Value::object();
  meta["createdAt"] = std::move(created_at);
  meta["owner"] = vault.device.id;
  meta["version"] = kMetaVersion;
  meta["masterId"] = std::move(master_id);
  return meta;
}

boost::asio::awaitable<Result<Page>> VaultKv::list_page(std::string prefix) const {
  auto entries = co_await list(std::move(prefix));
  if (!entries) co_return zu::unexpected(std::move(entries).error());
  co_return Page{std::move(*entries), false};
}

std::string rfc3339_of_ms(std::int64_t ms) {
  if (ms < 1) ms = 0;
  const std::int64_t millis = ms % 1000;
  const std::int64_t days = ms / 86'400'000;
  const std::int64_t secs_of_day = (ms / 1000) % 86'400;
  // Civil date of a day count (proleptic Gregorian), counted from 0000-03-01.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(secs_of_day / 3600), static_cast<long long>(secs_of_day % 3600 / 60),
                static_cast<long long>(secs_of_day % 60), static_cast<long long>(millis));
  return text;
}

std::string now_rfc3339() {
  const std::uint64_t ms = zu_secrets::auth::now_ms();
  return rfc3339_of_ms(ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(ms));
}

std::int64_t now_secs() { return static_cast<std::int64_t>(zu_secrets::auth::now_ms() / 1000); }

Result<void> fill_random(std::span<std::uint8_t> buffer) { return zu::random_bytes(buffer); }

Result<std::string> random_id() {
  std::array<std::uint8_t, 8> bytes{};
  if (auto drawn = fill_random(bytes); !drawn) return zu::unexpected(std::move(drawn).error());
  return zu_secrets::enc::hex_encode(bytes);
}

Result<SecretBytes> hex_decode_secret(std::string_view text) {
  if (text.size() % 2 != 0) return zu::unexpected(zu::Error("odd-length hex secret"));
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  SecretBytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return zu::unexpected(zu::Error("bad hex: invalid digit found in string"));
    out.data()[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

Value device_public_value(const zu_secrets::DeviceKey& device) {
  Value out = Value::object();
  out["id"] = device.id;
  out["ecdhPub"] = device.ecdh_pub.to_value();
  out["ecdsaPub"] = device.ecdsa_pub.to_value();
  return out;
}

std::string device_record_key(std::string_view device_id) { return "d." + std::string(device_id); }
std::string secret_record_key(std::string_view name) { return "s." + std::string(name); }
std::string enrol_record_key(std::string_view token_id) { return "enrol." + std::string(token_id); }
std::string grant_record_key(std::string_view grant_id) { return "g." + std::string(grant_id); }
std::string pairing_record_key(std::string_view code) { return "p." + std::string(code); }

Result<std::string> pairing_code() {
  std::array<std::uint8_t, 8> bytes{};
  if (auto drawn = fill_random(bytes); !drawn) return zu::unexpected(std::move(drawn).error());
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code += '-';
    code += kPairingAlphabet[bytes[i] & 31];
  }
  return code;
}

boost::asio::awaitable<Result<bool>> Vault::read_meta() const {
  auto meta = co_await kv->get("meta");
  if (!meta) co_return zu::unexpected(std::move(meta).error());
  co_return meta->has_value();
}

boost::asio::awaitable<Result<bool>> Vault::read_device_record() const {
  auto record = co_await kv->get(device_record_key(device.id));
  if (!record) co_return zu::unexpected(std::move(record).error());
  co_return record->has_value();
}

boost::asio::awaitable<Result<bool>> Vault::init(std::string label) const {
  auto meta = co_await kv->get("meta");
  if (!meta) co_return zu::unexpected(std::move(meta).error());
  if (meta->has_value()) {
    // A record of this device that holds another master than the vault's
    // (its own creation cut short before "meta", say) enrols it in nothing.
    auto record = co_await kv->get(device_record_key(device.id));
    if (!record) co_return zu::unexpected(std::move(record).error());
    if (!*record) co_return false;
    // A record that fails its own checks is refused by every operation
    // that needs the master: it enrols this device in nothing either.
    auto own = co_await detail::accept_own_record(*this, **record);
    if (!own) co_return zu::unexpected(std::move(own).error());
    auto in_vault = co_await detail::check_vault_master(*this, *meta, **record, *own);
    if (!in_vault) co_return zu::unexpected(std::move(in_vault).error());
    co_return false;
  }
  // Two devices creating the vault at once would each find no "meta" and
  // write a master of its own, splitting the vault: the creation is claimed
  // first (as a token's redemption is), and "meta" read again under the claim.
  const std::string mine = std::string(kInitClaims) + device.id;
  auto alone = co_await detail::claim_alone(*this, std::string(kInitClaims), mine, clock_secs());
  if (!alone) co_return zu::unexpected(std::move(alone).error());
  if (!*alone) {
    co_return zu::unexpected(zu::Error("another device is creating the vault at the same moment; try again"));
  }
  Result<bool> out = false;
  auto again = co_await read_meta();
  if (!again) {
    out = zu::unexpected(std::move(again).error());
  } else if (!*again) {
    auto created = co_await init_owner(std::move(label));
    if (created) {
      out = true;
    } else {
      out = zu::unexpected(std::move(created).error());
    }
  }
  (void)co_await kv->del(mine);  // best effort: it lapses otherwise
  co_return out;
}

namespace {

// Whether `vault`'s device may recover the vault: true when it exists and
// this device created it and its master is still the one this device's key
// derives, false when there is no vault yet.
boost::asio::awaitable<Result<bool>> recoverable(const Vault& vault) {
  const auto& kv = vault.kv;
  const auto& device = vault.device;
  const auto& ns = vault.ns;
  auto meta = co_await kv->get("meta");
  if (!meta) co_return zu::unexpected(std::move(meta).error());
  if (meta->has_value()) {
    const auto owner = text_member(**meta, "owner");
    if (owner != device.id) {
      co_return zu::unexpected(zu::Error(
          "this device (" + device.id + ") did not create this vault (its creator is " + owner.value_or("unknown") +
          "); recovering here would make a different master and split the vault. Run `secret recover --ns " + ns +
          "` on the creating device, or enrol this one with `secret enrol-issue --ns " + ns +
          "` on an enrolled device and `secret enrol-redeem <token> --ns " + ns + "` here"));
    }
    // After a re-key the vault's master is no longer the one this device's
    // key derives: recovering would split the vault just the same.
    if (const auto named = text_member(**meta, "masterId")) {
      auto derived = zu_secrets::crypto::derive_owner_master(device.ecdh_priv, ns);
      if (!derived) co_return zu::unexpected(std::move(derived).error().context("derive owner master"));
      auto id = zu_secrets::crypto::master_id(*derived);
      if (!id) co_return zu::unexpected(std::move(id).error());
      if (*id != *named) {
        co_return zu::unexpected(zu::Error(
            "the vault's master was replaced when a device was revoked, so this device's key no longer derives it; "
            "there is nothing to recover from it. Enrol this device with `secret enrol-issue --ns " + ns +
            "` on an enrolled device and `secret enrol-redeem <token> --ns " + ns + "` here"));
      }
    }
  }
  co_return meta->has_value();
}

}  // namespace

// Recovering asks it too: until "meta" is rewritten at the re-key's end it
// still names the master this device's key derives, so recovering would drop
// the new master that other devices were already given.
boost::asio::awaitable<Result<std::optional<std::string>>> Vault::unfinished_own_rekey() const {
  auto own = co_await kv->get(device_record_key(device.id));
  if (!own) co_return zu::unexpected(std::move(own).error());
  const Value* revoking = own->has_value() ? (*own)->find("revoking") : nullptr;
  if (revoking == nullptr) co_return std::optional<std::string>();
  // A record another writer planted or altered is what recovering replaces.
  auto form = zu_secrets::records::check_signed_record(device.ecdsa_pub, **own);
  if (!form || *form != zu_secrets::records::SignedForm::complete) co_return std::optional<std::string>();
  co_return std::optional<std::string>(detail::text_member(*revoking, "device").value_or("another device"));
}

boost::asio::awaitable<Result<void>> Vault::recover_owner(std::string label) const {
  auto exists = co_await recoverable(*this);
  if (!exists) co_return zu::unexpected(std::move(exists).error());
  if (!*exists) {
    // No vault yet: created as init creates it, against another creation.
    auto created = co_await init(std::move(label));
    if (!created) co_return zu::unexpected(std::move(created).error());
    if (!*created) {
      co_return zu::unexpected(zu::Error("another device created the vault at the same moment; try again"));
    }
    co_return Result<void>();
  }
  // This device's record and "meta" are written again from the master its
  // key derives: a re-key finishing meanwhile would be undone, and the vault
  // put back on the master the revoked device holds. So recovering is
  // claimed as a re-key is, and checked again under the claim.
  const std::string mine = std::string(detail::kRekeyClaims) + device.id;
  auto alone = co_await detail::claim_alone(*this, std::string(detail::kRekeyClaims), mine, clock_secs());
  if (!alone) co_return zu::unexpected(std::move(alone).error());
  if (!*alone) {
    co_return zu::unexpected(zu::Error("another device is re-keying the vault at the same moment; try again"));
  }
  Result<void> out;
  auto again = co_await recoverable(*this);
  if (!again) {
    out = zu::unexpected(std::move(again).error());
  } else if (!*again) {
    out = zu::unexpected(zu::Error("another device changed the vault at the same moment; try again"));
  } else if (auto pending = co_await unfinished_own_rekey(); !pending) {
    out = zu::unexpected(std::move(pending).error());
  } else if (*pending) {
    out = zu::unexpected(zu::Error("this device has not finished the re-key that revokes " + **pending +
                                   "; run the revoke again to finish it before recovering"));
  } else {
    out = co_await init_owner(std::move(label));
  }
  (void)co_await kv->del(mine);  // best effort: it lapses otherwise
  co_return out;
}

boost::asio::awaitable<Result<void>> Vault::init_owner(std::string label) const {
  auto master = zu_secrets::crypto::derive_owner_master(device.ecdh_priv, ns);
  if (!master) co_return zu::unexpected(std::move(master).error().context("derive owner master"));
  auto id = zu_secrets::crypto::master_id(*master);
  if (!id) co_return zu::unexpected(std::move(id).error());
  // A device that used the vault under another master knows it exists and
  // moved on: a "meta" missing or older is the host's answer, not the vault.
  if (pin) {
    auto held = pin->get();
    if (!held) co_return zu::unexpected(std::move(held).error());
    if (*held && **held != *id) {
      co_return zu::unexpected(zu::Error("this device last used master " + **held + " in this vault, not master " +
                                         *id + " that its key derives: the host answered without the vault's "
                                         "\"meta\", or with one from before a re-key, and making the vault afresh "
                                         "would split it (if it was emptied on purpose, take \"" +
                                         ns + "\" out of vault-pins.json first)"));
    }
  }
  if (label.empty()) label = kOwnerLabel;
  // The device record goes first: a failure before "meta" leaves an enrolled
  // device, and the next init repeats both writes.
  auto wrapped = co_await wrap_master_to_device(std::move(*master), device_public_value(device), std::move(label),
                                                device.id);
  if (!wrapped) co_return zu::unexpected(std::move(wrapped).error());
  co_return co_await kv->put("meta", detail::meta_record(*this, clock_rfc3339(), std::move(*id)));
}

boost::asio::awaitable<Result<SecretSummary>> Vault::put_secret(std::string name, SecretBytes value,
                                                                std::string type) const {
  auto master = co_await unwrap_master();
  if (!master) co_return zu::unexpected(std::move(master).error());
  auto previous = co_await kv->get(secret_record_key(name));
  if (!previous) co_return zu::unexpected(std::move(previous).error());

  // A previous record that fails its check carries nothing forward: an
  // enrolled device replaces it as if it were not there.
  if (previous->has_value()) {
    auto checked = co_await detail::check_secret_record(*this, name, **previous, &*master);
    if (!checked) previous->reset();
  }
  const Value none;
  const Value& prev = previous->has_value() ? **previous : none;
  std::uint64_t version = 1;
  if (const Value* v = prev.find("version"); v != nullptr && v->if_unsigned() != nullptr) {
    std::uint64_t base = *v->if_unsigned();
    // An older record put back: count on from the newer one this device used.
    auto seen = seen_version(*this, name, summary_of(prev));
    if (!seen) co_return zu::unexpected(std::move(seen).error());
    if (*seen && **seen > base) base = **seen;
    version = base == std::numeric_limits<std::uint64_t>::max() ? base : base + 1;
  }
  const std::string created_at = text_member(prev, "createdAt").value_or(clock_rfc3339());
  std::optional<std::string> rotated_at;
  if (previous->has_value()) rotated_at = clock_rfc3339();
  const std::optional<std::string> public_text = text_member(prev, "public");

  SecretSummary summary{name, type, "", created_at, rotated_at, public_text, version};
  // A re-key that moved the vault after the master was unwrapped resealed
  // only the records it found: this one, put after that, would stay under
  // the old master, which the revoked device holds and the others no longer
  // do. So the master is read again after the put, and the record sealed
  // again under the one that replaced it, unless it was replaced meanwhile:
  // the re-key resealed it, or a later write is newer than this one.
  for (int round = 0;; ++round) {
    auto sealed = zu_secrets::crypto::seal_secret(*master, value);
    if (!sealed) co_return zu::unexpected(std::move(sealed).error().context("seal secret"));
    auto fp = zu_secrets::crypto::keyed_fingerprint(*master, value);
    if (!fp) co_return zu::unexpected(std::move(fp).error());
    summary.fp = std::move(*fp);
    const Value sealed_value = sealed->to_value();
    Value record = detail::secret_record(*this, summary, sealed_value);
    if (auto signed_record = zu_secrets::records::sign_complete(device, record); !signed_record) {
      co_return zu::unexpected(std::move(signed_record).error());
    }
    auto stored = co_await kv->put(secret_record_key(name), std::move(record));
    if (!stored) co_return zu::unexpected(std::move(stored).error());
    auto current = co_await detail::unwrap_master_again(*this);
    if (!current) {
      co_return zu::unexpected(std::move(current).error().context("checking the vault's master after writing " + name));
    }
    if (*current == *master) break;
    auto landed = co_await kv->get(secret_record_key(name));
    if (!landed) co_return zu::unexpected(std::move(landed).error());
    const Value* landed_sealed = landed->has_value() ? (*landed)->find("sealed") : nullptr;
    if (landed_sealed == nullptr || *landed_sealed != sealed_value) {
      auto now_fp = zu_secrets::crypto::keyed_fingerprint(*current, value);
      if (!now_fp) co_return zu::unexpected(std::move(now_fp).error());
      summary.fp = std::move(*now_fp);
      break;
    }
    if (round == kMaxResealRounds) {
      co_return zu::unexpected(zu::Error("the vault was re-keyed again and again while the secret " + name +
                                         " was written; write it again"));
    }
    master = std::move(current);
  }
  if (auto kept = remember_version(*this, name, summary); !kept) {
    // The vault already holds the new value: a caller told only of the
    // failure would take it for a put that did not happen.
    co_return zu::unexpected(std::move(kept).error().context(
        "version " + std::to_string(summary.version) + " of secret " + name +
        " is stored in the vault, but this device could not note that it used it"));
  }
  co_return summary;
}

boost::asio::awaitable<Result<OpenedSecret>> Vault::open_secret(std::string name) const {
  auto record = co_await kv->get(secret_record_key(name));
  if (!record) co_return zu::unexpected(std::move(record).error());
  if (!*record) co_return zu::unexpected(zu::Error("no secret named " + name));
  auto master = co_await unwrap_master();
  if (!master) co_return zu::unexpected(std::move(master).error());
  auto checked = co_await detail::check_secret_record(*this, name, **record, &*master);
  if (!checked) co_return zu::unexpected(co_await while_unfinished(*this, *master, std::move(checked).error()));
  const SecretSummary summary = summary_of(**record);
  auto seen = seen_version(*this, name, summary);
  if (!seen) co_return zu::unexpected(std::move(seen).error());
  if (*seen && summary.version < **seen) {
    co_return zu::unexpected(zu::Error("the record is version " + std::to_string(summary.version) +
                                       " of the secret, older than version " + std::to_string(**seen) +
                                       " that this device already used; an older record was put back")
                                 .context("check " + secret_record_key(name)));
  }
  const Value* sealed_member = (*record)->find("sealed");
  if (sealed_member == nullptr) co_return zu::unexpected(zu::Error("secret record has no sealed body"));
  auto sealed = detail::read_member<zu_secrets::SealedSecret>(*sealed_member, "parse sealed secret");
  if (!sealed) co_return zu::unexpected(std::move(sealed).error());
  auto plaintext = zu_secrets::crypto::open_secret(*master, *sealed);
  if (!plaintext) {
    auto failed = std::move(plaintext).error().context("open secret");
    co_return zu::unexpected(co_await while_unfinished(*this, *master, std::move(failed)));
  }
  if (auto named = detail::check_opened_value(name, **record, *master, *plaintext); !named) {
    co_return zu::unexpected(std::move(named).error());
  }
  if (!*seen || summary.version > **seen) {
    if (auto kept = remember_version(*this, name, summary); !kept) co_return zu::unexpected(std::move(kept).error());
  }
  co_return OpenedSecret{std::move(*plaintext), text_member(**record, "type").value_or("opaque"),
                         text_member(**record, "public")};
}

boost::asio::awaitable<Result<SecretListing>> Vault::list_secrets() const {
  auto page = co_await kv->list_page("s.");
  if (!page) co_return zu::unexpected(std::move(page).error());
  SecretListing out;
  out.more = page->more;
  out.secrets.reserve(page->entries.size());
  detail::KnownWriters writers;
  for (const auto& [key, value] : page->entries) {
    // No entry is skipped: one that fails its check is listed all the same.
    const std::string_view name = std::string_view(key).substr(std::min<std::size_t>(key.size(), 2));
    // Listing opens nothing: a writer is checked for its key, not for its
    // hold on the master, which listing does not read.
    if (auto checked = co_await detail::check_secret_record(*this, name, value, nullptr, &writers); !checked) {
      out.refused.emplace_back(std::string(name), std::move(checked).error());
    }
    out.secrets.push_back(summary_of(value));
  }
  std::stable_sort(out.secrets.begin(), out.secrets.end(),
                   [](const SecretSummary& a, const SecretSummary& b) { return a.name < b.name; });
  co_return out;
}

boost::asio::awaitable<Result<void>> Vault::delete_secret(std::string name) const {
  co_return co_await kv->del(secret_record_key(name));
}

boost::asio::awaitable<Result<ReadGrantIssued>> Vault::issue_read_grant(std::string audience,
                                                                        std::vector<std::string> names,
                                                                        std::optional<std::string> expires) const {
  auto enrolled = co_await read_device_record();
  if (!enrolled) co_return zu::unexpected(std::move(enrolled).error());
  if (!*enrolled) co_return zu::unexpected(zu::Error("only an enrolled device can issue grants"));
  auto id = random_id();
  if (!id) co_return zu::unexpected(std::move(id).error());

  Value abilities = Value::array();
  for (const auto& name : names) abilities.push_back("read:" + name);
  Value record = Value::object();
  record["id"] = *id;
  record["audience"] = audience;
  record["abilities"] = std::move(abilities);
  record["issuer"] = device.id;
  record["issued"] = clock_rfc3339();
  record["expires"] = optional_text(expires);
  // The form the apps verify: the canonical text of the members above (all
  // texts and an array of texts, so nothing is left out of it), and the
  // issuer's key added after signing.
  auto sig = zu_secrets::records::sign_record(device, record);
  if (!sig) co_return zu::unexpected(std::move(sig).error());
  record["issuerEcdsaPub"] = device.ecdsa_pub.to_value();
  record["sig"] = std::move(*sig);
  const std::string token = zu_secrets::enc::b64u_encode(zu::as_bytes(zu_json::to_compact(record)));
  auto stored = co_await kv->put(grant_record_key(*id), std::move(record));
  if (!stored) co_return zu::unexpected(std::move(stored).error());
  co_return ReadGrantIssued{std::move(*id), token};
}

Value detail::secret_record(const Vault& vault, const SecretSummary& summary, Value sealed) {
  Value record = Value::object();
  record["name"] = summary.name;
  record["type"] = summary.type;
  record["version"] = summary.version;
  record["createdAt"] = summary.created_at;
  record["rotatedAt"] = optional_text(summary.rotated_at);
  record["sealed"] = std::move(sealed);
  record["public"] = optional_text(summary.public_text);
  record["display"] = summary.type;
  record["fp"] = summary.fp;
  record["writer"] = vault.device.id;
  return record;
}

}  // namespace zu_iam_core::secrets
