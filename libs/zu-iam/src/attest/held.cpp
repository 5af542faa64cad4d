/*
 * Keeps the attestations a user holds in a JSON file and makes new ones from a verified Google
 * identity. load_held reads the file into a Held; Held::add rereads it under a lock, replaces or
 * appends one entry, saves, and then updates the list in memory.
 */
#include "zu_iam/attest/held.hpp"

#include <algorithm>
#include <limits>

#include "zu/file_io.hpp"
#include "zu_iam/store/store.hpp"

namespace zu_iam::attest {
namespace fs = std::filesystem;

namespace attestation = zu_iam_core::attestation;

zu::Expected<void, zu::Error> Held::add(Attestation attestation) {
  fs::path lock_path = path_;
  // Appended to the whole file name, giving a sibling file; the lock variable stays in scope until
  // add returns, past the save.
  lock_path += ".lock";
  auto lock = store::lock_for_update(lock_path);
  if (!lock) return zu::unexpected(std::move(lock).error().context("locking " + lock_path.string()));
  // Read again under the lock: another command may have added since the load.
  auto stored = store::load_json<HeldFile>(path_);
  if (!stored) return zu::unexpected(zu::Error(stored.error().display()));
  std::vector<Attestation> next;
  next.reserve(stored->attestations.size() + 1);
  for (const auto& held : stored->attestations) {
    // An entry with the same provider, subject and claim is replaced, not duplicated.
    const bool same = held.body.provider == attestation.body.provider &&
                      held.body.subject == attestation.body.subject && held.body.claim == attestation.body.claim;
    if (!same) next.push_back(held);
  }
  // Tested after the old entry is left out, so a full store still accepts a renewal.
  if (next.size() >= kMaxHeld) {
    return zu::unexpected(zu::Error("attestation store is full (" + std::to_string(kMaxHeld) +
                                    " entries); remove some first"));
  }
  next.push_back(std::move(attestation));
  HeldFile file{std::move(next)};
  if (auto saved = store::save_json(path_, file); !saved) return zu::unexpected(zu::Error(saved.error().display()));
  // Updated last: a failed save leaves the list as it was.
  list_ = std::move(file.attestations);
  return {};
}

zu::Expected<Held, zu::Error> load_held(const std::filesystem::path& iam_dir) {
  Held held;
  held.path_ = iam_dir / kHeldFileName;
  auto file = store::load_json<HeldFile>(held.path_);
  if (!file) return zu::unexpected(zu::Error(file.error().display()));
  held.list_ = std::move(file->attestations);
  return held;
}

Attestation google_attestation(const zu_identity::Identity& identity, const Key& subject,
                               const GoogleIdentity& verified, std::uint64_t now, std::uint64_t ttl,
                               std::string_view provider_label) {
  const Key pseudonym = attestation::pseudonym(identity.public_key(), provider_label, verified.sub);
  std::uint64_t expires = 0;
  // With now 100, a ttl of 60 gives 160 and a ttl of 0 gives 0. A sum past the largest value is
  // capped there instead of wrapping to a time long gone.
  if (ttl != 0) expires = ttl > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max() : now + ttl;
  return Attestation::sign(identity, subject, attestation::claim::EmailVerified{attestation::email_hash(verified.email)},
                           1, pseudonym, now, expires, now);
}

}  // namespace zu_iam::attest
