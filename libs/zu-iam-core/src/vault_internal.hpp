#pragma once
// Pieces the vault's operations share: reading members, checking signed
// records against their writers, this device's own record and its master,
// proofs of membership, and listing a whole prefix.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zu_iam_core/secrets.hpp"
#include "zu_json/json.hpp"

namespace zu_iam_core::secrets::detail {

using zu_json::Value;
using zu_secrets::SecretBytes;

// A claim on an enrolment token is kept at "enrol.<token id>.claim.<claimer>".
inline constexpr std::string_view kClaimInfix = ".claim.";

using secrets::claim_alone;

// Where a device claims the re-key it runs: "rekey.claim.<device id>".
inline constexpr std::string_view kRekeyClaims = "rekey.claim.";

// Whether another device's claim on re-keying is live.
boost::asio::awaitable<Result<bool>> rekey_running(const Vault& vault);

// The member when it is a text.
std::optional<std::string> text_member(const Value& record, std::string_view name);

// A JSON record read from a member: the reader's message as the cause.
template <class T>
Result<T> read_member(const Value& member, std::string_view context) {
  auto read = zu_json::from_value<T>(member);
  if (!read) return zu::unexpected(zu::Error(read.error().to_string()).context(std::string(context)));
  return std::move(*read);
}

Value optional_text(const std::optional<std::string>& text);

// A writer's ECDSA key, as far as the vault can vouch for it, and whether
// every record it signs must be in the complete form.
struct WriterKey {
  zu_secrets::Jwk ecdsa_pub;
  bool complete_only = true;
};

// Writers' keys already checked in one call, by device id: a listing reads
// each writer's device record once, however many records it signed.
using KnownWriters = std::map<std::string, WriterKey, std::less<>>;

// The ECDSA key of the device `id` from its device record. With `master`,
// a device other than this one counts only when its record proves it held
// that master (or a link of its chain was made under it). `unread`, when
// given, is set when the store failed to return a device record: the key
// was then neither found nor refused.
boost::asio::awaitable<Result<WriterKey>> writer_key(const Vault& vault, std::string id, const SecretBytes* master,
                                                     bool* unread = nullptr);

// Checks a signed record stored under `key` against its writer's key, taken
// from `known` when given and already there (and kept there once checked);
// `master` and `unread` as for writer_key.
boost::asio::awaitable<Result<void>> check_record(const Vault& vault, const std::string& key, const Value& record,
                                                  const SecretBytes* master, KnownWriters* known,
                                                  bool* unread = nullptr);

// A secret record, checked: signed by its writer and naming the key's secret.
boost::asio::awaitable<Result<void>> check_secret_record(const Vault& vault, std::string_view name,
                                                         const Value& record, const SecretBytes* master,
                                                         KnownWriters* known = nullptr, bool* unread = nullptr);

// Whether `value`, opened from the record's "sealed" under `master`, is the
// value the record was written with. A partial-form signature leaves
// "sealed" out, and nothing else ties a sealed value to its record: its
// signed "fp" (keyed under the master, or the older unkeyed form) must
// name the value. A complete-form signature covers "sealed" itself.
Result<void> check_opened_value(std::string_view name, const Value& record, zu::ByteView master, zu::ByteView value);

// This device's master, from its own record (passed in, as read), checked
// as secrets.hpp says; `prior` is the master the chain's last link came
// from, when the record has one (a re-key in progress needs it).
struct OwnMaster {
  SecretBytes master;
  std::string id;
  std::optional<SecretBytes> prior;
};
boost::asio::awaitable<Result<OwnMaster>> accept_own_record(const Vault& vault, const Value& record);

// Whether `own`, this device's master from its own record (as read), is the
// one the vault uses: the one `meta` names (none to check against when
// "meta" is absent or names none), or one a re-key from it is moving the
// vault to. A record holding another master (left by a creation cut short
// before "meta" while another device made the vault, say) is refused: no
// other device could open what this device sealed under it.
boost::asio::awaitable<Result<void>> check_vault_master(const Vault& vault, const std::optional<Value>& meta,
                                                        const Value& record, const OwnMaster& own);

// This device's master read again within an operation whose unwrap_master
// checked it against "meta": one that a re-key moved it to since then
// follows from that one by the chain accept_own_record checks.
boost::asio::awaitable<Result<SecretBytes>> unwrap_master_again(const Vault& vault);

// "memberProof" for a device record's public members under `master`.
Result<std::string> member_proof(zu::ByteView master, const Value& record);
// Whether the record's "memberProof" holds under `master`.
bool proves_membership(zu::ByteView master, const Value& record);
// Whether a link of the record's re-key chain was made under `master`.
bool links_from(zu::ByteView master, const Value& record);

// One link of a re-key chain: `from` wrapped to the device's ECDH key, the
// id of the next master, and the MAC that ties them under `from`.
Result<Value> rekey_link(zu::ByteView from, const zu_secrets::Jwk& ecdh_pub, std::string_view device_id,
                         std::string_view next_id);

// A device record wrapping `master` to the recipient, written by this
// device: members as secrets.hpp lists them, signed. `extra` members
// (rekeyChain, revoking) are added before signing.
Result<Value> device_record(const Vault& vault, zu::ByteView master, const Value& recipient, std::string label,
                            std::string device_id, Value extra = Value::object());

// Remembers `id` as this device's master in the namespace, when it is not
// already the one remembered.
Result<void> remember_master(const Vault& vault, const std::string& id);

// "meta" as this device writes it.
Value meta_record(const Vault& vault, std::string created_at, std::string master_id);

// A secret record of `summary` and the sealed value, written by this device,
// not yet signed.
Value secret_record(const Vault& vault, const SecretSummary& summary, Value sealed);

// Another device (not `target`) whose own record says its re-key is not
// done: that device and the device it revokes. `master` is this device's;
// only a device that master reached counts.
boost::asio::awaitable<Result<std::optional<std::pair<std::string, std::string>>>> unfinished_rekey(
    const Vault& vault, const std::string& target, const SecretBytes& master);
// "device {id} has not finished the re-key that revokes {id}; run the
// revoke again on that device first"
std::string unfinished_rekey_text(const std::pair<std::string, std::string>& unfinished);

// Every entry under `prefix`, also past the host's 1,000: what a listing
// that the host cut did not reach is listed again by each possible next
// byte, at most `max_lists` listings in all. Keys outside the prefix that a
// host returns are dropped.
boost::asio::awaitable<Result<Entries>> list_all(const Vault& vault, std::string prefix, std::size_t max_lists = 4096);

}  // namespace zu_iam_core::secrets::detail
