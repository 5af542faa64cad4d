#include "zu_iam_core/secrets.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>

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
constexpr std::string_view kOwnerLabel = "this device (owner)";
constexpr std::string_view kRedeemedLabel = "vm device";
constexpr std::string_view kEnrolLabel = "enrolled device";
constexpr std::string_view kPairingAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::size_t kTokenSecretBytes = 32;

zu::Error not_enrolled() {
  return zu::Error("this device is not enrolled in the vault \xE2\x80\x94 run pairing and approve it from a trusted device");
}

// The member when it is a text.
std::optional<std::string> text_member(const Value& record, std::string_view name) {
  const Value* member = record.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->if_string();
}

// A JSON record read from a member: the reader's message as the cause.
template <class T>
Result<T> read_member(const Value& member, std::string_view context) {
  auto read = zu_json::from_value<T>(member);
  if (!read) return zu::unexpected(zu::Error(read.error().to_string()).context(std::string(context)));
  return std::move(*read);
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// `expires` as a signed 64-bit integer; 0 for anything else.
std::int64_t expiry_of(const Value& record) {
  const Value* member = record.find("expires");
  if (member == nullptr) return 0;
  if (const auto* s = member->if_signed()) return *s;
  if (const auto* u = member->if_unsigned()) {
    return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(*u)
                                                                                      : 0;
  }
  return 0;
}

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

// Signs `record` in the complete form with this device's key.
Result<void> add_signature(const zu_secrets::DeviceKey& device, Value& record) {
  return zu_secrets::records::sign_complete(device, record);
}

// A writer's ECDSA key, as far as the vault can vouch for it, and whether
// every record it signs must be in the complete form.
struct WriterKey {
  zu_secrets::Jwk ecdsa_pub;
  bool complete_only = true;
};

// The ECDSA key of the device `id` from its own device record: the id must be
// the one its two public keys give, the record written and signed by that
// device. A device that signs its own record in the complete form signs
// everything so; older records of other writers may be in the partial form.
boost::asio::awaitable<Result<WriterKey>> writer_key(const Vault& vault, std::string id) {
  if (id == vault.device.id) co_return WriterKey{vault.device.ecdsa_pub, true};
  const std::string key = device_record_key(id);
  auto record = co_await vault.kv->get(key);
  if (!record) co_return zu::unexpected(std::move(record).error());
  const auto refuse = [&](std::string why) { return zu::unexpected(zu::Error(std::move(why)).context("check " + key)); };
  if (!*record) co_return refuse("the record's writer " + id + " is not an enrolled device");
  const Value& device = **record;
  if (text_member(device, "id") != id || text_member(device, "writer") != id) {
    co_return refuse("the device record is not this device's own (id and writer must both be " + id + ")");
  }
  const Value* ecdh_member = device.find("ecdhPub");
  const Value* ecdsa_member = device.find("ecdsaPub");
  if (ecdh_member == nullptr || ecdsa_member == nullptr) co_return refuse("the device record has no public keys");
  auto ecdh_pub = read_member<zu_secrets::Jwk>(*ecdh_member, "parse ecdhPub");
  if (!ecdh_pub) co_return zu::unexpected(std::move(ecdh_pub).error().context("check " + key));
  auto ecdsa_pub = read_member<zu_secrets::Jwk>(*ecdsa_member, "parse ecdsaPub");
  if (!ecdsa_pub) co_return zu::unexpected(std::move(ecdsa_pub).error().context("check " + key));
  if (zu_secrets::device::device_id(*ecdh_pub, *ecdsa_pub) != id) {
    co_return refuse("the device record's public keys do not give the device id " + id);
  }
  auto form = zu_secrets::records::check_signed_record(*ecdsa_pub, device);
  if (!form) co_return zu::unexpected(std::move(form).error().context("check " + key));
  co_return WriterKey{std::move(*ecdsa_pub), *form == zu_secrets::records::SignedForm::complete};
}

// Writers' keys already checked in one call, by device id: a listing reads
// each writer's device record once, however many records it signed.
using KnownWriters = std::map<std::string, WriterKey, std::less<>>;

// Checks a signed record stored under `key` against its writer's key, taken
// from `known` when given and already there (and kept there once checked).
boost::asio::awaitable<Result<void>> check_record(const Vault& vault, const std::string& key, const Value& record,
                                                  KnownWriters* known) {
  const auto writer = text_member(record, "writer");
  if (!writer) co_return zu::unexpected(zu::Error("the record names no writer").context("check " + key));
  const WriterKey* signer = nullptr;
  std::optional<WriterKey> fetched;  // when nothing is kept
  if (known != nullptr) {
    if (auto it = known->find(*writer); it != known->end()) signer = &it->second;
  }
  if (signer == nullptr) {
    auto read = co_await writer_key(vault, *writer);
    if (!read) co_return zu::unexpected(std::move(read).error().context("check " + key));
    signer = known != nullptr ? &known->emplace(*writer, std::move(*read)).first->second
                              : &fetched.emplace(std::move(*read));
  }
  auto form = zu_secrets::records::check_signed_record(signer->ecdsa_pub, record);
  if (!form) co_return zu::unexpected(std::move(form).error().context("check " + key));
  if (*form == zu_secrets::records::SignedForm::partial && signer->complete_only) {
    co_return zu::unexpected(zu::Error("the record is signed in the partial form, which its writer " + *writer +
                                       " no longer writes (the record was replaced)")
                                 .context("check " + key));
  }
  co_return Result<void>();
}

// A secret record, checked: signed by its writer and naming the key's secret.
boost::asio::awaitable<Result<void>> check_secret_record(const Vault& vault, std::string_view name,
                                                         const Value& record, KnownWriters* known = nullptr) {
  const std::string key = secret_record_key(name);
  if (text_member(record, "name") != std::string(name)) {
    co_return zu::unexpected(zu::Error("the record names another secret").context("check " + key));
  }
  co_return co_await check_record(vault, key, record, known);
}

}  // namespace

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

boost::asio::awaitable<Result<SecretBytes>> Vault::unwrap_master() const {
  auto record = co_await kv->get(device_record_key(device.id));
  if (!record) co_return zu::unexpected(std::move(record).error());
  if (!*record) co_return zu::unexpected(not_enrolled());
  // Only a record this device wrote and signed in full vouches for the
  // wrapped master: anyone who can write the store could swap it otherwise.
  const std::string key = device_record_key(device.id);
  if (text_member(**record, "id") != device.id || text_member(**record, "writer") != device.id) {
    co_return zu::unexpected(zu::Error("this device's record was not written by this device; enrol it again with a "
                                       "token from an enrolled device")
                                 .context("check " + key));
  }
  auto form = zu_secrets::records::check_signed_record(device.ecdsa_pub, **record);
  if (!form) co_return zu::unexpected(std::move(form).error().context("check " + key));
  if (*form != zu_secrets::records::SignedForm::complete) {
    co_return zu::unexpected(zu::Error("the record is signed in the partial form, which leaves the wrapped master "
                                       "unsigned; enrol this device again")
                                 .context("check " + key));
  }
  const Value* wrapped = (*record)->find("wrappedMaster");
  if (wrapped == nullptr) co_return zu::unexpected(zu::Error("device record has no wrappedMaster"));
  auto blob = read_member<zu_secrets::WrapBlob>(*wrapped, "parse wrappedMaster");
  if (!blob) co_return zu::unexpected(std::move(blob).error());
  auto master = zu_secrets::crypto::unwrap_master(device.ecdh_priv, *blob);
  if (!master) co_return zu::unexpected(std::move(master).error().context("unwrap master"));
  co_return std::move(*master);
}

boost::asio::awaitable<Result<bool>> Vault::init(std::string label) const {
  auto exists = co_await read_meta();
  if (!exists) co_return zu::unexpected(std::move(exists).error());
  if (*exists) co_return false;
  auto created = co_await init_owner(std::move(label));
  if (!created) co_return zu::unexpected(std::move(created).error());
  co_return true;
}

boost::asio::awaitable<Result<void>> Vault::recover_owner(std::string label) const {
  auto meta = co_await kv->get("meta");
  if (!meta) co_return zu::unexpected(std::move(meta).error());
  if (meta->has_value()) {
    const auto owner = text_member(**meta, "owner");
    if (owner != device.id) {
      co_return zu::unexpected(zu::Error(
          "this device (" + device.id + ") did not create this vault (its creator is " + owner.value_or("unknown") +
          "); recovering here would make a different master and split the vault. Run `secret recover` on the "
          "creating device, or enrol this one with `secret enrol-issue` on an enrolled device and `secret "
          "enrol-redeem` here"));
    }
  }
  co_return co_await init_owner(std::move(label));
}

boost::asio::awaitable<Result<void>> Vault::init_owner(std::string label) const {
  auto master = zu_secrets::crypto::derive_owner_master(device.ecdh_priv, ns);
  if (!master) co_return zu::unexpected(std::move(master).error().context("derive owner master"));
  if (label.empty()) label = kOwnerLabel;
  // The device record goes first: a failure before "meta" leaves an enrolled
  // device, and the next init repeats both writes.
  auto wrapped = co_await wrap_master_to_device(std::move(*master), device_public_value(device), std::move(label),
                                                device.id);
  if (!wrapped) co_return zu::unexpected(std::move(wrapped).error());
  Value meta = Value::object();
  meta["createdAt"] = clock_rfc3339();
  meta["owner"] = device.id;
  meta["version"] = kMetaVersion;
  co_return co_await kv->put("meta", std::move(meta));
}

boost::asio::awaitable<Result<void>> Vault::wrap_master_to_device(SecretBytes master, Value recipient,
                                                                  std::string label, std::string device_id) const {
  const Value* ecdh_pub = recipient.find("ecdhPub");
  if (ecdh_pub == nullptr) co_return zu::unexpected(zu::Error("device public has no ecdhPub"));
  const Value* ecdsa_pub = recipient.find("ecdsaPub");
  if (ecdsa_pub == nullptr) co_return zu::unexpected(zu::Error("device public has no ecdsaPub"));
  auto jwk = read_member<zu_secrets::Jwk>(*ecdh_pub, "parse recipient ecdhPub");
  if (!jwk) co_return zu::unexpected(std::move(jwk).error());
  auto blob = zu_secrets::crypto::wrap_master(master, *jwk);
  if (!blob) co_return zu::unexpected(std::move(blob).error().context("wrap master to device"));

  Value record = Value::object();
  record["id"] = device_id;
  record["label"] = label;
  record["ecdhPub"] = *ecdh_pub;
  record["ecdsaPub"] = *ecdsa_pub;
  record["wrappedMaster"] = blob->to_value();
  record["addedAt"] = clock_rfc3339();
  record["writer"] = device.id;
  if (auto signed_record = add_signature(device, record); !signed_record) {
    co_return zu::unexpected(std::move(signed_record).error());
  }
  co_return co_await kv->put(device_record_key(device_id), std::move(record));
}

boost::asio::awaitable<Result<SecretSummary>> Vault::put_secret(std::string name, SecretBytes value,
                                                                std::string type) const {
  auto master = co_await unwrap_master();
  if (!master) co_return zu::unexpected(std::move(master).error());
  auto sealed = zu_secrets::crypto::seal_secret(*master, value);
  if (!sealed) co_return zu::unexpected(std::move(sealed).error().context("seal secret"));
  auto previous = co_await kv->get(secret_record_key(name));
  if (!previous) co_return zu::unexpected(std::move(previous).error());

  if (previous->has_value()) {
    auto checked = co_await check_secret_record(*this, name, **previous);
    if (!checked) co_return zu::unexpected(std::move(checked).error());
  }
  const Value none;
  const Value& prev = previous->has_value() ? **previous : none;
  std::uint64_t version = 1;
  if (const Value* v = prev.find("version"); v != nullptr && v->if_unsigned() != nullptr) {
    version = *v->if_unsigned() == std::numeric_limits<std::uint64_t>::max() ? *v->if_unsigned()
                                                                              : *v->if_unsigned() + 1;
  }
  const std::string created_at = text_member(prev, "createdAt").value_or(clock_rfc3339());
  std::optional<std::string> rotated_at;
  if (previous->has_value()) rotated_at = clock_rfc3339();
  const std::optional<std::string> public_text = text_member(prev, "public");

  SecretSummary summary{name, type, zu_secrets::crypto::fingerprint(value), created_at, rotated_at, public_text,
                        version};
  Value record = Value::object();
  record["name"] = name;
  record["type"] = type;
  record["version"] = version;
  record["createdAt"] = created_at;
  record["rotatedAt"] = optional_text(rotated_at);
  record["sealed"] = sealed->to_value();
  record["public"] = optional_text(public_text);
  record["display"] = type;
  record["fp"] = summary.fp;
  record["writer"] = device.id;
  if (auto signed_record = add_signature(device, record); !signed_record) {
    co_return zu::unexpected(std::move(signed_record).error());
  }
  auto stored = co_await kv->put(secret_record_key(name), std::move(record));
  if (!stored) co_return zu::unexpected(std::move(stored).error());
  co_return summary;
}

boost::asio::awaitable<Result<OpenedSecret>> Vault::open_secret(std::string name) const {
  auto record = co_await kv->get(secret_record_key(name));
  if (!record) co_return zu::unexpected(std::move(record).error());
  if (!*record) co_return zu::unexpected(zu::Error("no secret named " + name));
  auto checked = co_await check_secret_record(*this, name, **record);
  if (!checked) co_return zu::unexpected(std::move(checked).error());
  auto master = co_await unwrap_master();
  if (!master) co_return zu::unexpected(std::move(master).error());
  const Value* sealed_member = (*record)->find("sealed");
  if (sealed_member == nullptr) co_return zu::unexpected(zu::Error("secret record has no sealed body"));
  auto sealed = read_member<zu_secrets::SealedSecret>(*sealed_member, "parse sealed secret");
  if (!sealed) co_return zu::unexpected(std::move(sealed).error());
  auto plaintext = zu_secrets::crypto::open_secret(*master, *sealed);
  if (!plaintext) co_return zu::unexpected(std::move(plaintext).error().context("open secret"));
  co_return OpenedSecret{std::move(*plaintext), text_member(**record, "type").value_or("opaque"),
                         text_member(**record, "public")};
}

boost::asio::awaitable<Result<std::vector<SecretSummary>>> Vault::list_secrets() const {
  auto entries = co_await kv->list("s.");
  if (!entries) co_return zu::unexpected(std::move(entries).error());
  std::vector<SecretSummary> out;
  out.reserve(entries->size());
  KnownWriters writers;
  for (const auto& [key, value] : *entries) {
    if (!key.starts_with("s.")) continue;
    auto checked = co_await check_secret_record(*this, std::string_view(key).substr(2), value, &writers);
    if (!checked) co_return zu::unexpected(std::move(checked).error());
    out.push_back(summary_of(value));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SecretSummary& a, const SecretSummary& b) { return a.name < b.name; });
  co_return out;
}

boost::asio::awaitable<Result<void>> Vault::delete_secret(std::string name) const {
  co_return co_await kv->del(secret_record_key(name));
}

boost::asio::awaitable<Result<std::string>> Vault::issue_enrol_token(std::string label,
                                                                     std::int64_t validity_secs) const {
  auto master = co_await unwrap_master();
  if (!master) co_return zu::unexpected(std::move(master).error());
  SecretBytes secret(kTokenSecretBytes);
  if (auto drawn = fill_random(secret.span()); !drawn) co_return zu::unexpected(std::move(drawn).error());
  auto sealed = zu_secrets::crypto::seal_secret(secret, *master);
  if (!sealed) co_return zu::unexpected(std::move(sealed).error().context("seal master under the enrol token"));
  const std::string id = zu_secrets::crypto::fingerprint(secret);

  Value record = Value::object();
  record["id"] = id;
  record["label"] = label.empty() ? std::string(kEnrolLabel) : label;
  record["sealed"] = sealed->to_value();
  record["expires"] = saturating_add(clock_secs(), validity_secs);
  record["ts"] = clock_secs();
  auto stored = co_await kv->put(enrol_record_key(id), std::move(record));
  if (!stored) co_return zu::unexpected(std::move(stored).error());
  // Built in place so that no copy of the secret is left unwiped.
  std::string secret_hex = zu_secrets::enc::hex_encode(secret);
  std::string token;
  token.reserve(id.size() + 1 + secret_hex.size() + 1);  // and a newline for the printer
  token += id;
  token += '.';
  token += secret_hex;
  zu_secrets::wipe(secret_hex);
  co_return std::move(token);
}

boost::asio::awaitable<Result<void>> Vault::redeem_enrol_token(std::string token, std::string label) const {
  const std::size_t dot = token.find('.');
  if (dot == std::string::npos) co_return zu::unexpected(zu::Error("malformed enrol token (want <id>.<secret>)"));
  const std::string id = token.substr(0, dot);
  auto secret = hex_decode_secret(std::string_view(token).substr(dot + 1));
  zu_secrets::wipe(token);
  if (!secret) co_return zu::unexpected(std::move(secret).error().context("decode enrol token secret"));

  auto record = co_await kv->get(enrol_record_key(id));
  if (!record) co_return zu::unexpected(std::move(record).error());
  if (!*record) co_return zu::unexpected(zu::Error("enrol token not found (already used, or never issued)"));
  if (expiry_of(**record) < clock_secs()) co_return zu::unexpected(zu::Error("enrol token expired"));
  const Value* sealed_member = (*record)->find("sealed");
  if (sealed_member == nullptr) co_return zu::unexpected(zu::Error("enrol token has no sealed master"));
  auto sealed = read_member<zu_secrets::SealedSecret>(*sealed_member, "parse sealed master");
  if (!sealed) co_return zu::unexpected(std::move(sealed).error());
  auto master = zu_secrets::crypto::open_secret(*secret, *sealed);
  if (!master) co_return zu::unexpected(std::move(master).error().context("recover master from enrol token"));

  // The take. The store has no compare-and-delete, so redeemers race through
  // claims: each writes its own claim, then lists them all, and goes on only
  // when its claim is the only one. The host applies requests one at a time
  // and answers a put after applying it, so of two racing redeemers at most
  // one sees only its own claim (the later list sees the earlier claim); both
  // may lose and retry. The winner reads the record again, since another
  // redemption may have finished before its claim; it leaves its claim until
  // the record is gone.
  const std::string claims = enrol_record_key(id) + ".claim.";
  const std::string my_claim = claims + device.id;
  Value claim = Value::object();
  claim["device"] = device.id;
  claim["ts"] = clock_secs();
  if (auto claimed = co_await kv->put(my_claim, std::move(claim)); !claimed) {
    co_return zu::unexpected(std::move(claimed).error());
  }
  auto rivals = co_await kv->list(claims);
  if (!rivals) co_return zu::unexpected(std::move(rivals).error());
  const bool alone = rivals->size() == 1 && rivals->front().first == my_claim;
  bool still_there = false;
  if (alone) {
    // No co_await inside a conditional expression: GCC 12 destroys its result twice.
    auto again = co_await kv->get(enrol_record_key(id));
    if (!again) co_return zu::unexpected(std::move(again).error());
    still_there = again->has_value();
  }
  if (!alone || !still_there) {
    (void)co_await kv->del(my_claim);  // best effort: the outcome is decided
    if (!alone) {
      co_return zu::unexpected(
          zu::Error("enrol token is being redeemed by another device at the same moment; try again"));
    }
    co_return zu::unexpected(zu::Error("enrol token not found (already used, or never issued)"));
  }

  if (label.empty()) label = kRedeemedLabel;
  auto enrolled =
      co_await wrap_master_to_device(std::move(*master), device_public_value(device), std::move(label), device.id);
  if (!enrolled) {
    (void)co_await kv->del(my_claim);  // not redeemed: the token may be tried again
    co_return zu::unexpected(std::move(enrolled).error());
  }
  if (auto burnt = co_await kv->del(enrol_record_key(id)); !burnt) co_return zu::unexpected(std::move(burnt).error());
  co_return co_await kv->del(my_claim);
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
  record["issuerEcdsaPub"] = device.ecdsa_pub.to_value();
  if (auto signed_record = add_signature(device, record); !signed_record) {
    co_return zu::unexpected(std::move(signed_record).error());
  }
  const std::string token = zu_secrets::enc::b64u_encode(zu::as_bytes(zu_json::to_compact(record)));
  auto stored = co_await kv->put(grant_record_key(*id), std::move(record));
  if (!stored) co_return zu::unexpected(std::move(stored).error());
  co_return ReadGrantIssued{std::move(*id), token};
}

}  // namespace zu_iam_core::secrets
