/*
 * Makes and checks signed claims that a provider's key states about a subject's key. Signing fills
 * the body, turns it into compact JSON and signs that text; verifying rebuilds the same text from
 * the body's values. The trust check, the highest level and the policy score all go through that
 * verification. The caller passes in the current time, and nothing here keeps state between calls.
 */
#include "zu_iam_core/attestation.hpp"


#include "zu/domain_tags.hpp"
#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"

namespace zu_iam_core::attestation {
namespace {

// Most significant byte first: 258 becomes 00 00 00 00 00 00 01 02.
void put_u64(zu::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length in front keeps neighbouring texts apart: without it "ab" then "c" would give the same
// bytes as "a" then "bc".
void put_sized(zu::Bytes& out, std::string_view text) {
  put_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

// The pointer leads into this claim, so it must not outlive it; other kinds of claim give null.
const std::string* Claim::email_hash() const {
  const auto* email = std::get_if<claim::EmailVerified>(this);
  return email == nullptr ? nullptr : &email->hash;
}

std::string Claim::debug() const {
  struct Visitor {
    std::string operator()(const claim::UniqueHuman&) const { return "UniqueHuman"; }
    std::string operator()(const claim::EmailVerified& c) const { return "EmailVerified(" + zu::debug_quote(c.hash) + ")"; }
    std::string operator()(const claim::DomainControl& c) const {
      return "DomainControl(" + zu::debug_quote(c.domain) + ")";
    }
    std::string operator()(const claim::OrgMember& c) const { return "OrgMember(" + zu::debug_quote(c.org) + ")"; }
    std::string operator()(const claim::Custom& c) const {
      return "Custom(" + zu::debug_quote(c.kind) + ", " + zu::debug_quote(c.value) + ")";
    }
  };
  // The visitor has no catch-all overload, so a new kind of claim does not compile until it is
  // given a text here.
  return std::visit(Visitor{}, static_cast<const Claim::variant&>(*this));
}

std::string AttestationBody::to_json() const { return zu_json::to_compact(*this); }

// The provider is taken from the signing identity, so the body names the key that signed it. The
// signature covers the exact compact JSON: a change to member order or number format there breaks
// signatures already issued.
Attestation Attestation::sign(const zu_identity::Identity& identity, const Key& subject, Claim claim,
                              std::uint8_t level, const Key& pseudonym, std::uint64_t issued, std::uint64_t expires,
                              std::uint64_t nonce) {
  Attestation out;
  out.body = AttestationBody{identity.public_key(), subject, std::move(claim), level, pseudonym, issued, expires, nonce};
  out.sig = zu::hex_encode(identity.sign(zu::as_bytes(out.body.to_json())));
  return out;
}

zu::Expected<void, zu::Error> Attestation::verify(std::uint64_t now) const {
  // Zero means no expiry. The end is exclusive: with expires 1000 the record holds at 999 and
  // fails at 1000.
  if (body.expires != 0 && now >= body.expires) return zu::unexpected(zu::Error("attestation expired"));
  auto raw = zu::hex_decode(sig);
  if (!raw) return zu::unexpected(zu::Error("sig not hex"));
  // Must come before the span below, which takes 64 bytes for granted.
  if (raw->size() != 64) return zu::unexpected(zu::Error("sig wrong length"));
  // The signed bytes are rebuilt from the values, never taken from the text
  // the record was read from.
  const std::string signed_text = body.to_json();
  return zu_identity::verify(body.provider, zu::as_bytes(signed_text),
                             std::span<const std::uint8_t, 64>(raw->data(), 64));
}

std::string Attestation::subject_hex() const { return zu::hex_encode(body.subject); }
std::string Attestation::provider_hex() const { return zu::hex_encode(body.provider); }

std::string Attestation::serialize() const { return zu_json::to_compact(*this); }
std::string Attestation::serialize_pretty() const { return zu_json::to_pretty(*this); }

std::string Attestation::list_to_json_pretty(std::span<const Attestation> list) {
  return zu_json::to_pretty(std::vector<Attestation>(list.begin(), list.end()));
}

zu_json::Value attestation_value(const Attestation& attestation) { return zu_json::to_value(attestation); }

zu::Expected<void, zu::Error> verify_trusted(const Attestation& attestation, std::span<const Key> trusted,
                                             std::uint64_t now) {
  // Verified first, so an expired record from an unknown provider is reported as expired. An empty
  // trusted list refuses every provider.
  if (auto verified = attestation.verify(now); !verified) return verified;
  for (const Key& key : trusted) {
    if (key == attestation.body.provider) return {};
  }
  return zu::unexpected(zu::Error("provider " + attestation.provider_hex() + " is not trusted by this node"));
}

std::string email_hash(std::string_view address) {
  std::string text(zu::trim_unicode(address));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return zu::hex_encode(zu::sha256(zu::as_bytes(text)));
}

// The same provider, label and subject always give the same key. The tag sets these hashes apart
// from other uses of SHA-256, and each part after it carries its length.
Key pseudonym(const Key& provider, std::string_view provider_label, std::string_view provider_subject) {
  zu::Bytes input(zu::tags::kPseudonym.begin(), zu::tags::kPseudonym.end());
  put_u64(input, provider.size());
  input.insert(input.end(), provider.begin(), provider.end());
  put_sized(input, provider_label);
  put_sized(input, provider_subject);
  return zu::sha256(input);
}

// Zero stands both for no valid attestation and for a valid one of level 0. Subject and provider
// are not compared here.
std::uint8_t highest_verified_level(std::span<const Attestation> attestations, std::uint64_t now) {
  std::uint8_t best = 0;
  for (const auto& a : attestations) {
    if (a.verify(now) && a.body.level > best) best = a.body.level;
  }
  return best;
}

TrustPolicy TrustPolicy::with_provider(const Key& provider, double weight, std::uint8_t min_level) const {
  TrustPolicy out = *this;
  out.providers.push_back(ProviderWeight{provider, weight, min_level});
  return out;
}

// Each policy entry adds its weight at most once, however many attestations match. With weights
// 0.5 and 0.25, three matches for the first and one for the second give 0.75. The signature is
// checked last, after the cheap comparisons.
double TrustPolicy::score(const Key& subject, std::span<const Attestation> attestations, std::uint64_t now) const {
  double total = 0.0;
  for (const auto& entry : providers) {
    for (const auto& a : attestations) {
      if (a.body.subject == subject && a.body.provider == entry.provider && a.body.level >= entry.min_level &&
          a.verify(now)) {
        total += entry.weight;
        break;
      }
    }
  }
  return total;
}

bool TrustPolicy::is_satisfied(const Key& subject, std::span<const Attestation> attestations,
                               std::uint64_t now) const {
  // A NaN on either side compares false.
  return score(subject, attestations, now) >= threshold;
}

}  // namespace zu_iam_core::attestation
