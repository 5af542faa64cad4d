// Which records the vault trusts: writers' keys from their device records,
// this device's own record and the master in it, proofs of membership and
// the links of a re-key chain.

#include <algorithm>

#include "vault_internal.hpp"
#include "zu/domain_tags.hpp"
#include "zu_secrets/auth.hpp"
#include "zu_secrets/crypto.hpp"
#include "zu_secrets/records.hpp"

namespace zu_iam_core::secrets {
namespace detail {
namespace {

namespace records = zu_secrets::records;

zu::Unexpected<zu::Error> refused(const std::string& key, std::string why) {
  return zu::unexpected(zu::Error(std::move(why)).context("check " + key));
}

// What `device_id` gives: the first 8 bytes of a digest, in lower-case hex.
bool device_id_form(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The key of the device `id` from its record; `depth` 1 when that record is
// the writer of another device's record, which must then be its own.
boost::asio::awaitable<Result<WriterKey>> writer_key_at(const Vault& vault, std::string id, const SecretBytes* master,
                                                        int depth, bool* unread) {
  if (id == vault.device.id) co_return WriterKey{vault.device.ecdsa_pub, true};
  const std::string key = device_record_key(id);
  // Not looked up: no device has such an id, and a host refuses some such
  // keys outright, which would read as a store that cannot be reached.
  if (!device_id_form(id)) co_return refused(key, "the record's writer " + id + " is not an enrolled device");
  auto record = co_await vault.kv->get(key);
  if (!record) {
    if (unread != nullptr) *unread = true;
    co_return zu::unexpected(std::move(record).error());
  }
  if (!*record) co_return refused(key, "the record's writer " + id + " is not an enrolled device");
  const Value& device = **record;
  if (text_member(device, "id") != id) co_return refused(key, "the device record names another device than " + id);
  const Value* ecdh_member = device.find("ecdhPub");
  const Value* ecdsa_member = device.find("ecdsaPub");
  if (ecdh_member == nullptr || ecdsa_member == nullptr) co_return refused(key, "the device record has no public keys");
  auto ecdh_pub = read_member<zu_secrets::Jwk>(*ecdh_member, "parse ecdhPub");
  if (!ecdh_pub) co_return zu::unexpected(std::move(ecdh_pub).error().context("check " + key));
  auto ecdsa_pub = read_member<zu_secrets::Jwk>(*ecdsa_member, "parse ecdsaPub");
  if (!ecdsa_pub) co_return zu::unexpected(std::move(ecdsa_pub).error().context("check " + key));
  // The id is a digest of the two keys: whoever wrote the record, it can
  // only carry this device's own keys.
  if (zu_secrets::device::device_id(*ecdh_pub, *ecdsa_pub) != id) {
    co_return refused(key, "the device record's public keys do not give the device id " + id);
  }
  // Anyone who can write the store can write a record of keys of its own,
  // signed by itself; only a holder of the master can make it prove so.
  if (master != nullptr && !proves_membership(*master, device) && !links_from(*master, device)) {
    co_return refused(key, "the device record of " + id + " does not prove it held the vault's master");
  }
  const auto writer = text_member(device, "writer");
  if (!writer) co_return refused(key, "the device record names no writer");
  if (*writer == id) {
    // A device that signs its own record in the complete form signs
    // everything so; older records of other writers may be partial.
    auto form = records::check_signed_record(*ecdsa_pub, device);
    if (!form) co_return zu::unexpected(std::move(form).error().context("check " + key));
    co_return WriterKey{std::move(*ecdsa_pub), *form == records::SignedForm::complete};
  }
  // Written by a device that re-keyed the vault: that device's own record
  // must be its own.
  if (depth > 0) {
    co_return refused(key, "the device record of " + id + " is not its own (written by " + *writer + ")");
  }
  auto rekeyer = co_await writer_key_at(vault, *writer, nullptr, depth + 1, unread);
  if (!rekeyer) co_return zu::unexpected(std::move(rekeyer).error().context("check " + key));
  auto form = records::check_signed_record(rekeyer->ecdsa_pub, device);
  if (!form) co_return zu::unexpected(std::move(form).error().context("check " + key));
  if (*form != records::SignedForm::complete) {
    co_return refused(key, "a device record written by another device must be in the complete form");
  }
  co_return WriterKey{std::move(*ecdsa_pub), true};
}

// A link of a re-key chain, opened: the previous master and the id of the
// next one, the MAC checked under that previous master.
struct OpenedLink {
  SecretBytes master;
  std::string id;
  std::string next;
};

std::string link_text(std::string_view device_id, std::string_view next_id) {
  return std::string(device_id) + "\n" + std::string(next_id);
}

std::optional<OpenedLink> open_link(const Vault& vault, const Value& link) {
  const Value* wrapped = link.find("master");
  const auto next = text_member(link, "next");
  const auto mac = text_member(link, "mac");
  if (wrapped == nullptr || !next || !mac) return std::nullopt;
  auto blob = zu_json::from_value<zu_secrets::WrapBlob>(*wrapped);
  if (!blob) return std::nullopt;
  auto master = zu_secrets::crypto::unwrap_master(vault.device.ecdh_priv, *blob);
  if (!master) return std::nullopt;
  auto id = zu_secrets::crypto::master_id(*master);
  auto key = zu_secrets::crypto::master_subkey(*master, zu::tags::kVaultRekeyKey);
  if (!id || !key) return std::nullopt;
  if (!zu_secrets::auth::verify_mac(*key, zu::as_bytes(link_text(vault.device.id, *next)), *mac)) return std::nullopt;
  return OpenedLink{std::move(*master), std::move(*id), *next};
}

// The chain's links from the one whose master is `from` onwards, when each
// names the next and the last names `to`; the master of the last link.
std::optional<SecretBytes> follow_chain(const Vault& vault, const Value& record, const std::string& from,
                                        const std::string& to) {
  const Value* chain = record.find("rekeyChain");
  if (chain == nullptr || chain->if_array() == nullptr) return std::nullopt;
  std::optional<std::string> expected;  // once the start is found
  std::optional<SecretBytes> last;
  // Only the newest links count (a re-key writes no more), so a planted
  // chain of any length costs at most that many unwraps.
  const auto& links = *chain->if_array();
  const std::size_t first = links.size() > kMaxRekeyLinks ? links.size() - kMaxRekeyLinks : 0;
  for (std::size_t i = first; i < links.size(); ++i) {
    const Value& link = links[i];
    auto opened = open_link(vault, link);
    if (!expected) {
      if (!opened || opened->id != from) continue;  // links before the start do not matter
    } else if (!opened || opened->id != *expected) {
      return std::nullopt;
    }
    expected = opened->next;
    last = std::move(opened->master);
  }
  if (!expected || *expected != to) return std::nullopt;
  return last;
}

// The master of the chain's last link, when that link leads to `to`.
std::optional<SecretBytes> last_link_to(const Vault& vault, const Value& record, const std::string& to) {
  const Value* chain = record.find("rekeyChain");
  if (chain == nullptr || chain->if_array() == nullptr || chain->if_array()->empty()) return std::nullopt;
  auto opened = open_link(vault, chain->if_array()->back());
  if (!opened || opened->next != to) return std::nullopt;
  return std::move(opened->master);
}

// The text a member proof is a MAC of: the record's public members.
Result<std::string> member_text(const Value& record) {
  Value bound = Value::object();
  for (const char* name : {"ecdhPub", "ecdsaPub", "id"}) {
    const Value* member = record.find(name);
    if (member == nullptr) return zu::unexpected(zu::Error(std::string("device record has no ") + name));
    bound[name] = *member;
  }
  return zu_json::to_compact(bound);
}

}  // namespace

std::optional<std::string> text_member(const Value& record, std::string_view name) {
  const Value* member = record.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->if_string();
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

boost::asio::awaitable<Result<WriterKey>> writer_key(const Vault& vault, std::string id, const SecretBytes* master,
                                                     bool* unread) {
  co_return co_await writer_key_at(vault, std::move(id), master, 0, unread);
}

boost::asio::awaitable<Result<void>> check_record(const Vault& vault, const std::string& key, const Value& record,
                                                  const SecretBytes* master, KnownWriters* known, bool* unread) {
  const auto writer = text_member(record, "writer");
  if (!writer) co_return refused(key, "the record names no writer");
  const WriterKey* signer = nullptr;
  std::optional<WriterKey> fetched;  // when nothing is kept
  if (known != nullptr) {
    if (auto it = known->find(*writer); it != known->end()) signer = &it->second;
  }
  if (signer == nullptr) {
    auto read = co_await writer_key(vault, *writer, master, unread);
    if (!read) co_return zu::unexpected(std::move(read).error().context("check " + key));
    signer = known != nullptr ? &known->emplace(*writer, std::move(*read)).first->second
                              : &fetched.emplace(std::move(*read));
  }
  auto form = records::check_signed_record(signer->ecdsa_pub, record);
  if (!form) co_return zu::unexpected(std::move(form).error().context("check " + key));
  if (*form == records::SignedForm::partial && signer->complete_only) {
    co_return refused(key, "the record is signed in the partial form, which its writer " + *writer +
                               " no longer writes (the record was replaced)");
  }
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> check_secret_record(const Vault& vault, std::string_view name,
                                                         const Value& record, const SecretBytes* master,
                                                         KnownWriters* known, bool* unread) {
  const std::string key = secret_record_key(name);
  if (text_member(record, "name") != std::string(name)) co_return refused(key, "the record names another secret");
  co_return co_await check_record(vault, key, record, master, known, unread);
}

Result<void> check_opened_value(std::string_view name, const Value& record, zu::ByteView master, zu::ByteView value) {
  if (record.find(records::kSigVersionMember) != nullptr) return {};
  const auto fp = text_member(record, "fp");
  auto keyed = zu_secrets::crypto::keyed_fingerprint(master, value);
  if (!keyed) return zu::unexpected(std::move(keyed).error());
  if (fp && (*fp == *keyed || *fp == zu_secrets::crypto::fingerprint(value))) return {};
  return refused(secret_record_key(name), "the sealed value is not the one the record's fingerprint names");
}

boost::asio::awaitable<Result<OwnMaster>> accept_own_record(const Vault& vault, const Value& record) {
  const std::string& self = vault.device.id;
  const std::string key = device_record_key(self);
  if (text_member(record, "id") != self) co_return refused(key, "the record names another device");
  const auto writer = text_member(record, "writer");
  if (!writer) co_return refused(key, "the record names no writer");
  // Only a complete signature covers the wrapped master: anyone who can
  // write the store could swap it otherwise.
  zu_secrets::Jwk signer = vault.device.ecdsa_pub;
  if (*writer != self) {
    // Which master counts is the pin's and the chain's to decide, below.
    auto rekeyer = co_await writer_key(vault, *writer, nullptr);
    if (!rekeyer) co_return zu::unexpected(std::move(rekeyer).error().context("check " + key));
    signer = std::move(rekeyer->ecdsa_pub);
  }
  auto form = records::check_signed_record(signer, record);
  if (!form) co_return zu::unexpected(std::move(form).error().context("check " + key));
  if (*form != records::SignedForm::complete) {
    co_return refused(key, "the record is signed in the partial form, which leaves the wrapped master unsigned; "
                           "enrol this device again");
  }
  const Value* wrapped = record.find("wrappedMaster");
  if (wrapped == nullptr) co_return zu::unexpected(zu::Error("device record has no wrappedMaster"));
  auto blob = read_member<zu_secrets::WrapBlob>(*wrapped, "parse wrappedMaster");
  if (!blob) co_return zu::unexpected(std::move(blob).error());
  auto master = zu_secrets::crypto::unwrap_master(vault.device.ecdh_priv, *blob);
  if (!master) co_return zu::unexpected(std::move(master).error().context("unwrap master"));
  auto id = zu_secrets::crypto::master_id(*master);
  if (!id) co_return zu::unexpected(std::move(id).error());

  std::optional<std::string> pinned;
  if (vault.pin) {
    auto held = vault.pin->get();
    if (!held) co_return zu::unexpected(std::move(held).error());
    pinned = std::move(*held);
  }
  OwnMaster out{std::move(*master), *id, std::nullopt};
  if (!pinned) {
    // Nothing to check a master from another device against: only this
    // device's own word counts, and from then on it is remembered.
    if (*writer != self) {
      co_return refused(key, "the record was written by device " + *writer +
                                 ", and this device remembers no earlier master of this vault to check it against; "
                                 "enrol it again with a token from an enrolled device");
    }
  } else if (*pinned != *id) {
    // A new master counts only when the chain leads to it from the one this
    // device last used.
    out.prior = follow_chain(vault, record, *pinned, *id);
    if (!out.prior) {
      co_return refused(key, "the record holds master " + *id + ", which does not follow from master " + *pinned +
                                 " that this device last used here; enrol it again with a token from an enrolled "
                                 "device");
    }
  }
  // A re-key in progress needs the master it started from.
  if (!out.prior && record.find("revoking") != nullptr) out.prior = last_link_to(vault, record, *id);
  if (vault.pin && pinned != *id) {
    if (auto kept = vault.pin->set(*id); !kept) co_return zu::unexpected(std::move(kept).error());
  }
  co_return out;
}

boost::asio::awaitable<Result<void>> check_vault_master(const Vault& vault, const std::optional<Value>& meta,
                                                        const Value& record, const OwnMaster& own) {
  const auto named = meta ? text_member(*meta, "masterId") : std::nullopt;
  if (!named || *named == own.id) co_return Result<void>();
  // A re-key from the vault's master gave this device the next one, with a
  // chain from it.
  if (follow_chain(vault, record, *named, own.id)) co_return Result<void>();
  // A token of a device that a re-key, cut short, had already reached gave
  // it the next one: the re-keying device's own record, still "revoking",
  // proves it holds that master too.
  auto devices = co_await list_all(vault, "d.");
  if (!devices) co_return zu::unexpected(std::move(devices).error());
  for (const auto& [key, other] : *devices) {
    const std::string id = key.substr(2);
    if (id != vault.device.id && other.find("revoking") != nullptr && text_member(other, "writer") == id &&
        proves_membership(own.master, other)) {
      co_return Result<void>();
    }
  }
  co_return refused(device_record_key(vault.device.id),
                    "this device's record holds master " + own.id + ", not master " + *named +
                        " that the vault uses, so no other device could open what it seals; enrol this device with "
                        "`secret enrol-issue --ns " + vault.ns + "` on an enrolled device and `secret enrol-redeem "
                        "<token> --ns " + vault.ns + "` here");
}

Result<std::string> member_proof(zu::ByteView master, const Value& record) {
  auto text = member_text(record);
  if (!text) return zu::unexpected(std::move(text).error());
  auto key = zu_secrets::crypto::master_subkey(master, zu::tags::kVaultMemberKey);
  if (!key) return zu::unexpected(std::move(key).error());
  return zu_secrets::auth::hmac_hex(*key, zu::as_bytes(*text));
}

bool proves_membership(zu::ByteView master, const Value& record) {
  const auto proof = text_member(record, "memberProof");
  auto text = member_text(record);
  auto key = zu_secrets::crypto::master_subkey(master, zu::tags::kVaultMemberKey);
  return proof && text && key && zu_secrets::auth::verify_mac(*key, zu::as_bytes(*text), *proof);
}

bool links_from(zu::ByteView master, const Value& record) {
  const Value* chain = record.find("rekeyChain");
  const auto id = text_member(record, "id");
  auto key = zu_secrets::crypto::master_subkey(master, zu::tags::kVaultRekeyKey);
  if (chain == nullptr || chain->if_array() == nullptr || !id || !key) return false;
  // Only the newest links count, as when a chain is followed.
  const auto& links = *chain->if_array();
  const std::size_t first = links.size() > kMaxRekeyLinks ? links.size() - kMaxRekeyLinks : 0;
  for (std::size_t i = first; i < links.size(); ++i) {
    const auto next = text_member(links[i], "next");
    const auto mac = text_member(links[i], "mac");
    if (next && mac && zu_secrets::auth::verify_mac(*key, zu::as_bytes(link_text(*id, *next)), *mac)) return true;
  }
  return false;
}

Result<Value> rekey_link(zu::ByteView from, const zu_secrets::Jwk& ecdh_pub, std::string_view device_id,
                         std::string_view next_id) {
  auto blob = zu_secrets::crypto::wrap_master(from, ecdh_pub);
  if (!blob) return zu::unexpected(std::move(blob).error().context("wrap master to device"));
  auto key = zu_secrets::crypto::master_subkey(from, zu::tags::kVaultRekeyKey);
  if (!key) return zu::unexpected(std::move(key).error());
  Value link = Value::object();
  link["master"] = blob->to_value();
  link["next"] = std::string(next_id);
  link["mac"] = zu_secrets::auth::hmac_hex(*key, zu::as_bytes(link_text(device_id, next_id)));
  return link;
}

Result<Value> device_record(const Vault& vault, zu::ByteView master, const Value& recipient, std::string label,
                            std::string device_id, Value extra) {
  const Value* ecdh_pub = recipient.find("ecdhPub");
  if (ecdh_pub == nullptr) return zu::unexpected(zu::Error("device public has no ecdhPub"));
  const Value* ecdsa_pub = recipient.find("ecdsaPub");
  if (ecdsa_pub == nullptr) return zu::unexpected(zu::Error("device public has no ecdsaPub"));
  auto jwk = read_member<zu_secrets::Jwk>(*ecdh_pub, "parse recipient ecdhPub");
  if (!jwk) return zu::unexpected(std::move(jwk).error());
  auto blob = zu_secrets::crypto::wrap_master(master, *jwk);
  if (!blob) return zu::unexpected(std::move(blob).error().context("wrap master to device"));

  Value record = Value::object();
  record["id"] = std::move(device_id);
  record["label"] = std::move(label);
  record["ecdhPub"] = *ecdh_pub;
  record["ecdsaPub"] = *ecdsa_pub;
  record["wrappedMaster"] = blob->to_value();
  record["addedAt"] = vault.clock_rfc3339();
  record["writer"] = vault.device.id;
  auto proof = member_proof(master, record);
  if (!proof) return zu::unexpected(std::move(proof).error());
  record["memberProof"] = std::move(*proof);
  if (auto* members = extra.if_object()) {
    for (auto& [name, value] : *members) record[name] = std::move(value);
  }
  if (auto signed_record = records::sign_complete(vault.device, record); !signed_record) {
    return zu::unexpected(std::move(signed_record).error());
  }
  return record;
}

Result<void> remember_master(const Vault& vault, const std::string& id) {
  if (!vault.pin) return {};
  auto held = vault.pin->get();
  if (!held) return zu::unexpected(std::move(held).error());
  if (*held == id) return {};
  return vault.pin->set(id);
}

}  // namespace detail

namespace {

using zu_json::Value;
using zu_secrets::SecretBytes;

zu::Error not_enrolled() {
  return zu::Error(
      "this device is not enrolled in the vault \xE2\x80\x94 run pairing and approve it from a trusted device");
}

boost::asio::awaitable<void> add_member_proof(const Vault& vault, const Value& record, zu::ByteView master) {
  // A record this device wrote before records carried a membership proof:
  // a re-key would leave the device out, so it proves now that it holds the
  // master. Best effort: a device that may only read keeps its record.
  if (record.find("memberProof") != nullptr || record.find("rekeyChain") != nullptr ||
      record.find("revoking") != nullptr || detail::text_member(record, "writer") != vault.device.id) {
    co_return;
  }
  Value extra = Value::object();
  if (const Value* added = record.find("addedAt")) extra["addedAt"] = *added;
  auto upgraded = detail::device_record(vault, master, record, detail::text_member(record, "label").value_or(""),
                                        vault.device.id, std::move(extra));
  if (upgraded) (void)co_await vault.kv->put(device_record_key(vault.device.id), std::move(*upgraded));
}

// This device's master from its own record; checked against "meta" as well
// when `against_meta`.
boost::asio::awaitable<Result<SecretBytes>> own_master(const Vault& vault, bool against_meta) {
  // "meta" first: a re-key finishing between the two reads then leaves the
  // record a chain from the master "meta" named, where the other order
  // would pair a record from before it with a "meta" from after.
  std::optional<Value> meta;
  if (against_meta) {
    auto read = co_await vault.kv->get("meta");
    if (!read) co_return zu::unexpected(std::move(read).error());
    meta = std::move(*read);
  }
  auto record = co_await vault.kv->get(device_record_key(vault.device.id));
  if (!record) co_return zu::unexpected(std::move(record).error());
  if (!*record) co_return zu::unexpected(not_enrolled());
  auto own = co_await detail::accept_own_record(vault, **record);
  if (!own) co_return zu::unexpected(std::move(own).error());
  if (against_meta) {
    if (auto in_vault = co_await detail::check_vault_master(vault, meta, **record, *own); !in_vault) {
      co_return zu::unexpected(std::move(in_vault).error());
    }
  }
  co_await add_member_proof(vault, **record, own->master);
  co_return std::move(own->master);
}

}  // namespace

boost::asio::awaitable<Result<SecretBytes>> Vault::unwrap_master() const { co_return co_await own_master(*this, true); }

boost::asio::awaitable<Result<SecretBytes>> detail::unwrap_master_again(const Vault& vault) {
  co_return co_await own_master(vault, false);
}

boost::asio::awaitable<Result<void>> Vault::wrap_master_to_device(SecretBytes master, zu_json::Value recipient,
                                                                  std::string label, std::string device_id) const {
  const bool own = device_id == device.id;
  auto record = detail::device_record(*this, master, recipient, std::move(label), device_id);
  if (!record) co_return zu::unexpected(std::move(record).error());
  if (auto stored = co_await kv->put(device_record_key(device_id), std::move(*record)); !stored) {
    co_return zu::unexpected(std::move(stored).error());
  }
  if (!own) co_return Result<void>();
  auto id = zu_secrets::crypto::master_id(master);
  if (!id) co_return zu::unexpected(std::move(id).error());
  co_return detail::remember_master(*this, *id);
}

}  // namespace zu_iam_core::secrets
