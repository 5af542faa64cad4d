#pragma once
// The attestations this node holds, kept in attestations.json of the iam
// directory (pretty, 0600, replaced whole through a temporary file):
//
//   {"attestations": [<attestation>, ...]}     at most 1024, in the order added
//
// and the issue of an e-mail attestation from a verified sign-in.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/attest/id_token.hpp"
#include "zu_iam_core/attestation.hpp"
#include "zu_identity/identity.hpp"
#include "zu_json/form.hpp"

namespace zu_iam::attest {

using zu_iam_core::attestation::Attestation;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxHeld = 1024;
inline constexpr const char* kHeldFileName = "attestations.json";

// The file's one record.
struct HeldFile {
  std::vector<Attestation> attestations;
};
constexpr auto json_form(zu_json::Tag<HeldFile>) {
  return zu_json::record<HeldFile>("Held", zu_json::field("attestations", &HeldFile::attestations));
}

class Held {
 public:
  const std::filesystem::path& path() const { return path_; }
  const std::vector<Attestation>& attestations() const { return list_; }

  // Replaces a held attestation of the same provider, subject and claim,
  // else appends; refuses ("attestation store is full (1024 entries); remove
  // some first") when 1024 others are held. The file is read again under its
  // lock (attestations.json.lock), so what another command added since the
  // load stays; this list then becomes the file's. On any failure neither the
  // file nor this list changes.
  zu::Expected<void, zu::Error> add(Attestation attestation);

 private:
  friend zu::Expected<Held, zu::Error> load_held(const std::filesystem::path& iam_dir);
  std::filesystem::path path_;
  std::vector<Attestation> list_;
};

// attestations.json of the folder; a missing file is an empty store. The
// attestations are not verified here. Errors carry the store's text.
zu::Expected<Held, zu::Error> load_held(const std::filesystem::path& iam_dir);

// An EmailVerified attestation (the address's hash, never the address) at
// level 1 about `subject`, issued and signed by `identity` at `now` with
// nonce = now; expires = now + ttl saturating, 0 (never) for ttl 0. The
// pseudonym is derived from this node's key, `provider_label` and the
// token's subject.
Attestation google_attestation(const zu_identity::Identity& identity, const Key& subject,
                               const GoogleIdentity& verified, std::uint64_t now, std::uint64_t ttl,
                               std::string_view provider_label);

}  // namespace zu_iam::attest
