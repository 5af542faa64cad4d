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

#include <string>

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

}  // namespace zu_secrets::records
