#pragma once
// The secrets vault of one namespace of the vault KV store. A vault has one
// 32-byte master key that is never stored in the clear: derived from the
// owner device's ECDH key and the namespace, wrapped to each enrolled device,
// sealed under the one-time secret of an enrolment token, and sealing every
// secret value.
//
// Keys of the namespace (prefix, then the text unescaped):
//   "meta"            {"createdAt", "owner", "version": 2, "masterId"}      unsigned
//   "d.<device id>"   {"id", "label", "ecdhPub", "ecdsaPub", "wrappedMaster",
//                      "addedAt", "writer", "memberProof", ["rekeyChain"],
//                      ["revoking"], ["partialForm"], "sig"}                 signed
//   "s.<name>"        {"name", "type", "version", "createdAt", "rotatedAt",
//                      "sealed", "public", "display", "fp", "writer", "sig"} signed
//   "enrol.<token id>" {"id", "label", "sealed", "expires", "ts"}         unsigned
//   "enrol.<token id>.claim.<device id>" {"device", "ts"}  unsigned; a redeemer's
//                      claim while it takes the token (see redeem_enrol_token)
//   "rekey.claim.<device id>" {"device", "ts"}  unsigned; a re-keying
//                      device's claim while it revokes (see revoke_device)
//   "init.claim.<device id>" {"device", "ts"}  unsigned; likewise while a
//                      device creates the vault (see init)
//   "g.<grant id>"    {"id", "audience", "abilities", "issuer", "issued",
//                      "expires", "issuerEcdsaPub", "sig"}   signed, partial form
// The vault's own records carry "sigVersion": 2 and the writer's ECDSA
// signature over the whole record without "sig" (the complete form of
// zu_secrets/records.hpp); a read grant is signed in the partial form over
// all but issuerEcdsaPub, as the apps that verify it expect. Every signed
// record is checked before use: another writer's key comes from that
// writer's device record, whose id must match its keys, and which is written
// by that device itself or, after a re-key, by the device that re-keyed
// (whose own record is its own). A secret's writer other than this device
// counts only when its record proves it held the master this device holds
// (its "memberProof", or a link of its chain made under it): anyone who can
// write the store can plant a record of keys of its own, and replay sealed
// values under it. A listing, which reads no master, checks keys only.
// Records of a writer whose own record is complete must be complete too;
// records in the older partial form are still read from writers that never
// wrote the complete form. Their signature leaves "sealed" out, so the value
// a partial-form secret record opens must be the one its "fp" names (keyed,
// or the older unkeyed form); another is refused ("the sealed value is not
// the one the record's fingerprint names").
//
// Masters (zu_secrets/crypto.hpp names the derivations):
//   "masterId"      the master id of the vault's master when "meta" was written;
//                   a device's own record must hold that master, or one a
//                   re-key from it is moving the vault to, before the device
//                   seals, opens, hands on or re-keys with it (a "meta"
//                   written before it named one checks nothing)
//   "memberProof"   HMAC-SHA256 under the member key of the master the record
//                   wraps, over the compact JSON {"ecdhPub","ecdsaPub","id"}:
//                   whoever wrote the record held that master. A re-key gives
//                   the new master only to devices whose proof holds.
//   "rekeyChain"    written by a re-key, at most 32 links, oldest first:
//                   [{"master": the previous master wrapped to the device,
//                     "next": master id of the master after it,
//                     "mac": HMAC-SHA256 under the re-key key of that previous
//                            master, over "<device id>\n<next>"}]
//   "revoking"      {"device", ["ecdsaPub", "completeOnly"], ["takenOver"]}:
//                   on the re-keying device's own record until the re-key
//                   that revokes that device is done (a re-run finishes it);
//                   the revoked device's key checks the records it wrote
//                   before; with "takenOver" true those were taken over
//                   first, and any record still its own is left out
//   "partialForm"   true on a record a re-key wrote anew over one the device
//                   had signed itself in the partial form: a re-run of that
//                   re-key still reads the device's partial-form records
// A device remembers the id of the master it last used in each namespace
// (MasterPin). Its own record, whoever wrote it, must wrap that master or
// carry a chain that leads from it to the one it wraps: a master handed in
// by someone who never held the previous one, or an older record of its own
// played back, is refused. With nothing remembered only a record it wrote
// itself is accepted.
//
// A device also remembers, per secret, the "createdAt" and "version" of the
// newest record it opened or wrote (VersionPin): a record of the same
// createdAt with a lower version is an older one put back, and is refused;
// a put over it counts on from the version remembered. Another createdAt is
// a secret deleted and made again, and starts afresh.
//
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

// A redeemer's claim on a token lives this long (either side of the reader's
// clock, which allows for clocks a few minutes apart); a redeemer gives up
// its own claim once kClaimWorkSecs have passed before it enrols, so that its
// remaining two requests end well inside the lifetime.
inline constexpr std::int64_t kClaimLifetimeSecs = 300;
inline constexpr std::int64_t kClaimWorkSecs = 120;
// A re-key chain keeps this many links; a device that missed more re-keys
// enrols again.
inline constexpr std::size_t kMaxRekeyLinks = 32;

using Entries = std::vector<std::pair<std::string, zu_json::Value>>;

// The first entries of a listing, and whether the host had more.
struct Page {
  Entries entries;
  bool more = false;
};

// The requests a vault makes of its namespace's KV service; their errors
// reach the vault's callers unchanged.
class VaultKv {
 public:
  virtual ~VaultKv() = default;
  // None when the key holds nothing (or null).
  virtual boost::asio::awaitable<Result<std::optional<zu_json::Value>>> get(std::string key) const = 0;
  virtual boost::asio::awaitable<Result<void>> put(std::string key, zu_json::Value value) const = 0;
  virtual boost::asio::awaitable<Result<void>> del(std::string key) const = 0;
  // At most 1,000 entries, in the host's (ascending key) order.
  virtual boost::asio::awaitable<Result<Entries>> list(std::string prefix) const = 0;
  // The same entries, with `more` when the host cut the list at its limit
  // (this default cannot tell, and says no).
  virtual boost::asio::awaitable<Result<Page>> list_page(std::string prefix) const;
};

// The id of the master this device last used in one namespace, kept by the
// device between commands.
class MasterPin {
 public:
  virtual ~MasterPin() = default;
  virtual Result<std::optional<std::string>> get() const = 0;
  virtual Result<void> set(const std::string& master_id) const = 0;
};

// The newest record of one secret this device opened or wrote.
struct SeenVersion {
  std::string created_at;
  std::uint64_t version = 0;

  friend bool operator==(const SeenVersion&, const SeenVersion&) = default;
};

// What this device remembers of the secrets of one namespace, between
// commands, by secret name.
class VersionPin {
 public:
  virtual ~VersionPin() = default;
  virtual Result<std::optional<SeenVersion>> get(const std::string& name) const = 0;
  virtual Result<void> set(const std::string& name, const SeenVersion& seen) const = 0;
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

// Every entry of a listing, sorted by name; those that fail their check are
// listed all the same and named in `refused` (by the name in their key, with
// the reason): open_secret refuses them.
struct SecretListing {
  std::vector<SecretSummary> secrets;
  std::vector<std::pair<std::string, zu::Error>> refused;
  bool more = false;  // the host had more than the 1,000 it returned
};

// What a revocation did.
struct RevokeReport {
  bool removed = false;  // the device's record was there, and is gone
  std::size_t resealed = 0;
  std::vector<std::string> rekeyed;                              // device ids given the new master
  std::vector<std::pair<std::string, std::string>> left_out;     // device id, why not
  std::vector<std::pair<std::string, zu::Error>> not_resealed;    // secret name, why not
  std::size_t withdrawn_tokens = 0;                              // enrolment tokens deleted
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
  // Where this device remembers the master it used; none remembers nothing,
  // and then a record of this device written by another is never accepted.
  std::shared_ptr<const MasterPin> pin;
  // Where this device remembers the secret versions it used; none remembers
  // nothing, and then an older record put back is not told apart.
  std::shared_ptr<const VersionPin> versions;

  Vault(std::shared_ptr<const VaultKv> kv_store, zu_secrets::DeviceKey device_key, std::string vault_ns)
      : kv(std::move(kv_store)), device(std::move(device_key)), ns(std::move(vault_ns)) {}

  // Whether "meta" / this device's record holds a value.
  boost::asio::awaitable<Result<bool>> read_meta() const;
  boost::asio::awaitable<Result<bool>> read_device_record() const;
  boost::asio::awaitable<Result<zu_secrets::SecretBytes>> unwrap_master() const;

  // false, writing nothing, when the vault exists; refused when this
  // device's record fails its checks or holds another master than the
  // vault's (as unwrap_master refuses it). The creation is claimed as a
  // re-key is: a device that meets another's live claim fails ("another
  // device is creating the vault at the same moment; try again").
  boost::asio::awaitable<Result<bool>> init(std::string label) const;
  // Derives the owner master, enrols this device and rewrites "meta".
  // Refused, writing nothing, while this device remembers another master
  // here (init and recover_owner then fail the same way): "this device last
  // used master {id} in this vault, not master {id} that its key derives:
  // ...".
  boost::asio::awaitable<Result<void>> init_owner(std::string label) const;
  // init_owner, refused unless "meta" is absent or names this device as the
  // owner (another device derives another master, and rewriting "meta" would
  // split the vault), and refused when "meta" names another master than this
  // device derives (a re-key replaced it). Without "meta" it creates the
  // vault as init does; otherwise it is claimed as a re-key is, and a device
  // that meets another's live claim fails ("another device is re-keying the
  // vault at the same moment; try again"). Refused while this device's own
  // re-key is unfinished: "this device has not finished the re-key that
  // revokes {id}; run the revoke again to finish it before recovering".
  boost::asio::awaitable<Result<void>> recover_owner(std::string label) const;
  // `recipient` holds at least "ecdhPub" and "ecdsaPub" (JWK values).
  boost::asio::awaitable<Result<void>> wrap_master_to_device(zu_secrets::SecretBytes master,
                                                             zu_json::Value recipient, std::string label,
                                                             std::string device_id) const;
  // Removes a device from the vault so that it keeps nothing it could use:
  // its record deleted; a new master, wrapped for every other device whose
  // record proves it held the old one; every secret opened, sealed under the
  // new master and signed again by this device; the enrolment tokens (which
  // carry the old master) deleted. A re-key cut short is finished by the
  // next call. This device itself is refused. One re-key at a time, through
  // claims as for enrolment tokens: a device that meets another's live claim
  // fails ("another device is re-keying the vault at the same moment; try
  // again"). While another device's re-key is cut short (its own record
  // still "revoking"), revoking any device but that one is refused: "device
  // {id} has not finished the re-key that revokes {id}; run the revoke again
  // on that device first".
  boost::asio::awaitable<Result<RevokeReport>> revoke_device(std::string device_id) const;
  // The device that this device's own re-key, cut short, revokes: its own
  // record, signed by it in the complete form, is still "revoking" it.
  // revoke_device of that device finishes the re-key; until then a secret
  // not yet sealed under the new master does not open here, and writing the
  // record anew from another master (recovering, redeeming a token) would
  // drop the re-key.
  boost::asio::awaitable<Result<std::optional<std::string>>> unfinished_own_rekey() const;

  boost::asio::awaitable<Result<SecretSummary>> put_secret(std::string name, zu_secrets::SecretBytes value,
                                                           std::string type) const;
  boost::asio::awaitable<Result<OpenedSecret>> open_secret(std::string name) const;
  // Sorted by name (bytes); stable for equal names. Nothing is decrypted.
  boost::asio::awaitable<Result<SecretListing>> list_secrets() const;
  boost::asio::awaitable<Result<void>> delete_secret(std::string name) const;

  // The token text; only the token carries its secret.
  boost::asio::awaitable<Result<std::string>> issue_enrol_token(std::string label, std::int64_t validity_secs) const;
  // At most once, also for redeemers racing each other: a claim is taken
  // first, and a redeemer that meets another's live claim fails ("enrol token
  // is being redeemed by another device at the same moment; try again"). A
  // claim lives kClaimLifetimeSecs; older ones are ignored and deleted. An
  // expired token's record is deleted when it is met. An enrolment that a
  // re-key running meanwhile may have passed by is taken back ("the vault was
  // re-keyed while this device enrolled; ask an enrolled device for a new
  // token").
  boost::asio::awaitable<Result<void>> redeem_enrol_token(std::string token, std::string label) const;
  // Deletes the records of expired tokens (with their claims) and claims past
  // their lifetime; the number of tokens deleted.
  boost::asio::awaitable<Result<std::size_t>> sweep_enrolments() const;

  boost::asio::awaitable<Result<ReadGrantIssued>> issue_read_grant(std::string audience,
                                                                   std::vector<std::string> names,
                                                                   std::optional<std::string> expires) const;
};

// The store has no compare-and-set, so writers that must not overlap race
// through claims: each writes its own claim at `mine`, then lists every claim
// under `prefix`, and goes on only when its claim is the only live one. The
// host applies requests one at a time and answers a put after applying it,
// so of two racing claimants at most one sees only its own claim (the later
// list sees the earlier claim); both may lose. A claim lapses
// kClaimLifetimeSecs either side of the reader's clock; lapsed ones met are
// deleted. True when this device is alone; when it is not, its claim is
// deleted again.
boost::asio::awaitable<Result<bool>> claim_alone(const Vault& vault, const std::string& prefix, const std::string& mine,
                                                 std::int64_t stamp);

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
