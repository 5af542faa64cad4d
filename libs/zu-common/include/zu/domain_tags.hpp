/*
 * Defines the tags as compile-time constants and has the compiler check them, so a broken rule
 * stops the build rather than showing up at run time. Each constant's length is pinned by a
 * static_assert, and kAll gathers them for all_distinct(), which compares every pair. A new tag
 * needs all three: its constant, its length check and its entry in kAll, since one that is not
 * listed there is not compared with the others.
 */
#pragma once
// Every domain-separation tag and key-derivation label of the system, in one
// place. Signatures and derived keys depend on these bytes: they are part of
// the stored and wire formats and never change. Each is distinct, so a
// signature made for one record type never verifies as another.

#include <array>
#include <string_view>

namespace zu::tags {

inline constexpr std::string_view kCapability = "zu-cap/v1";                     // 9
inline constexpr std::string_view kRevocation = "zu-cap/revoke/v1";              // 16
inline constexpr std::string_view kHelloProof = "zu-gate/hello/v1";              // 16
inline constexpr std::string_view kVrf = "zu-identity/vrf-placeholder/1";        // 29
// The endings differ: "/v1", "/1", "/v1.0" or, here, a bare "1". They are part of the bytes, so
// making them uniform would change what is signed or derived.
inline constexpr std::string_view kPrinterReport = "zu-printer-report1";         // 18
inline constexpr std::string_view kProofOfPossession = "zu-pop/v1";              // 9
inline constexpr std::string_view kNameBinding = "zu-name-bind/v1";              // 15
inline constexpr std::string_view kOwnerMasterSalt = "zu-vms/v1";                // 9
inline constexpr std::string_view kOwnerMasterInfo = "zu-vmk/v1";                // 9
inline constexpr std::string_view kMasterWrapInfo = "zu-vault/master-wrap/v1.0";  // 25
inline constexpr std::string_view kVaultRecordSig = "zu-vault/record-sig/v2";  // 22
inline constexpr std::string_view kVaultFingerprintKey = "zu-vault/fp-key/v1";  // 18
inline constexpr std::string_view kVaultMasterId = "zu-vault/master-id/v1";     // 21
inline constexpr std::string_view kVaultMemberKey = "zu-vault/member-key/v1";   // 22
inline constexpr std::string_view kVaultRekeyKey = "zu-vault/rekey-key/v1";     // 21
inline constexpr std::string_view kPseudonym = "zu-attest/provider-pseudonym/v1";  // 31
inline constexpr std::string_view kAccountMeta = "zu-account/meta-body/1";        // 22
inline constexpr std::string_view kDeviceRecord = "zu-account/device-record-body/1";  // 31
inline constexpr std::string_view kAccountRevocation = "zu-account/revocation-body/1";  // 28
inline constexpr std::string_view kGoogleLink = "zu-account/google-link-body/1";  // 29

// The size of a string_view made from a literal leaves out the terminating NUL: "zu-cap/v1" counts
// 9, not 10.
static_assert(kCapability.size() == 9);
static_assert(kRevocation.size() == 16);
static_assert(kHelloProof.size() == 16);
static_assert(kVrf.size() == 29);
static_assert(kPrinterReport.size() == 18);
static_assert(kProofOfPossession.size() == 9);
static_assert(kNameBinding.size() == 15);
static_assert(kOwnerMasterSalt.size() == 9);
static_assert(kOwnerMasterInfo.size() == 9);
static_assert(kMasterWrapInfo.size() == 25);
static_assert(kVaultRecordSig.size() == 22);
static_assert(kVaultFingerprintKey.size() == 18);
static_assert(kVaultMasterId.size() == 21);
static_assert(kVaultMemberKey.size() == 22);
static_assert(kVaultRekeyKey.size() == 21);
static_assert(kPseudonym.size() == 31);
static_assert(kAccountMeta.size() == 22);
static_assert(kDeviceRecord.size() == 31);
static_assert(kAccountRevocation.size() == 28);
static_assert(kGoogleLink.size() == 29);

// The array's length is deduced from the list, so an entry can be added without changing a count.
// The order does not affect the check.
inline constexpr std::array kAll = {
    kCapability,   kRevocation,      kHelloProof,      kVrf,          kPrinterReport,
    kProofOfPossession, kNameBinding, kOwnerMasterSalt, kOwnerMasterInfo, kMasterWrapInfo,
    kPseudonym,    kAccountMeta,     kDeviceRecord,    kAccountRevocation, kGoogleLink,
    kVaultRecordSig, kVaultFingerprintKey, kVaultMasterId, kVaultMemberKey, kVaultRekeyKey,
};

consteval bool all_distinct() {
  // The inner loop starts at i + 1 because a tag compared with itself would always be equal. The
  // 20 tags make 190 pairs.
  for (std::size_t i = 0; i < kAll.size(); ++i)
    for (std::size_t j = i + 1; j < kAll.size(); ++j)
      if (kAll[i] == kAll[j]) return false;
  return true;
}
static_assert(all_distinct());

}  // namespace zu::tags
