#pragma once
// Signatures on the vault's records: ECDSA P-256 / SHA-256 by a device's
// ecdsaPriv over the record's canonical text, written as base64url of r || s
// (86 characters).
//
// Canonical text: compact JSON with the names of the top-level members,
// sorted by bytes, as the one list of allowed names at every depth. Objects
// keep only members whose names are in that list, in list order; arrays keep
// every element; strings use the JSON writer's escaping; integers are plain
// decimal. So nested objects are only partly covered:
//   {"b":{"c":1,"a":2},"a":[{"b":true,"z":0}]}  ->  {"a":[{"b":true}],"b":{"a":2}}
// That partial form leaves the JWKs, the wrapped master and the sealed value
// out of the signature, so it is only read (records of older writers).
//
// Complete form, the one written: the record carries "sigVersion": 2, and the
// signature covers
//   "zu-vault/record-sig/v2" || compact JSON of the whole record without the
//                               top-level "sig", keys sorted at every depth
// The tag makes the signed bytes differ from any partial-form text (which
// begins with "{"), so a complete signature never verifies as a partial one:
// removing "sigVersion" breaks the signature instead of downgrading it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_json/value.hpp"
#include "zu_secrets/device.hpp"

namespace zu_secrets::records {

// "stable_stringify_record expects a JSON object" for anything else.
zu::Expected<std::string, zu::Error> stable_stringify_record(const zu_json::Value& record);

// The signature text over the record as passed (without "sig").
zu::Expected<std::string, zu::Error> sign_record(const device::DeviceKey& key, const zu_json::Value& record);

// True when `signature` is valid for the record under `ecdsa_pub`. Fails only
// for a record that is not an object, an unusable key and a signature text
// that is not base64url ("decode record signature").
zu::Expected<bool, zu::Error> verify_record(const device::Jwk& ecdsa_pub, const zu_json::Value& record,
                                            std::string_view signature);

inline constexpr std::string_view kSigVersionMember = "sigVersion";
inline constexpr std::uint64_t kCompleteSigVersion = 2;

enum class SignedForm { partial, complete };

// The bytes the complete form signs: the tag, then the record without "sig".
zu::Expected<std::string, zu::Error> complete_signed_text(const zu_json::Value& record);

// Sets "sigVersion": 2, then "sig" over the complete form.
zu::Expected<void, zu::Error> sign_complete(const device::DeviceKey& key, zu_json::Value& record);

// Checks a stored record's "sig" under the writer's key and tells the form it
// was signed in: "sigVersion" 2 is the complete form, no "sigVersion" the
// partial one, where the members `left_out_of_partial` were added after
// signing (a read grant's issuerEcdsaPub). Errors: "record has no signature",
// "unknown record signature version {}", "record signature does not verify",
// and those of verify_record.
zu::Expected<SignedForm, zu::Error> check_signed_record(const device::Jwk& writer_pub, const zu_json::Value& record,
                                                        std::span<const std::string_view> left_out_of_partial = {});

}  // namespace zu_secrets::records
