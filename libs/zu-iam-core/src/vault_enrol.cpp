// One-time enrolment tokens: issuing, redeeming at most once through claims
// that lapse, and deleting the records of tokens whose time has passed.

#include <limits>
#include <set>

#include "vault_internal.hpp"
#include "zu_secrets/crypto.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_iam_core::secrets {
namespace {

using detail::kClaimInfix;
using detail::Value;
using zu_secrets::SecretBytes;

constexpr std::string_view kRedeemedLabel = "vm device";
constexpr std::string_view kEnrolLabel = "enrolled device";
constexpr std::size_t kTokenSecretBytes = 32;
constexpr std::size_t kTokenIdChars = 16;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// A signed 64-bit member; 0 for anything else.
std::int64_t seconds_member(const Value& record, std::string_view name) {
  const Value* member = record.find(name);
  if (member == nullptr) return 0;
  if (const auto* s = member->if_signed()) return *s;
  if (const auto* u = member->if_unsigned()) {
    return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(*u)
                                                                                      : 0;
  }
  return 0;
}

std::string claims_prefix(std::string_view token_id) {
  return enrol_record_key(token_id) + std::string(kClaimInfix);
}

// A claim counts while its time stamp is within the lifetime of now, on
// either side: a stamp far ahead (a skewed clock, or one written to block
// the token) lapses as well.
bool claim_is_live(const Value& claim, std::int64_t now) {
  const std::int64_t ts = seconds_member(claim, "ts");
  return ts >= saturating_add(now, -kClaimLifetimeSecs) && ts <= saturating_add(now, kClaimLifetimeSecs);
}

// Deletes the token's record and every claim on it; best effort after the
// record itself.
boost::asio::awaitable<Result<void>> delete_token(const Vault& vault, std::string_view token_id) {
  if (auto gone = co_await vault.kv->del(enrol_record_key(token_id)); !gone) {
    co_return zu::unexpected(std::move(gone).error());
  }
  if (auto claims = co_await vault.kv->list(claims_prefix(token_id))) {
    for (const auto& [key, value] : *claims) (void)co_await vault.kv->del(key);
  }
  co_return Result<void>();
}

}  // namespace

boost::asio::awaitable<Result<bool>> claim_alone(const Vault& vault, const std::string& prefix, const std::string& mine,
                                                 std::int64_t stamp) {
  Value claim = Value::object();
  claim["device"] = vault.device.id;
  claim["ts"] = stamp;
  if (auto claimed = co_await vault.kv->put(mine, std::move(claim)); !claimed) {
    co_return zu::unexpected(std::move(claimed).error());
  }
  auto rivals = co_await vault.kv->list(prefix);
  if (!rivals) co_return zu::unexpected(std::move(rivals).error());
  bool alone = true;
  for (const auto& [key, value] : *rivals) {
    if (key == mine) continue;
    if (claim_is_live(value, vault.clock_secs())) {
      alone = false;
    } else {
      (void)co_await vault.kv->del(key);  // lapsed: ignored, and cleared away
    }
  }
  if (!alone) (void)co_await vault.kv->del(mine);  // best effort: the outcome is decided
  co_return alone;
}

boost::asio::awaitable<Result<bool>> detail::rekey_running(const Vault& vault) {
  auto claims = co_await vault.kv->list(std::string(kRekeyClaims));
  if (!claims) co_return zu::unexpected(std::move(claims).error());
  const std::string mine = std::string(kRekeyClaims) + vault.device.id;
  for (const auto& [key, value] : *claims) {
    if (key != mine && claim_is_live(value, vault.clock_secs())) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<Result<std::string>> Vault::issue_enrol_token(std::string label,
                                                                     std::int64_t validity_secs) const {
  auto master = co_await unwrap_master();
  if (!master) co_return zu::unexpected(std::move(master).error());
  // An expired token's record still opens the master for anyone who saw the
  // token: delete those met here (best effort; the new token does not
  // depend on it).
  (void)co_await sweep_enrolments();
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
  // A re-key that moved the vault after the master was unwrapped withdrew
  // only the tokens it found: this one, put after that, would carry the old
  // master, which the revoked device holds. A re-key that moves it later
  // finds this token and withdraws it.
  auto current = co_await detail::unwrap_master_again(*this);
  if (!current || *current != *master) {
    (void)co_await kv->del(enrol_record_key(id));  // best effort: it carries the old master
    if (!current) co_return zu::unexpected(std::move(current).error().context("checking the vault's master"));
    co_return zu::unexpected(zu::Error("the vault was re-keyed while the enrol token was made; issue it again"));
  }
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
  if (seconds_member(**record, "expires") < clock_secs()) {
    // An expired record still opens the master for anyone who saw the token.
    (void)co_await delete_token(*this, id);
    co_return zu::unexpected(zu::Error("enrol token expired"));
  }
  const Value* sealed_member = (*record)->find("sealed");
  if (sealed_member == nullptr) co_return zu::unexpected(zu::Error("enrol token has no sealed master"));
  auto sealed = detail::read_member<zu_secrets::SealedSecret>(*sealed_member, "parse sealed master");
  if (!sealed) co_return zu::unexpected(std::move(sealed).error());
  auto master = zu_secrets::crypto::open_secret(*secret, *sealed);
  if (!master) co_return zu::unexpected(std::move(master).error().context("recover master from enrol token"));

  // This device's record rewritten to the token's master would drop the
  // re-key it has not finished: the revoked device would keep the master.
  if (auto pending = co_await unfinished_own_rekey(); !pending) {
    co_return zu::unexpected(std::move(pending).error());
  } else if (*pending) {
    co_return zu::unexpected(zu::Error("this device has not finished the re-key that revokes " + **pending +
                                       "; run the revoke again to finish it before enrolling"));
  }

  // The take, through claims (detail::claim_alone). The winner reads the
  // record again, since another redemption may have finished before its
  // claim; it leaves its claim until the record is gone. The winner gives
  // up if kClaimWorkSecs have passed before it enrols, so that its claim
  // still lives while it finishes.
  const std::string my_claim = claims_prefix(id) + device.id;
  const std::int64_t claimed_at = clock_secs();
  auto alone = co_await detail::claim_alone(*this, claims_prefix(id), my_claim, claimed_at);
  if (!alone) co_return zu::unexpected(std::move(alone).error());
  if (!*alone) {
    co_return zu::unexpected(zu::Error("enrol token is being redeemed by another device at the same moment; try again"));
  }
  auto again = co_await kv->get(enrol_record_key(id));
  if (!again) co_return zu::unexpected(std::move(again).error());
  const bool still_there = again->has_value();
  // A clock set back since the claim leaves the claim ahead of it, where it
  // lapses as well.
  const std::int64_t worked = clock_secs() - claimed_at;
  const bool in_time = worked >= 0 && worked <= kClaimWorkSecs;
  if (!still_there || !in_time) {
    (void)co_await kv->del(my_claim);  // best effort: the outcome is decided
    if (!still_there) co_return zu::unexpected(zu::Error("enrol token not found (already used, or never issued)"));
    if (worked < 0) {
      co_return zu::unexpected(zu::Error(
          "this device's clock went back while it redeemed the enrol token, and it was given up; try again"));
    }
    co_return zu::unexpected(zu::Error("redeeming the enrol token took longer than " +
                                       std::to_string(kClaimWorkSecs) + "s, and it was given up; try again"));
  }

  if (label.empty()) label = kRedeemedLabel;
  auto enrolled =
      co_await wrap_master_to_device(std::move(*master), device_public_value(device), std::move(label), device.id);
  if (!enrolled) {
    (void)co_await kv->del(my_claim);  // not redeemed: the token may be tried again
    co_return zu::unexpected(std::move(enrolled).error());
  }
  // A re-key that listed the devices before this record was written passed
  // it by, leaving it on the master the token carried, which the revoked
  // device holds. A re-key still running shows by its claim, one that has
  // finished by the token it withdrew; either way the enrolment is taken
  // back. So it is when that cannot be told: kept, the record might wrap a
  // master the revoked device holds.
  Result<bool> passed_by = co_await detail::rekey_running(*this);
  if (passed_by && !*passed_by) {
    auto kept = co_await kv->get(enrol_record_key(id));
    if (kept) {
      passed_by = !kept->has_value();
    } else {
      passed_by = zu::unexpected(std::move(kept).error());
    }
  }
  if (!passed_by || *passed_by) {
    auto gone = co_await kv->del(device_record_key(device.id));
    (void)co_await kv->del(my_claim);
    if (!passed_by) co_return zu::unexpected(std::move(passed_by).error());
    if (!gone) co_return zu::unexpected(std::move(gone).error());
    co_return zu::unexpected(
        zu::Error("the vault was re-keyed while this device enrolled; ask an enrolled device for a new token"));
  }
  if (auto burnt = co_await kv->del(enrol_record_key(id)); !burnt) co_return zu::unexpected(std::move(burnt).error());
  // Best effort: the token is redeemed, and a claim on a token that is gone
  // counts for nothing (the next sweep clears it).
  (void)co_await kv->del(my_claim);
  co_return Result<void>();
}

boost::asio::awaitable<Result<std::size_t>> Vault::sweep_enrolments() const {
  auto entries = co_await detail::list_all(*this, "enrol.");
  if (!entries) co_return zu::unexpected(std::move(entries).error());
  const std::int64_t now = clock_secs();
  std::size_t deleted = 0;
  std::set<std::string, std::less<>> tokens;  // ids whose record is there and still valid
  for (const auto& [key, value] : *entries) {
    const std::string_view rest = std::string_view(key).substr(6);
    if (rest.find(kClaimInfix) != std::string_view::npos) continue;
    if (rest.size() == kTokenIdChars && seconds_member(value, "expires") < now) {
      if (auto gone = co_await kv->del(key); !gone) co_return zu::unexpected(std::move(gone).error());
      ++deleted;
      continue;
    }
    tokens.emplace(rest);
  }
  // Claims on a token that is gone, and claims past their lifetime.
  for (const auto& [key, value] : *entries) {
    const std::string_view rest = std::string_view(key).substr(6);
    const std::size_t infix = rest.find(kClaimInfix);
    if (infix == std::string_view::npos) continue;
    const bool token_there = tokens.contains(rest.substr(0, infix));
    if (!token_there || !claim_is_live(value, now)) {
      if (auto gone = co_await kv->del(key); !gone) co_return zu::unexpected(std::move(gone).error());
    }
  }
  co_return deleted;
}

}  // namespace zu_iam_core::secrets
