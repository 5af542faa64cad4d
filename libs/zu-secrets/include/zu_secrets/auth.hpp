#pragma once
// Proofs a device can attach to a request: a shared-secret MAC over a time
// stamp, accepted within a window, and an ECDSA signature by the device's
// vault key over {"aud","deviceId","nonce","ts"} in canonical JSON (members
// sorted by bytes at every depth, compact). The module only builds and
// checks proofs; remembering used nonces is the service's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_json/value.hpp"
#include "zu_secrets/device.hpp"

namespace zu_secrets::auth {

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// HMAC-SHA256 as 64 lower-case hex digits.
std::string hmac_hex(zu::ByteView key, zu::ByteView message);
// Compares the texts in time independent of where they differ; an
// upper-case MAC does not match.
bool verify_mac(zu::ByteView key, zu::ByteView message, std::string_view mac);
// The stamp must read as a time within window_secs of now_ms (either side,
// the bound included) and `mac` must be the MAC of the stamp text itself.
bool verify_timed_mac(zu::ByteView key, std::string_view timestamp, std::string_view mac, std::int64_t now_ms,
                      std::uint64_t window_secs);

// YYYY-MM-DDTHH:MM:SS[.fff...]Z, fields taken without range checks (month 13
// is January of the next year); nullopt for any other shape.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);
// Days from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// "stable_stringify expects a JSON object" for anything else.
zu::Expected<std::string, zu::Error> stable_stringify(const zu_json::Value& value);

zu_json::Value device_auth_payload(std::string_view aud, std::string_view device_id, std::string_view nonce,
                                   std::string_view ts);
zu::Expected<std::string, zu::Error> sign_device_payload(const device::DeviceKey& key, std::string_view aud,
                                                         std::string_view nonce, std::string_view ts);
// Fails for an unusable key and for a signature text that is not base64url
// ("decode signature"); every other mismatch is false.
zu::Expected<bool, zu::Error> verify_device_payload(const device::Jwk& ecdsa_pub, std::string_view aud,
                                                    std::string_view device_id, std::string_view nonce,
                                                    std::string_view ts, std::string_view signature);

}  // namespace zu_secrets::auth
