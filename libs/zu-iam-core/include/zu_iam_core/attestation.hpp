#pragma once
// Attestations: a provider node's signed statement that the key `subject`
// holds `claim` at assurance `level`. Offline verification, the e-mail hash
// and provider-scoped pseudonym that feed an e-mail attestation, and the
// trust-policy records.
//
// Signing form (the exact bytes signed with the provider's node key, no
// prefix): the body as compact JSON, members in this order,
//   {"provider":[32 numbers],"subject":[32 numbers],"claim":<Claim>,
//    "level":N,"pseudonym":[32 numbers],"issued":N,"expires":N,"nonce":N}
// Claim: "UniqueHuman" | {"EmailVerified":"t"} | {"DomainControl":"t"} |
//        {"OrgMember":"t"} | {"Custom":["a","b"]}
// The whole attestation adds "sig" (128 lower-case hex) after the body's
// members, in the compact, stored and pretty forms alike.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam_core/signed_record_form.hpp"
#include "zu_identity/identity.hpp"
#include "zu_json/form.hpp"
#include "zu_json/value.hpp"

namespace zu_iam_core::attestation {

using Key = std::array<std::uint8_t, 32>;

namespace claim {
struct UniqueHuman {
  friend bool operator==(const UniqueHuman&, const UniqueHuman&) = default;
};
struct EmailVerified {
  std::string hash;  // attestation::email_hash of the address, never the address
  friend bool operator==(const EmailVerified&, const EmailVerified&) = default;
};
struct DomainControl {
  std::string domain;
  friend bool operator==(const DomainControl&, const DomainControl&) = default;
};
struct OrgMember {
  std::string org;
  friend bool operator==(const OrgMember&, const OrgMember&) = default;
};
struct Custom {
  std::string kind;
  std::string value;
  friend bool operator==(const Custom&, const Custom&) = default;
};
}  // namespace claim

struct Claim : std::variant<claim::UniqueHuman, claim::EmailVerified, claim::DomainControl, claim::OrgMember,
                            claim::Custom> {
  using variant::variant;

  // The e-mail hash of an EmailVerified claim; none for the other variants.
  const std::string* email_hash() const;
  // UniqueHuman, EmailVerified("…"), Custom("a", "b"): texts quoted with
  // backslash escapes.
  std::string debug() const;
};

constexpr auto json_form(zu_json::Tag<Claim>) {
  using namespace claim;
  return zu_json::tagged_enum<Claim>(
      "Claim", zu_json::unit_variant<UniqueHuman>("UniqueHuman"),
      zu_json::newtype_variant("EmailVerified", &EmailVerified::hash),
      zu_json::newtype_variant("DomainControl", &DomainControl::domain),
      zu_json::newtype_variant("OrgMember", &OrgMember::org),
      zu_json::tuple_variant("Custom", &Custom::kind, &Custom::value));
}

struct AttestationBody {
  Key provider{};   // node id of the issuer and signer
  Key subject{};    // the key the claim is about
  Claim claim;
  std::uint8_t level = 0;
  Key pseudonym{};  // provider-scoped pseudonym of the person behind the claim
  std::uint64_t issued = 0;
  std::uint64_t expires = 0;  // 0 = never
  std::uint64_t nonce = 0;

  // The signing form (see the top of this file).
  std::string to_json() const;
  friend bool operator==(const AttestationBody&, const AttestationBody&) = default;
};

constexpr auto json_form(zu_json::Tag<AttestationBody>) {
  using B = AttestationBody;
  return zu_json::record<B>("AttestationBody", zu_json::field("provider", &B::provider),
                            zu_json::field("subject", &B::subject), zu_json::field("claim", &B::claim),
                            zu_json::field("level", &B::level), zu_json::field("pseudonym", &B::pseudonym),
                            zu_json::field("issued", &B::issued), zu_json::field("expires", &B::expires),
                            zu_json::field("nonce", &B::nonce));
}

struct Attestation {
  AttestationBody body;
  std::string sig;  // 128 hex; either case verifies

  // Signs the body with `identity` as provider. Cannot fail.
  static Attestation sign(const zu_identity::Identity& identity, const Key& subject, Claim claim, std::uint8_t level,
                          const Key& pseudonym, std::uint64_t issued, std::uint64_t expires, std::uint64_t nonce);

  // In this order: "attestation expired" (expires != 0 and now >= expires),
  // "sig not hex", "sig wrong length", then the Ed25519 check against
  // `provider` of the signing form rebuilt from the values. Says nothing
  // about whether the provider deserves trust: see verify_trusted.
  zu::Expected<void, zu::Error> verify(std::uint64_t now) const;

  std::string subject_hex() const;
  std::string provider_hex() const;

  // Compact text (the signing form plus "sig"), the pretty form (two spaces
  // per level) and a pretty list of pretty attestations.
  std::string serialize() const;
  std::string serialize_pretty() const;
  static std::string list_to_json_pretty(std::span<const Attestation> list);

  friend bool operator==(const Attestation&, const Attestation&) = default;
};

constexpr auto json_form(zu_json::Tag<Attestation>) {
  return signed_record("Attestation", &Attestation::body, &Attestation::sig);
}

// The attestation as a JSON value object (members in name order), for a
// record that embeds it.
zu_json::Value attestation_value(const Attestation& attestation);

// verify(), then the provider must be one of `trusted`, else
// "provider {hex} is not trusted by this node". A signature proves only that
// the named provider key signed; anyone can make such a key, so a caller
// that reports an attestation as provider-verified uses this.
zu::Expected<void, zu::Error> verify_trusted(const Attestation& attestation, std::span<const Key> trusted,
                                             std::uint64_t now);

// White space trimmed at both ends, A-Z lower-cased (nothing else), SHA-256,
// 64 lower-case hex characters.
std::string email_hash(std::string_view address);

// SHA-256 of: the 31-byte pseudonym label | u64be 32 | provider |
// u64be len | provider_label | u64be len | provider_subject.
Key pseudonym(const Key& provider, std::string_view provider_label, std::string_view provider_subject);

// The greatest level among the attestations that verify at `now`; 0 when
// none does.
std::uint8_t highest_verified_level(std::span<const Attestation> attestations, std::uint64_t now);

// Trust policies: library facilities; nothing in the programs stores them.
struct ProviderWeight {
  Key provider{};
  double weight = 0;
  std::uint8_t min_level = 0;
  friend bool operator==(const ProviderWeight&, const ProviderWeight&) = default;
};

constexpr auto json_form(zu_json::Tag<ProviderWeight>) {
  using P = ProviderWeight;
  return zu_json::record<P>("ProviderWeight", zu_json::field("provider", &P::provider),
                            zu_json::field("weight", &P::weight), zu_json::field("min_level", &P::min_level));
}

struct TrustPolicy {
  std::vector<ProviderWeight> providers;  // insertion order
  double threshold = 0;

  TrustPolicy with_provider(const Key& provider, double weight, std::uint8_t min_level) const;
  // Each entry adds its weight once when some attestation about `subject`
  // by its provider, at least its level, verifies at `now`.
  double score(const Key& subject, std::span<const Attestation> attestations, std::uint64_t now) const;
  // score >= threshold; false when either is NaN.
  bool is_satisfied(const Key& subject, std::span<const Attestation> attestations, std::uint64_t now) const;

  friend bool operator==(const TrustPolicy&, const TrustPolicy&) = default;
};

constexpr auto json_form(zu_json::Tag<TrustPolicy>) {
  using T = TrustPolicy;
  return zu_json::record<T>("TrustPolicy", zu_json::field("providers", &T::providers),
                            zu_json::field("threshold", &T::threshold));
}

// A provider as a policy file may name it.
struct Provider {
  Key key{};
  std::optional<std::string> label;
  friend bool operator==(const Provider&, const Provider&) = default;
};

constexpr auto json_form(zu_json::Tag<Provider>) {
  return zu_json::record<Provider>("Provider", zu_json::field("key", &Provider::key),
                                   zu_json::field("label", &Provider::label));
}

}  // namespace zu_iam_core::attestation
