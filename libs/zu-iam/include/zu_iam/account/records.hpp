#pragma once
// The account's signed records, kept in the account namespace of the vault
// KV store, and the local mirror of its device index.
//
//   key                          value
//   "account.meta"               AccountMeta        {account, name, created_at, sig}
//   "account.dev.<64 hex>"       SignedDeviceRecord {account, device, name, platform, enrolled_at,
//                                                    revoked, cap_nonce, cap_expires, vault_device, sig}
//   "account.rev.<64 hex>"       SignedRevocation   {account, device, nonce, revoked_at, sig}
//   "account.google"             SignedGoogleLink   {account, email, attestation, linked_at, sig}
//
// Keys are arrays of 32 numbers; an absent `revoked` or `email` is null and
// never left out. Signing bytes: the record type's domain label, one zero
// byte, then the body as compact JSON in the member order above (a Google
// link's attestation in its compact form, "sig" included). `sig` is the
// account key's Ed25519 signature as 128 lower-case hex characters.
//
// account-devices.json (pretty, records written body first, then "sig"):
//   {"account": "<64 hex>", "name": "...", "records": [...], "updated_at": N}

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam_core/attestation.hpp"
#include "zu_iam_core/signed_record_form.hpp"
#include "zu_identity/identity.hpp"
#include "zu_json/form.hpp"
#include "zu_json/value.hpp"

namespace zu_iam::account {

using Key = std::array<std::uint8_t, 32>;
using zu_iam_core::attestation::Attestation;

inline constexpr std::string_view kMetaKey = "account.meta";
inline constexpr std::string_view kDevicePrefix = "account.dev.";
inline constexpr std::string_view kRevocationPrefix = "account.rev.";
inline constexpr std::string_view kGoogleLinkKey = "account.google";
inline constexpr const char* kMirrorFileName = "account-devices.json";

// "account.dev." / "account.rev." and the key's 64 lower-case hex characters.
std::string device_record_key(const Key& device);
std::string revocation_record_key(const Key& device);

// ---- bodies ------------------------------------------------------------------

struct AccountMetaBody {
  Key account{};
  std::string name;
  std::uint64_t created_at = 0;
  friend bool operator==(const AccountMetaBody&, const AccountMetaBody&) = default;
};
constexpr auto json_form(zu_json::Tag<AccountMetaBody>) {
  using B = AccountMetaBody;
  return zu_json::record<B>("AccountMetaBody", zu_json::field("account", &B::account), zu_json::field("name", &B::name),
                            zu_json::field("created_at", &B::created_at));
}

struct DeviceRecordBody {
  Key account{};
  Key device{};
  std::string name;
  std::string platform;
  std::uint64_t enrolled_at = 0;
  std::optional<std::uint64_t> revoked;  // none while enrolled
  std::uint64_t cap_nonce = 0;
  std::uint64_t cap_expires = 0;
  std::string vault_device;
  friend bool operator==(const DeviceRecordBody&, const DeviceRecordBody&) = default;
};
constexpr auto json_form(zu_json::Tag<DeviceRecordBody>) {
  using B = DeviceRecordBody;
  return zu_json::record<B>("DeviceRecordBody", zu_json::field("account", &B::account),
                            zu_json::field("device", &B::device), zu_json::field("name", &B::name),
                            zu_json::field("platform", &B::platform), zu_json::field("enrolled_at", &B::enrolled_at),
                            zu_json::field("revoked", &B::revoked), zu_json::field("cap_nonce", &B::cap_nonce),
                            zu_json::field("cap_expires", &B::cap_expires),
                            zu_json::field("vault_device", &B::vault_device));
}

struct RevocationBody {
  Key account{};
  Key device{};
  std::uint64_t nonce = 0;  // the revoked device capability's nonce
  std::uint64_t revoked_at = 0;
  friend bool operator==(const RevocationBody&, const RevocationBody&) = default;
};
constexpr auto json_form(zu_json::Tag<RevocationBody>) {
  using B = RevocationBody;
  return zu_json::record<B>("RevocationBody", zu_json::field("account", &B::account),
                            zu_json::field("device", &B::device), zu_json::field("nonce", &B::nonce),
                            zu_json::field("revoked_at", &B::revoked_at));
}

struct GoogleLinkBody {
  Key account{};
  std::optional<std::string> email;  // as typed; only when it hashes to the claim
  Attestation attestation;
  std::uint64_t linked_at = 0;
  friend bool operator==(const GoogleLinkBody&, const GoogleLinkBody&) = default;
};
constexpr auto json_form(zu_json::Tag<GoogleLinkBody>) {
  using B = GoogleLinkBody;
  return zu_json::record<B>("GoogleLinkBody", zu_json::field("account", &B::account),
                            zu_json::field("email", &B::email), zu_json::field("attestation", &B::attestation),
                            zu_json::field("linked_at", &B::linked_at));
}

zu::Bytes meta_signing_bytes(const AccountMetaBody& body);
zu::Bytes device_record_signing_bytes(const DeviceRecordBody& body);
zu::Bytes revocation_signing_bytes(const RevocationBody& body);
zu::Bytes google_link_signing_bytes(const GoogleLinkBody& body);

// ---- signed records ----------------------------------------------------------
// sign(): fails only when the body names another account key than the
// signer ("... body names a different account key than the signer").
// verify(record, account): the record must name `account` ("... names a
// different account"), then "record sig is not hex", "record sig is not 64
// bytes", "record signature is not valid for the account key". Times are
// not looked at.

struct AccountMeta {
  AccountMetaBody body;
  std::string sig;

  static zu::Expected<AccountMeta, zu::Error> sign(const zu_identity::Identity& account, AccountMetaBody body);
  // Against the key the record itself names.
  zu::Expected<void, zu::Error> verify() const;
  zu_json::Value to_value() const;
  static zu::Expected<AccountMeta, zu::Error> from_value(const zu_json::Value& value);
  friend bool operator==(const AccountMeta&, const AccountMeta&) = default;
};
constexpr auto json_form(zu_json::Tag<AccountMeta>) {
  return zu_iam_core::signed_record("AccountMeta", &AccountMeta::body, &AccountMeta::sig);
}

struct SignedDeviceRecord {
  DeviceRecordBody body;
  std::string sig;

  static zu::Expected<SignedDeviceRecord, zu::Error> sign(const zu_identity::Identity& account, DeviceRecordBody body);
  zu::Expected<void, zu::Error> verify(const Key& account) const;
  // The same, for the record stored under `device`'s key: a genuine record of
  // another device there fails ("device record names a different device").
  zu::Expected<void, zu::Error> verify(const Key& account, const Key& device) const;
  zu_json::Value to_value() const;
  static zu::Expected<SignedDeviceRecord, zu::Error> from_value(const zu_json::Value& value);
  friend bool operator==(const SignedDeviceRecord&, const SignedDeviceRecord&) = default;
};
constexpr auto json_form(zu_json::Tag<SignedDeviceRecord>) {
  return zu_iam_core::signed_record("SignedDeviceRecord", &SignedDeviceRecord::body, &SignedDeviceRecord::sig);
}

struct SignedRevocation {
  RevocationBody body;
  std::string sig;

  static zu::Expected<SignedRevocation, zu::Error> sign(const zu_identity::Identity& account, RevocationBody body);
  zu::Expected<void, zu::Error> verify(const Key& account) const;
  zu_json::Value to_value() const;
  static zu::Expected<SignedRevocation, zu::Error> from_value(const zu_json::Value& value);
  friend bool operator==(const SignedRevocation&, const SignedRevocation&) = default;
};
constexpr auto json_form(zu_json::Tag<SignedRevocation>) {
  return zu_iam_core::signed_record("SignedRevocation", &SignedRevocation::body, &SignedRevocation::sig);
}

struct SignedGoogleLink {
  GoogleLinkBody body;
  std::string sig;

  static zu::Expected<SignedGoogleLink, zu::Error> sign(const zu_identity::Identity& account, GoogleLinkBody body);
  zu::Expected<void, zu::Error> verify(const Key& account) const;
  zu_json::Value to_value() const;
  static zu::Expected<SignedGoogleLink, zu::Error> from_value(const zu_json::Value& value);
  friend bool operator==(const SignedGoogleLink&, const SignedGoogleLink&) = default;
};
constexpr auto json_form(zu_json::Tag<SignedGoogleLink>) {
  return zu_iam_core::signed_record("SignedGoogleLink", &SignedGoogleLink::body, &SignedGoogleLink::sig);
}

// ---- the device-index mirror -------------------------------------------------

struct DeviceIndexMirror {
  std::string account;  // 64 hex (the records use arrays)
  std::string name;
  std::vector<SignedDeviceRecord> records;
  std::uint64_t updated_at = 0;

  // A missing file is the empty mirror. Errors carry the store's text.
  static zu::Expected<DeviceIndexMirror, zu::Error> load(const std::filesystem::path& iam_dir);
  // Written whole through a temporary file, 0600.
  zu::Expected<void, zu::Error> save(const std::filesystem::path& iam_dir) const;
  friend bool operator==(const DeviceIndexMirror&, const DeviceIndexMirror&) = default;
};
constexpr auto json_form(zu_json::Tag<DeviceIndexMirror>) {
  using M = DeviceIndexMirror;
  return zu_json::record<M>("DeviceIndexMirror", zu_json::field("account", &M::account),
                            zu_json::field("name", &M::name), zu_json::field("records", &M::records),
                            zu_json::field("updated_at", &M::updated_at));
}

// ---- errors ------------------------------------------------------------------

// The typed failures of the account operations; users see message().
struct AccountError {
  struct AlreadyExists {
    std::string account;  // the existing key, or "<unreadable metadata>"
  };
  struct NoAccount {};
  struct DeviceRevoked {
    std::string device;
    std::uint64_t revoked_at = 0;
  };
  std::variant<AlreadyExists, NoAccount, DeviceRevoked> value;

  std::string message() const;
  // AlreadyExists { account: "..." }, NoAccount, DeviceRevoked { device: "...", revoked_at: N }.
  std::string debug() const;
  zu::Error to_error() const { return zu::Error(message()); }
};

// ---- the device capability ---------------------------------------------------

inline constexpr std::string_view kDeviceAbility = "account:device";
inline constexpr std::uint64_t kDeviceCapTtl = 15'552'000;  // 180 days

// The grant token of a one-link root capability from the account key to
// `device`: the single action "account:device", any resource, not_after =
// now + ttl saturating (none when ttl is 0), with `nonce`.
zu::Expected<std::string, grant::GrantError> mint_device_capability(std::span<const std::string> universe,
                                                                    const zu_identity::Identity& account,
                                                                    const Key& device, std::uint64_t nonce,
                                                                    std::uint64_t now, std::uint64_t ttl);

}  // namespace zu_iam::account
