// Revoking a device: the vault moves to a new master that the revoked
// device never held. The steps, each safe to repeat:
//   0. every secret record the device wrote is taken over: sealed again
//      under the old master and signed by this device (nothing says yet that
//      a revoke began: a re-run starts over, and takes over what is left);
//   1. this device's own record: the new master, a chain link back to the
//      old one, and "revoking" (the revoked device, its signing key, and
//      that its records were taken over; a re-run finds both masters and
//      that key there);
//   2. the revoked device's record deleted (unless it proves the new master:
//      an enrolment since): from here on it can neither read nor write, and
//      its records are checked against the key kept in 1;
//   3. every other device whose record proves it held the old master gets
//      the new one (and a chain link, so it can tell the new master came
//      from a holder of the old);
//   4. every secret opened under the old master, sealed under the new one,
//      its fingerprint keyed anew, signed by this device; then the records
//      of devices without that proof are deleted;
//   5. every enrolment token deleted (each carries the old master), "meta"
//      rewritten, and this device's own record written without "revoking".
// Only one re-key runs at a time: each first claims it
// ("rekey.claim.<device id>") and keeps its claim live while it runs.
// The devices go before the secrets so that a device writing meanwhile
// already seals under the new master; until step 4 is done a remaining
// device may fail to open a secret not yet sealed under it, and a re-key cut
// short leaves that so until the revoke is run again.

#include <algorithm>
#include <iterator>

#include "vault_internal.hpp"
#include "zu_secrets/crypto.hpp"
#include "zu_secrets/records.hpp"

namespace zu_iam_core::secrets {
namespace {

using detail::Value;
using zu_secrets::SecretBytes;

constexpr std::string_view kRerun = "re-keying the vault (run the revoke again to finish it)";
// A device record as devices write it is a few kilobytes (its keys, label
// and at most kMaxRekeyLinks chain links). A re-key writes back most of it
// and adds to it, so a record that any writer of the namespace grew near
// what one put carries would stop every re-key at its write.
constexpr std::size_t kMaxCarriedRecordBytes = 256 * 1024;

template <class T>
zu::Unexpected<zu::Error> rerun(zu::Expected<T, zu::Error>&& failed) {
  return zu::unexpected(std::move(failed).error().context(std::string(kRerun)));
}

// The chain a device's next record carries: its current links and one more,
// the oldest dropped past kMaxRekeyLinks.
Result<Value> longer_chain(const Value& record, zu::ByteView from, const zu_secrets::Jwk& ecdh_pub,
                           const std::string& device_id, const std::string& next_id) {
  Value chain = Value::array();
  if (const Value* held = record.find("rekeyChain"); held != nullptr && held->if_array() != nullptr) chain = *held;
  auto link = detail::rekey_link(from, ecdh_pub, device_id, next_id);
  if (!link) return zu::unexpected(std::move(link).error());
  chain.push_back(std::move(*link));
  auto& links = *chain.if_array();
  if (links.size() > kMaxRekeyLinks) links.erase(links.begin(), links.end() - kMaxRekeyLinks);
  return chain;
}

// The revoked device as step 1 records it.
struct Revoking {
  std::string device;
  std::optional<detail::WriterKey> key;  // none when its record did not check
  // Whether step 0 took over what it had written; not in a record that a
  // program from before step 0 wrote.
  bool taken_over = false;
};

bool written_by(const Value& record, const std::string& device) {
  return detail::text_member(record, "writer") == device;
}

// Why a secret record the revoked device signed is not taken, or none when
// it may be. It keeps its key and the old master until the re-key is done,
// so it can still write one; once step 0 took over what it had written,
// any record still its own came after.
std::optional<zu::Error> written_since(const Revoking& target, const Value& record) {
  if (!target.taken_over || !written_by(record, target.device)) return std::nullopt;
  return zu::Error("it was written by the revoked device " + target.device + " after its revoke began");
}

// Every secret record that opens under `from` sealed again under `to` and
// signed by this device. With `only_target`, only the records the revoked
// device wrote: step 0, where `from` and `to` are both the old master.
boost::asio::awaitable<Result<void>> reseal_secrets(const Vault& vault, const SecretBytes& from,
                                                    const SecretBytes& to, const Revoking& target, bool only_target,
                                                    detail::KnownWriters& writers, RevokeReport& report) {
  auto entries = co_await detail::list_all(vault, "s.");
  if (!entries) co_return zu::unexpected(std::move(entries).error());
  for (const auto& [key, listed] : *entries) {
    if (only_target && !written_by(listed, target.device)) continue;
    const std::string name = key.substr(2);
    // A device that wrote or deleted the secret since it was listed did so
    // under the new master: the listed record, written back, would undo it.
    auto fresh = co_await vault.kv->get(key);
    if (!fresh) co_return zu::unexpected(std::move(fresh).error());
    if (!*fresh) continue;
    Value& record = **fresh;
    // Step 0 takes the record as it is now, while it is still the revoked
    // device's own.
    if (only_target && !written_by(record, target.device)) continue;
    const Value* sealed_member = record.find("sealed");
    auto sealed = sealed_member != nullptr
                      ? detail::read_member<zu_secrets::SealedSecret>(*sealed_member, "parse sealed secret")
                      : Result<zu_secrets::SealedSecret>(zu::unexpected(zu::Error("secret record has no sealed body")));
    // Sealed under the new master already (an earlier run got this far, or
    // a device given it wrote it, one enrolled from it too): nothing to
    // move, and its writer need not prove the old master.
    if (!only_target && sealed && zu_secrets::crypto::open_secret(to, *sealed)) continue;
    bool unread = false;
    if (auto checked = co_await detail::check_secret_record(vault, name, record, &from, &writers, &unread); !checked) {
      // Undecided, not refused: left out now, the secret would stay sealed
      // under a master nobody is given any more.
      if (unread) co_return zu::unexpected(std::move(checked).error());
      report.not_resealed.emplace_back(name, std::move(checked).error());
      continue;
    }
    if (!sealed) {
      report.not_resealed.emplace_back(name, std::move(sealed).error());
      continue;
    }
    auto value = zu_secrets::crypto::open_secret(from, *sealed);
    if (!value) {
      report.not_resealed.emplace_back(name, zu::Error("it does not open under the vault's master"));
      continue;
    }
    if (auto named = detail::check_opened_value(name, record, from, *value); !named) {
      report.not_resealed.emplace_back(name, std::move(named).error());
      continue;
    }
    // Asked once it opens: a record that does not is named for that.
    if (auto why = written_since(target, record)) {
      report.not_resealed.emplace_back(name, std::move(*why));
      continue;
    }
    auto resealed = zu_secrets::crypto::seal_secret(to, *value);
    if (!resealed) co_return zu::unexpected(std::move(resealed).error().context("seal secret"));
    auto fp = zu_secrets::crypto::keyed_fingerprint(to, *value);
    if (!fp) co_return zu::unexpected(std::move(fp).error());
    // Every other member stays as it was: the value did not change.
    record["sealed"] = resealed->to_value();
    record["fp"] = std::move(*fp);
    record["writer"] = vault.device.id;
    if (auto signed_record = zu_secrets::records::sign_complete(vault.device, record); !signed_record) {
      co_return zu::unexpected(std::move(signed_record).error());
    }
    if (auto stored = co_await vault.kv->put(key, std::move(record)); !stored) {
      co_return zu::unexpected(std::move(stored).error());
    }
    ++report.resealed;
  }
  co_return Result<void>();
}

// Why a device record cannot take the new master, or none when it can.
std::optional<std::string> unfit_device(const std::string& id, const Value& record, zu::ByteView from) {
  if (detail::text_member(record, "id") != id) return "its record names another device";
  if (const std::size_t size = zu_json::to_compact(record).size(); size > kMaxCarriedRecordBytes) {
    return "its record takes " + std::to_string(size) + " bytes, more than a device writes (" +
           std::to_string(kMaxCarriedRecordBytes) + "); enrol it again with a token";
  }
  auto ecdh_pub = zu_json::from_value<zu_secrets::Jwk>(record.member("ecdhPub"));
  auto ecdsa_pub = zu_json::from_value<zu_secrets::Jwk>(record.member("ecdsaPub"));
  if (!ecdh_pub || !ecdsa_pub || zu_secrets::device::device_id(*ecdh_pub, *ecdsa_pub) != id) {
    return "its record's public keys do not give its id";
  }
  if (!detail::proves_membership(from, record)) {
    return "its record does not prove it held the vault's master (records written by other programs do not); "
           "enrol it again with a token";
  }
  return std::nullopt;
}

// Marks a device record this re-key wrote anew over one the device had
// signed itself in the partial form: a re-run finds it already rewritten.
constexpr std::string_view kPartialForm = "partialForm";

// The key of an older device whose record an earlier run of this re-key
// wrote anew (marked so, and signed by this device), for its partial-form
// records; none otherwise.
std::optional<detail::WriterKey> rewritten_partial_writer(const Vault& vault, const Value& record) {
  const Value* marked = record.find(kPartialForm);
  if (marked == nullptr || marked->if_bool() == nullptr || !*marked->if_bool() ||
      !written_by(record, vault.device.id)) {
    return std::nullopt;
  }
  auto form = zu_secrets::records::check_signed_record(vault.device.ecdsa_pub, record);
  auto ecdsa_pub = zu_json::from_value<zu_secrets::Jwk>(record.member("ecdsaPub"));
  if (!form || *form != zu_secrets::records::SignedForm::complete || !ecdsa_pub) return std::nullopt;
  return detail::WriterKey{std::move(*ecdsa_pub), false};
}

// `writers` is given the key of each older device whose own record, signed
// in the partial form, is rewritten here (or was, by an earlier run): once
// this device signs the record in the complete form, that writer would read
// as one that no longer writes the partial form, and its secrets would not
// be resealed.
boost::asio::awaitable<Result<void>> rekey_devices(const Vault& vault, const std::string& target,
                                                   const SecretBytes& from, const SecretBytes& to,
                                                   const std::string& to_id, detail::KnownWriters& writers,
                                                   RevokeReport& report) {
  auto entries = co_await detail::list_all(vault, "d.");
  if (!entries) co_return zu::unexpected(std::move(entries).error());
  for (const auto& [key, record] : *entries) {
    const std::string id = key.substr(2);
    if (id == vault.device.id || id == target) continue;
    if (detail::proves_membership(to, record)) {  // an earlier run got this far
      if (auto partial = rewritten_partial_writer(vault, record)) writers.insert_or_assign(id, std::move(*partial));
      report.rekeyed.push_back(id);
      continue;
    }
    if (auto why = unfit_device(id, record, from)) {
      // Deleted once the secrets are resealed: what it wrote is checked
      // against this record.
      report.left_out.emplace_back(id, std::move(*why));
      continue;
    }
    auto ecdh_pub = zu_json::from_value<zu_secrets::Jwk>(record.member("ecdhPub"));
    Value extra = Value::object();
    if (written_by(record, id)) {
      auto ecdsa_pub = zu_json::from_value<zu_secrets::Jwk>(record.member("ecdsaPub"));
      auto form = zu_secrets::records::check_signed_record(*ecdsa_pub, record);
      if (form && *form == zu_secrets::records::SignedForm::partial) {
        writers.insert_or_assign(id, detail::WriterKey{std::move(*ecdsa_pub), false});
        extra[std::string(kPartialForm)] = true;
      }
    }
    auto chain = longer_chain(record, from, *ecdh_pub, id, to_id);
    if (!chain) co_return zu::unexpected(std::move(chain).error());
    extra["rekeyChain"] = std::move(*chain);
    auto next = detail::device_record(vault, to, record, detail::text_member(record, "label").value_or(""), id,
                                      std::move(extra));
    if (!next) co_return zu::unexpected(std::move(next).error());
    if (auto stored = co_await vault.kv->put(key, std::move(*next)); !stored) {
      co_return zu::unexpected(std::move(stored).error());
    }
    report.rekeyed.push_back(id);
  }
  co_return Result<void>();
}

Value revoking_value(const Revoking& revoking) {
  Value out = Value::object();
  out["device"] = revoking.device;
  if (revoking.key) {
    out["ecdsaPub"] = revoking.key->ecdsa_pub.to_value();
    out["completeOnly"] = revoking.key->complete_only;
  }
  if (revoking.taken_over) out["takenOver"] = true;
  return out;
}

std::optional<Revoking> revoking_of(const Value& record) {
  const Value* member = record.find("revoking");
  if (member == nullptr) return std::nullopt;
  auto device = detail::text_member(*member, "device");
  if (!device) return std::nullopt;
  Revoking out{*device, std::nullopt};
  if (auto key = zu_json::from_value<zu_secrets::Jwk>(member->member("ecdsaPub"))) {
    const Value* complete_only = member->find("completeOnly");
    out.key = detail::WriterKey{std::move(*key), complete_only == nullptr || complete_only->if_bool() == nullptr ||
                                                     *complete_only->if_bool()};
  }
  const Value* taken_over = member->find("takenOver");
  out.taken_over = taken_over != nullptr && taken_over->if_bool() != nullptr && *taken_over->if_bool();
  return out;
}

// Steps 2 to 5, with both masters known.
boost::asio::awaitable<Result<RevokeReport>> finish_rekey(const Vault& vault, const Revoking& target,
                                                          const std::string& label, const SecretBytes& from,
                                                          const SecretBytes& to) {
  RevokeReport report;
  report.removed = true;
  auto to_id = zu_secrets::crypto::master_id(to);
  if (!to_id) co_return zu::unexpected(std::move(to_id).error());
  // The revoked device never held the new master through this re-key: a
  // record proving it is an enrolment since, met when a host plays back
  // this device's record from before the re-key was done.
  auto revoked = co_await vault.kv->get(device_record_key(target.device));
  if (!revoked) co_return rerun(std::move(revoked));
  if (*revoked && detail::proves_membership(to, **revoked)) {
    report.removed = false;
  } else if (auto gone = co_await vault.kv->del(device_record_key(target.device)); !gone) {
    co_return rerun(std::move(gone));
  }
  // What the revoked device wrote before is checked against the key it had.
  detail::KnownWriters writers;
  if (target.key) writers.emplace(target.device, *target.key);
  if (auto done = co_await rekey_devices(vault, target.device, from, to, *to_id, writers, report); !done) {
    co_return rerun(std::move(done));
  }
  if (auto done = co_await reseal_secrets(vault, from, to, target, false, writers, report); !done) {
    co_return rerun(std::move(done));
  }
  for (const auto& [id, why] : report.left_out) {
    if (auto gone = co_await vault.kv->del(device_record_key(id)); !gone) co_return rerun(std::move(gone));
  }
  auto tokens = co_await detail::list_all(vault, "enrol.");
  if (!tokens) co_return rerun(std::move(tokens));
  for (const auto& [key, value] : *tokens) {
    if (auto gone = co_await vault.kv->del(key); !gone) co_return rerun(std::move(gone));
    if (key.find(detail::kClaimInfix) == std::string::npos) ++report.withdrawn_tokens;
  }

  auto meta = co_await vault.kv->get("meta");
  if (!meta) co_return rerun(std::move(meta));
  const std::string created_at =
      meta->has_value() ? detail::text_member(**meta, "createdAt").value_or(vault.clock_rfc3339())
                        : vault.clock_rfc3339();
  Value next_meta = detail::meta_record(vault, created_at, *to_id);
  // The creator stays named: recovering tells it from other devices by it.
  if (meta->has_value()) {
    if (auto owner = detail::text_member(**meta, "owner")) next_meta["owner"] = std::move(*owner);
  }
  if (auto put = co_await vault.kv->put("meta", std::move(next_meta)); !put) co_return rerun(std::move(put));
  auto own = detail::device_record(vault, to, device_public_value(vault.device), label, vault.device.id);
  if (!own) co_return rerun(std::move(own));
  if (auto put = co_await vault.kv->put(device_record_key(vault.device.id), std::move(*own)); !put) {
    co_return rerun(std::move(put));
  }
  co_return report;
}

}  // namespace

boost::asio::awaitable<Result<std::optional<std::pair<std::string, std::string>>>> detail::unfinished_rekey(
    const Vault& vault, const std::string& target, const SecretBytes& master) {
  auto entries = co_await detail::list_all(vault, "d.");
  if (!entries) co_return zu::unexpected(std::move(entries).error());
  for (const auto& [key, record] : *entries) {
    const std::string id = key.substr(2);
    if (id == vault.device.id || id == target) continue;
    const auto revoking = revoking_of(record);
    // Only the device's own word counts, and only from a device that this
    // device's master reached (its record proves it holds it, or a link of
    // its chain was made under it): records planted by another writer, or by
    // a stranger to the vault, would block every revoke. The proof is of
    // the id the record names: copies of a member's record under other keys
    // would cost a request each below.
    if (!revoking || detail::text_member(record, "writer") != id || detail::text_member(record, "id") != id) {
      continue;
    }
    if (!detail::proves_membership(master, record) && !detail::links_from(master, record)) continue;
    bool unread = false;
    auto own_key = co_await detail::writer_key(vault, id, nullptr, &unread);
    if (!own_key && unread) co_return zu::unexpected(std::move(own_key).error());
    if (!own_key) continue;
    co_return std::pair{id, revoking->device};
  }
  co_return std::nullopt;
}

std::string detail::unfinished_rekey_text(const std::pair<std::string, std::string>& unfinished) {
  return "device " + unfinished.first + " has not finished the re-key that revokes " + unfinished.second +
         "; run the revoke again on that device first";
}

boost::asio::awaitable<Result<Entries>> detail::list_all(const Vault& vault, std::string prefix,
                                                         std::size_t max_lists) {
  Entries out;
  // A stack, the smallest prefix on top: each entry stands for `base` + each
  // byte from `next` to 255 (`next` -1: `base` itself), so that a listing cut
  // over and over keeps one entry per level, not 256.
  struct Pending {
    std::string base;
    int next;
  };
  std::vector<Pending> todo{{prefix, -1}};
  std::size_t lists = 0;
  while (!todo.empty()) {
    Pending& top = todo.back();
    std::string at = top.base;
    if (top.next >= 0) at += static_cast<char>(top.next);
    if (top.next < 0 || top.next == 255) {
      todo.pop_back();
    } else {
      ++top.next;
    }
    if (++lists > max_lists) {
      co_return zu::unexpected(zu::Error("listing " + prefix + ": the keys need more than " +
                                         std::to_string(max_lists) + " listings to reach them all"));
    }
    auto page = co_await vault.kv->list_page(at);
    if (!page) co_return zu::unexpected(std::move(page).error());
    // A key the host adds outside the prefix is no key of this listing, and
    // its callers cut the prefix off.
    auto& entries = page->entries;
    std::erase_if(entries, [&at](const auto& entry) { return !entry.first.starts_with(at); });
    if (!page->more) {
      for (auto& entry : entries) out.push_back(std::move(entry));
      continue;
    }
    // Cut at the host's limit, in ascending key order: the key equal to the
    // prefix sorts first, and every other key continues it by one more byte.
    // The keys whose next byte is below the last key's are all here; those
    // from that byte on are listed again by their longer prefixes.
    const std::string* last = entries.empty() ? nullptr : &entries.back().first;
    const int from = last != nullptr && last->size() > at.size() ? static_cast<unsigned char>((*last)[at.size()]) : 0;
    for (auto& entry : entries) {
      if (entry.first.size() == at.size() || static_cast<unsigned char>(entry.first[at.size()]) < from) {
        out.push_back(std::move(entry));
      }
    }
    todo.push_back({std::move(at), from});
  }
  co_return out;
}

namespace {

// The namespace as a re-key uses it. A re-key may outlast a claim's
// lifetime, so before each request the claim is stamped anew once half of
// kClaimWorkSecs has passed (or the clock went back); a re-key that went
// kClaimWorkSecs from one request to the next stops, to be run again, rather
// than write under a claim that may have lapsed and let another re-key start
// beside it.
class ClaimedKv : public VaultKv {
 public:
  ClaimedKv(const Vault& vault, std::string claim, std::int64_t stamped)
      : inner_(vault.kv), clock_(vault.clock_secs), device_(vault.device.id), claim_(std::move(claim)),
        stamped_(stamped) {}

  boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
    if (auto kept = co_await keep(); !kept) co_return zu::unexpected(std::move(kept).error());
    co_return co_await inner_->get(std::move(key));
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    if (auto kept = co_await keep(); !kept) co_return zu::unexpected(std::move(kept).error());
    co_return co_await inner_->list(std::move(prefix));
  }
  boost::asio::awaitable<Result<Page>> list_page(std::string prefix) const override {
    if (auto kept = co_await keep(); !kept) co_return zu::unexpected(std::move(kept).error());
    co_return co_await inner_->list_page(std::move(prefix));
  }
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    if (auto kept = co_await keep(); !kept) co_return kept;
    co_return co_await inner_->put(std::move(key), std::move(value));
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    if (auto kept = co_await keep(); !kept) co_return kept;
    co_return co_await inner_->del(std::move(key));
  }

 private:
  boost::asio::awaitable<Result<void>> keep() const {
    const std::int64_t now = clock_();
    if (now - stamped_ > kClaimWorkSecs) {
      co_return zu::unexpected(zu::Error("the re-key went more than " + std::to_string(kClaimWorkSecs) +
                                         "s from one request to the next, and its claim may have lapsed"));
    }
    // A clock set back since the stamp leaves the claim ahead of it, where
    // it lapses as well: stamped anew at once.
    if (now >= stamped_ && now - stamped_ < kClaimWorkSecs / 2) co_return Result<void>();
    Value claim = Value::object();
    claim["device"] = device_;
    claim["ts"] = now;
    if (auto renewed = co_await inner_->put(claim_, std::move(claim)); !renewed) co_return renewed;
    stamped_ = now;
    co_return Result<void>();
  }

  std::shared_ptr<const VaultKv> inner_;
  std::function<std::int64_t()> clock_;
  std::string device_;
  std::string claim_;
  mutable std::int64_t stamped_;
};

// What a finished earlier re-key lost, added to the report of the revoke
// that finished it: the devices it removed, and the secrets it could not
// reseal, for its reason (the later re-key finds them under a master it no
// longer holds, or written by a device it removed). The counts and devices
// given a master are the later re-key's, which moved everything on again.
void with_earlier(RevokeReport& report, RevokeReport earlier) {
  report.left_out.insert(report.left_out.begin(), std::make_move_iterator(earlier.left_out.begin()),
                         std::make_move_iterator(earlier.left_out.end()));
  std::erase_if(report.not_resealed, [&earlier](const auto& later) {
    return std::any_of(earlier.not_resealed.begin(), earlier.not_resealed.end(),
                       [&later](const auto& lost) { return lost.first == later.first; });
  });
  report.not_resealed.insert(report.not_resealed.begin(), std::make_move_iterator(earlier.not_resealed.begin()),
                             std::make_move_iterator(earlier.not_resealed.end()));
  report.withdrawn_tokens += earlier.withdrawn_tokens;
}

// revoke_device, with this device's claim on re-keying taken.
boost::asio::awaitable<Result<RevokeReport>> revoke_claimed(const Vault& vault, std::string device_id) {
  const auto& kv = vault.kv;
  const auto& device = vault.device;
  auto own_value = co_await kv->get(device_record_key(device.id));
  if (!own_value) co_return zu::unexpected(std::move(own_value).error());
  if (!*own_value) co_return zu::unexpected(zu::Error("only an enrolled device can revoke another"));
  auto own = co_await detail::accept_own_record(vault, **own_value);
  if (!own) co_return zu::unexpected(std::move(own).error());
  // A re-key from a master the vault does not use would hand it to no one
  // and drop every device that holds the vault's.
  auto meta = co_await kv->get("meta");
  if (!meta) co_return zu::unexpected(std::move(meta).error());
  if (auto in_vault = co_await detail::check_vault_master(vault, *meta, **own_value, *own); !in_vault) {
    co_return zu::unexpected(std::move(in_vault).error());
  }
  const std::string label = detail::text_member(**own_value, "label").value_or("");

  if (const auto pending = revoking_of(**own_value)) {
    if (!own->prior) {
      co_return zu::unexpected(zu::Error("the re-key that revokes " + pending->device +
                                         " has lost its way back to the previous master")
                                   .context("check " + device_record_key(device.id)));
    }
    auto finished = co_await finish_rekey(vault, *pending, label, *own->prior, own->master);
    if (!finished || pending->device == device_id) co_return finished;
    auto next = co_await revoke_claimed(vault, std::move(device_id));
    if (next) with_earlier(*next, std::move(*finished));
    co_return next;
  }

  // Another device's re-key cut short holds secrets under the master it
  // started from or the one it made: a re-key from here would leave one of
  // them to nobody, and drop that device's record or its unfinished work.
  // Only revoking that device itself goes on.
  if (auto unfinished = co_await detail::unfinished_rekey(vault, device_id, own->master); !unfinished) {
    co_return zu::unexpected(std::move(unfinished).error());
  } else if (*unfinished) {
    co_return zu::unexpected(zu::Error(detail::unfinished_rekey_text(**unfinished)));
  }

  auto target = co_await kv->get(device_record_key(device_id));
  if (!target) co_return zu::unexpected(std::move(target).error());
  if (!*target) co_return RevokeReport{};
  Revoking revoking{device_id, std::nullopt};
  bool unread = false;
  if (auto key = co_await detail::writer_key(vault, device_id, &own->master, &unread)) {
    revoking.key = std::move(*key);
  } else if (unread) {
    // Without its key, what the device wrote could not be resealed.
    co_return zu::unexpected(std::move(key).error());
  }
  // Step 0. The device keeps the old master and its key until the re-key is
  // done: what it writes from here on is not taken. Without its key nothing
  // it wrote checks, here or in the reseal.
  if (revoking.key) {
    detail::KnownWriters writers{{device_id, *revoking.key}};
    RevokeReport left;  // the reseal reports what is left once more
    if (auto done = co_await reseal_secrets(vault, own->master, own->master, revoking, true, writers, left); !done) {
      co_return zu::unexpected(std::move(done).error());
    }
  }
  revoking.taken_over = true;

  SecretBytes next(zu_secrets::crypto::kKeyBytes);
  if (auto drawn = fill_random(next.span()); !drawn) co_return zu::unexpected(std::move(drawn).error());
  auto next_id = zu_secrets::crypto::master_id(next);
  if (!next_id) co_return zu::unexpected(std::move(next_id).error());
  auto chain = longer_chain(**own_value, own->master, device.ecdh_pub, device.id, *next_id);
  if (!chain) co_return zu::unexpected(std::move(chain).error());
  Value extra = Value::object();
  extra["rekeyChain"] = std::move(*chain);
  extra["revoking"] = revoking_value(revoking);
  auto record = detail::device_record(vault, next, device_public_value(device), label, device.id, std::move(extra));
  if (!record) co_return zu::unexpected(std::move(record).error());
  if (auto stored = co_await kv->put(device_record_key(device.id), std::move(*record)); !stored) {
    co_return zu::unexpected(std::move(stored).error());
  }
  if (auto kept = detail::remember_master(vault, *next_id); !kept) co_return rerun(std::move(kept));
  co_return co_await finish_rekey(vault, revoking, label, own->master, next);
}

}  // namespace

boost::asio::awaitable<Result<RevokeReport>> Vault::revoke_device(std::string device_id) const {
  if (device_id == device.id) co_return zu::unexpected(zu::Error("refusing to revoke the device you are using"));
  // One re-key at a time: two from one master would each hand a master of
  // its own to the devices it reaches and drop the other's records as
  // unproven, splitting the vault. The claim is taken before this device's
  // own record is read, so a re-key that finished first is followed.
  const std::string mine = std::string(detail::kRekeyClaims) + device.id;
  const std::int64_t stamped = clock_secs();
  auto alone = co_await detail::claim_alone(*this, std::string(detail::kRekeyClaims), mine, stamped);
  if (!alone) co_return zu::unexpected(std::move(alone).error());
  if (!*alone) {
    co_return zu::unexpected(zu::Error("another device is re-keying the vault at the same moment; try again"));
  }
  Vault claimed = *this;
  claimed.kv = std::make_shared<ClaimedKv>(*this, mine, stamped);
  auto done = co_await revoke_claimed(claimed, std::move(device_id));
  (void)co_await kv->del(mine);  // best effort: it lapses otherwise
  co_return done;
}

}  // namespace zu_iam_core::secrets
