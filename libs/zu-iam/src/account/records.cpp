/*
 * Builds, signs and checks the account's records and converts them to and from JSON values.
 * Signing turns a body into bytes under a label for its kind of record; verifying rebuilds those
 * bytes from the body at hand and checks the hex signature over them. Parsing a value checks no
 * signature, so a record that comes from storage has to be verified before its fields count. The
 * remaining code keeps the device mirror as a JSON file, words the account errors and mints the
 * capability a device carries.
 */
#include "zu_iam/account/records.hpp"

#include "zu/domain_tags.hpp"
#include "zu/hex.hpp"
#include "zu/saturating.hpp"
#include "zu/text.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::account {
namespace {

using zu::saturating_add;

// The bytes are the label, a zero byte and the compact JSON of the body: the label "x" and the
// body {} give 78 00 7b 7d. The label keeps a signature made for one kind of record from fitting
// another whose JSON is the same. Changing a body's fields or how they are written as JSON changes
// these bytes, and signatures already stored then no longer verify.
template <class Body>
zu::Bytes signing_bytes(std::string_view label, const Body& body) {
  const std::string json = zu_json::to_compact(body);
  zu::Bytes out(label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// `bytes` must be the signing bytes of this very `body`; nothing here checks that. A body naming
// another account is refused, because its signature could not verify under the key it names.
template <class Record>
zu::Expected<Record, zu::Error> sign_as(const zu_identity::Identity& account, decltype(Record::body) body,
                                        const zu::Bytes& bytes, std::string_view mismatch) {
  if (body.account != account.public_key()) return zu::unexpected(zu::Error(std::string(mismatch)));
  Record out{std::move(body), zu::hex_encode(account.sign(bytes))};
  return out;
}

// The steps after the account check, shared by every record.
zu::Expected<void, zu::Error> check_sig(const Key& key, std::string_view sig, const zu::Bytes& bytes) {
  auto raw = zu::hex_decode(sig);
  if (!raw) return zu::unexpected(zu::Error("record sig is not hex"));
  // 64 bytes are 128 hex digits. The length must be tested before the fixed-size span is formed,
  // since the span does not check how much data lies behind the pointer.
  if (raw->size() != 64) return zu::unexpected(zu::Error("record sig is not 64 bytes"));
  if (!zu_identity::verify(key, bytes, std::span<const std::uint8_t, 64>(raw->data(), 64))) {
    return zu::unexpected(zu::Error("record signature is not valid for the account key"));
  }
  return {};
}

template <class Record>
zu::Expected<Record, zu::Error> read_value(const zu_json::Value& value) {
  auto read = zu_json::from_value<Record>(value);
  if (!read) return zu::unexpected(read.error().to_error());
  return std::move(*read);
}

}  // namespace

// The store key follows from the device key alone, so a reader can compute it again and tell
// whether a record lies under its own device.
std::string device_record_key(const Key& device) { return std::string(kDevicePrefix) + zu::hex_encode(device); }
// The nonce is not part of the key, so a device has one place for a revocation whatever capability
// it was for; readers have to compare the nonce in the body.
std::string revocation_record_key(const Key& device) {
  return std::string(kRevocationPrefix) + zu::hex_encode(device);
}

zu::Bytes meta_signing_bytes(const AccountMetaBody& body) { return signing_bytes(zu::tags::kAccountMeta, body); }
zu::Bytes device_record_signing_bytes(const DeviceRecordBody& body) {
  return signing_bytes(zu::tags::kDeviceRecord, body);
}
zu::Bytes revocation_signing_bytes(const RevocationBody& body) {
  return signing_bytes(zu::tags::kAccountRevocation, body);
}
zu::Bytes google_link_signing_bytes(const GoogleLinkBody& body) { return signing_bytes(zu::tags::kGoogleLink, body); }

zu::Expected<AccountMeta, zu::Error> AccountMeta::sign(const zu_identity::Identity& account, AccountMetaBody body) {
  // The bytes are computed before the body is moved into the record; afterwards it would be empty
  // or unspecified. The other sign methods keep the same order.
  const zu::Bytes bytes = meta_signing_bytes(body);
  return sign_as<AccountMeta>(account, std::move(body), bytes,
                              "metadata body names a different account key than the signer");
}
// Takes no account from the caller, unlike the other verify methods: the key in the body checks
// the body's own signature. Whoever expects a certain account has to compare body.account as well.
zu::Expected<void, zu::Error> AccountMeta::verify() const {
  return check_sig(body.account, sig, meta_signing_bytes(body));
}
zu_json::Value AccountMeta::to_value() const { return zu_json::to_value(*this); }
zu::Expected<AccountMeta, zu::Error> AccountMeta::from_value(const zu_json::Value& value) {
  return read_value<AccountMeta>(value);
}

zu::Expected<SignedDeviceRecord, zu::Error> SignedDeviceRecord::sign(const zu_identity::Identity& account,
                                                                     DeviceRecordBody body) {
  const zu::Bytes bytes = device_record_signing_bytes(body);
  return sign_as<SignedDeviceRecord>(account, std::move(body), bytes,
                                     "device record body names a different account key than the signer");
}
// The caller's key is the reference, so a record properly signed by a different account fails. The
// names are compared first, which gives a clearer message than a failed signature.
zu::Expected<void, zu::Error> SignedDeviceRecord::verify(const Key& account) const {
  if (body.account != account) return zu::unexpected(zu::Error("device record names a different account"));
  return check_sig(account, sig, device_record_signing_bytes(body));
}
// The device is compared only once the account and signature hold; an earlier failure is returned
// unchanged.
zu::Expected<void, zu::Error> SignedDeviceRecord::verify(const Key& account, const Key& device) const {
  auto verified = verify(account);
  if (verified && body.device != device) return zu::unexpected(zu::Error("device record names a different device"));
  return verified;
}
zu_json::Value SignedDeviceRecord::to_value() const { return zu_json::to_value(*this); }
zu::Expected<SignedDeviceRecord, zu::Error> SignedDeviceRecord::from_value(const zu_json::Value& value) {
  return read_value<SignedDeviceRecord>(value);
}

zu::Expected<SignedRevocation, zu::Error> SignedRevocation::sign(const zu_identity::Identity& account,
                                                                 RevocationBody body) {
  const zu::Bytes bytes = revocation_signing_bytes(body);
  return sign_as<SignedRevocation>(account, std::move(body), bytes,
                                   "revocation body names a different account key than the signer");
}
// Success says nothing about which device or capability is revoked; stored_revocation compares
// both with the record in question.
zu::Expected<void, zu::Error> SignedRevocation::verify(const Key& account) const {
  if (body.account != account) return zu::unexpected(zu::Error("revocation names a different account"));
  return check_sig(account, sig, revocation_signing_bytes(body));
}
zu_json::Value SignedRevocation::to_value() const { return zu_json::to_value(*this); }
zu::Expected<SignedRevocation, zu::Error> SignedRevocation::from_value(const zu_json::Value& value) {
  return read_value<SignedRevocation>(value);
}

zu::Expected<SignedGoogleLink, zu::Error> SignedGoogleLink::sign(const zu_identity::Identity& account,
                                                                 GoogleLinkBody body) {
  const zu::Bytes bytes = google_link_signing_bytes(body);
  return sign_as<SignedGoogleLink>(account, std::move(body), bytes,
                                   "google link body names a different account key than the signer");
}
zu::Expected<void, zu::Error> SignedGoogleLink::verify(const Key& account) const {
  if (body.account != account) return zu::unexpected(zu::Error("google link names a different account"));
  return check_sig(account, sig, google_link_signing_bytes(body));
}
zu_json::Value SignedGoogleLink::to_value() const { return zu_json::to_value(*this); }
zu::Expected<SignedGoogleLink, zu::Error> SignedGoogleLink::from_value(const zu_json::Value& value) {
  return read_value<SignedGoogleLink>(value);
}

// The mirror is read as plain JSON and the signatures of the records in it are not checked here,
// so a caller that relies on one has to verify it.
zu::Expected<DeviceIndexMirror, zu::Error> DeviceIndexMirror::load(const std::filesystem::path& iam_dir) {
  auto mirror = store::load_json<DeviceIndexMirror>(iam_dir / kMirrorFileName);
  if (!mirror) return zu::unexpected(zu::Error(mirror.error().display()));
  return std::move(*mirror);
}

zu::Expected<void, zu::Error> DeviceIndexMirror::save(const std::filesystem::path& iam_dir) const {
  auto saved = store::save_json(iam_dir / kMirrorFileName, *this);
  if (!saved) return zu::unexpected(zu::Error(saved.error().display()));
  return {};
}

// The visitor needs a branch for each alternative of `value`: adding a kind of error does not
// compile until both this method and debug() handle it.
std::string AccountError::message() const {
  struct Visitor {
    std::string operator()(const AlreadyExists& e) const {
      return "an account already exists in this namespace (root " + e.account +
             "). One namespace = one account. To add THIS device to it run `zu-iam account enroll-local` (same "
             "owner vault) or redeem a voucher with `zu-iam account join <voucher>`.";
    }
    std::string operator()(const NoAccount&) const {
      return "no account exists in this namespace yet \xE2\x80\x94 create one with `zu-iam account create [--name "
             "<label>]`, or join an existing one with `zu-iam account join <voucher>`.";
    }
    std::string operator()(const DeviceRevoked& e) const {
      return "device " + e.device + " was revoked at " + std::to_string(e.revoked_at) +
             "; refusing to silently re-enroll it. The directed revocation of its old cap stands; if you really "
             "trust this device again, re-enroll it explicitly (CLI: --re-enroll).";
    }
  };
  return std::visit(Visitor{}, value);
}

// Gives the name and fields of the alternative, such as DeviceRevoked { device: "ab", revoked_at:
// 5 }. The strings are quoted, the time is a bare number.
std::string AccountError::debug() const {
  struct Visitor {
    std::string operator()(const AlreadyExists& e) const {
      return "AlreadyExists { account: " + zu::debug_quote(e.account) + " }";
    }
    std::string operator()(const NoAccount&) const { return "NoAccount"; }
    std::string operator()(const DeviceRevoked& e) const {
      return "DeviceRevoked { device: " + zu::debug_quote(e.device) +
             ", revoked_at: " + std::to_string(e.revoked_at) + " }";
    }
  };
  return std::visit(Visitor{}, value);
}

// The capability allows the one device ability, on any resource, and `nonce` is what a later
// revocation refers to.
zu::Expected<std::string, grant::GrantError> mint_device_capability(std::span<const std::string> universe,
                                                                    const zu_identity::Identity& account,
                                                                    const Key& device, std::uint64_t nonce,
                                                                    std::uint64_t now, std::uint64_t ttl) {
  policy::Conditions conditions;
  // A ttl of 0 leaves the capability without an end. Otherwise now 1000 and ttl 600 give 1600, and
  // a sum beyond the 64-bit range stops at its maximum instead of wrapping round to a time long
  // past.
  if (ttl != 0) conditions.not_after = saturating_add(now, ttl);
  const auto policy = policy::Policy::single_allow({std::string(kDeviceAbility)}, policy::ResourceMatch::Any{},
                                                   std::move(conditions));
  auto minted = policy::mint_root(universe, account, device, policy, nonce);
  if (!minted) return zu::unexpected(std::move(minted).error());
  // The mint returns a pair; callers need only its second part, the token text.
  return std::move(minted->second);
}

}  // namespace zu_iam::account
