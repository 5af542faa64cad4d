#pragma once
// Enrolling this device into the account, and the small account operations
// the `account` command shares. A device is a member when
//   - the account namespace holds its device record, signed by the account key;
//   - its wallet holds a capability for "account:device" issued by the
//     account key, under the alias "account";
//   - the account key is one of its accepted roots;
//   - its mirror of the device index (account-devices.json) is current.
// The account's records and its vault live in one KV namespace; everything
// here reaches it through the vault's KV client. Times come from the vault's
// clock (Unix seconds), read once per operation.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/account/records.hpp"
#include "zu_iam_core/secrets.hpp"
#include "zu_identity/identity.hpp"

namespace zu_iam::account {

using zu_iam_core::secrets::Vault;
using OptionalDir = std::optional<std::filesystem::path>;

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::size_t kMaxDeviceRecords = 1024;
inline constexpr std::string_view kWalletAlias = "account";
inline constexpr std::string_view kRootSecretName = "account-root";
inline constexpr std::string_view kRootSecretType = "account-root-ed25519";

struct DeviceListing {
  std::vector<SignedDeviceRecord> records;  // read and verified, in key order
  std::size_t rejected = 0;                  // entries that did not read or verify, or sat under another key
};

struct AccountRoot {
  zu_identity::Identity identity;
  AccountMeta meta;
};

// Writes (or rewrites) this device's record, mints its capability, adds the
// account key to the accepted roots, stores the capability in the wallet and
// refreshes the mirror. Idempotent for an enrolled device apart from a later
// cap_expires. A device whose record is revoked, or whose record's
// capability the stored revocation names, is refused unless `re_enroll`.
// A new record gets a random 64-bit capability nonce, so two devices
// enrolling in the same second never share one (a revocation names the
// account key and the nonce). Steps done before a failure stay done; running
// it again completes them.
boost::asio::awaitable<zu::Expected<SignedDeviceRecord, zu::Error>> enroll_this_device(
    const OptionalDir& data_dir, const Vault& vault, const zu_identity::Identity& account, const AccountMeta& meta,
    std::optional<std::string> label, bool re_enroll);

// The device's existing record: none, or one that reads and verifies for
// `account` and names `device`. A record that says the device is enrolled
// while the stored revocation names its capability reads as revoked then.
boost::asio::awaitable<zu::Expected<std::optional<SignedDeviceRecord>, zu::Error>> existing_device_record(
    const Vault& vault, const Key& device, const Key& account);

// Rewrites account-devices.json from the KV listing. Never fails: problems
// become "warning: ..." lines on standard error.
boost::asio::awaitable<void> refresh_device_mirror(const OptionalDir& data_dir, const Vault& vault,
                                                   const Key& account, std::string name);

// The verified records under "account.dev.", in key order. A record that
// says its device is enrolled while the account's revocation of its
// capability (same device, same nonce) is stored was put back after the
// revoke: it is rejected, not listed.
boost::asio::awaitable<zu::Expected<DeviceListing, zu::Error>> list_device_records(const Vault& vault,
                                                                                  const Key& account);

// The stored revocation of `record`'s capability: the one under the
// device's "account.rev." key when it reads, verifies for `account` and
// names the record's device and nonce; none otherwise. Errors are the
// store's.
boost::asio::awaitable<zu::Expected<std::optional<SignedRevocation>, zu::Error>> stored_revocation(
    const Vault& vault, const Key& account, const SignedDeviceRecord& record);

// None when the namespace has no "account.meta". The signature is checked
// against the key the metadata names.
boost::asio::awaitable<zu::Expected<std::optional<AccountMeta>, zu::Error>> read_account_meta(const Vault& vault);

// The stored "account.meta" value parsed, its signature checked as above.
zu::Expected<AccountMeta, zu::Error> checked_account_meta(const zu_json::Value& value);

// The account key from the vault secret "account-root" (only a device
// enrolled in the account's vault can open it), checked against the
// published metadata.
boost::asio::awaitable<zu::Expected<AccountRoot, zu::Error>> open_account_root(const Vault& vault);

// The newest EmailVerified attestation about `account` that verifies at
// `now` and comes from a `trusted` provider; a later one wins a tie.
const Attestation* newest_email_attestation(std::span<const Attestation> attestations, const Key& account,
                                            std::uint64_t now, std::span<const Key> trusted);

// The attestation, or the error that says how to get one.
zu::Expected<Attestation, zu::Error> no_email_attestation_error(const Attestation* found, const Key& account);

// "account:" + name (control characters as escapes), or "account" for an
// empty name.
std::string roots_label(std::string_view account_name);

// The message and every cause on one line, joined by ": ".
std::string error_chain_text(const zu::Error& error);

}  // namespace zu_iam::account
