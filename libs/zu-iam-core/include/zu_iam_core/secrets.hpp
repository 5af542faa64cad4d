#pragma once
// The secrets vault of one namespace of the vault KV store. A vault has one
// 32-byte master key that is never stored in the clear: derived from the
// owner device's ECDH key and the namespace, wrapped to each enrolled device,
// sealed under the one-time secret of an enrolment token, and sealing every
// secret value.
//
// Keys of the namespace (prefix, then the text unescaped):
//   "meta"            {"createdAt", "owner", "version": 2}               unsigned
//   "d.<device id>"   {"id", "label", "ecdhPub", "ecdsaPub", "wrappedMaster",
//                      "addedAt", "writer", "sig"}                        signed
//   "s.<name>"        {"name", "type", "version", "createdAt", "rotatedAt",
//                      "sealed", "public", "display", "fp", "writer", "sig"} signed
//   "enrol.<token id>" {"id", "label", "sealed", "expires", "ts"}         unsigned
//   "enrol.<token id>.claim.<device id>" {"device", "ts"}  unsigned; a redeemer's
//                      claim while it takes the token (see redeem_enrol_token)
//   "g.<grant id>"    {"id", "audience", "abilities", "issuer", "issued",
//                      "expires", "issuerEcdsaPub", "sig"}                signed
// Signed records carry "sigVersion": 2 and the writer's ECDSA signature over
// the whole record without "sig" (the complete form of zu_secrets/records.hpp).
// Every signed record is checked before use: this device's own record must be
// its own, complete, signature; another writer's key comes from that writer's
// own device record (its id must match its keys), and records of a writer
// whose own record is complete must be complete too. Records in the older
// partial form (nested members unsigned; a read grant's issuerEcdsaPub added
// after signing) are still read from writers that never wrote the complete form.
// Time texts are "YYYY-MM-DDTHH:MM:SS.mmmZ"; an enrolment record's expires
// and ts are Unix seconds.
//
// Enrolment token: "<16-hex token id>.<64-hex 32-byte secret>" (81 chars).
// Nothing is cached: every operation that needs the master unwraps it again,
// and the KV requests of one operation are made one after the other.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_json/value.hpp"
#include "zu_secrets/device.hpp"
#include "zu_secrets/secret_bytes.hpp"

namespace zu_iam_core::secrets {

template <class T>
using Result = zu::Expected<T, zu::Error>;

using Entries = std::vector<std::pair<std::string, zu_json::Value>>;

// The four requests a vault makes of its namespace's KV service; their
// errors reach the vault's callers unchanged.
class VaultKv {
 public:
  virtual ~VaultKv() = default;
  // None when the key holds nothing (or null).
  virtual boost::asio::awaitable<Result<std::optional<zu_json::Value>>> get(std::string key) const = 0;
  virtual boost::asio::awaitable<Result<void>> put(std::string key, zu_json::Value value) const = 0;
  virtual boost::asio::awaitable<Result<void>> del(std::string key) const = 0;
  // At most 1,000 entries, in the host's (ascending key) order.
  virtual boost::asio::awaitable<Result<Entries>> list(std::string prefix) const = 0;
};

struct SecretSummary {
  std::string name;
  std::string type;
  std::string fp;
  std::string created_at;
  std::optional<std::string> rotated_at;
  std::optional<std::string> public_text;
  std::uint64_t version = 1;

  friend bool operator==(const SecretSummary&, const SecretSummary&) = default;
};

struct OpenedSecret {
  zu_secrets::SecretBytes plaintext;
  std::string type;  // "opaque" when the record names none
  std::optional<std::string> public_text;
};

struct ReadGrantIssued {
  std::string id;
  std::string token;  // base64url of the record's compact JSON
};

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ"; the epoch before it.
std::string now_rfc3339();
// The time text of `ms` milliseconds since the epoch (negative counts as 0).
std::string rfc3339_of_ms(std::int64_t ms);
std::int64_t now_secs();

struct Vault {
  std::shared_ptr<const VaultKv> kv;
  zu_secrets::DeviceKey device;
  std::string ns;
  std::function<std::string()> clock_rfc3339 = now_rfc3339;
  std::function<std::int64_t()> clock_secs = now_secs;

  Vault(std::shared_ptr<const VaultKv> kv_store, zu_secrets::DeviceKey device_key, std::string vault_ns)
      : kv(std::move(kv_store)), device(std::move(device_key)), ns(std::move(vault_ns)) {}

  // Whether "meta" / this device's record holds a value.
  boost::asio::awaitable<Result<bool>> read_meta() const;
  boost::asio::awaitable<Result<bool>> read_device_record() const;
  boost::asio::awaitable<Result<zu_secrets::SecretBytes>> unwrap_master() const;

  // false, writing nothing, when the vault exists.
  boost::asio::awaitable<Result<bool>> init(std::string label) const;
  // Derives the owner master, enrols this device and rewrites "meta".
  boost::asio::awaitable<Result<void>> init_owner(std::string label) const;
  // init_owner, refused unless "meta" is absent or names this device as the
  // owner: another device derives another master, and rewriting "meta" would
  // split the vault.
  boost::asio::awaitable<Result<void>> recover_owner(std::string label) const;
  // `recipient` holds at least "ecdhPub" and "ecdsaPub" (JWK values).
  boost::asio::awaitable<Result<void>> wrap_master_to_device(zu_secrets::SecretBytes master,
                                                             zu_json::Value recipient, std::string label,
                                                             std::string device_id) const;

  boost::asio::awaitable<Result<SecretSummary>> put_secret(std::string name, zu_secrets::SecretBytes value,
                                                           std::string type) const;
  boost::asio::awaitable<Result<OpenedSecret>> open_secret(std::string name) const;
  // Sorted by name (bytes); stable for equal names.
  boost::asio::awaitable<Result<std::vector<SecretSummary>>> list_secrets() const;
  boost::asio::awaitable<Result<void>> delete_secret(std::string name) const;

  // The token text; only the token carries its secret.
  boost::asio::awaitable<Result<std::string>> issue_enrol_token(std::string label, std::int64_t validity_secs) const;
  // At most once, also for redeemers racing each other: a claim is taken
  // first, and a redeemer that meets another's claim fails ("enrol token is
  // being redeemed by another device at the same moment; try again").
  boost::asio::awaitable<Result<void>> redeem_enrol_token(std::string token, std::string label) const;

  boost::asio::awaitable<Result<ReadGrantIssued>> issue_read_grant(std::string audience,
                                                                   std::vector<std::string> names,
                                                                   std::optional<std::string> expires) const;
};

// 16 lower-case hex digits from 8 random bytes.
Result<std::string> random_id();
Result<void> fill_random(std::span<std::uint8_t> buffer);
// "odd-length hex secret", "bad hex: invalid digit found in string".
Result<zu_secrets::SecretBytes> hex_decode_secret(std::string_view text);
// {"id", "ecdhPub", "ecdsaPub"} of the device.
zu_json::Value device_public_value(const zu_secrets::DeviceKey& device);

std::string device_record_key(std::string_view device_id);
std::string secret_record_key(std::string_view name);
std::string enrol_record_key(std::string_view token_id);
std::string grant_record_key(std::string_view grant_id);
// Helpers nothing in the program uses yet: "XXXX-XXXX" from 8 random bytes
// over "23456789ABCDEFGHJKLMNPQRSTUVWXYZ", and its key "p.<code>".
Result<std::string> pairing_code();
std::string pairing_record_key(std::string_view code);

}  // namespace zu_iam_core::secrets
