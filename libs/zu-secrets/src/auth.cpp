/*
 * Authenticates messages in two ways: with a shared key, as HMAC-SHA256 written in hex, and with a
 * device's ECDSA key, as a signature over a small JSON payload. verify_timed_mac ties the first
 * way to a clock: it parses the time stamp, checks its distance from the given time and then
 * checks the MAC over the stamp's own text. Signing and verifying a device payload both go through
 * payload_digest, so equal fields give equal bytes on both sides. The functions keep no state
 * between calls.
 */
#include "zu_secrets/auth.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <new>

#include "zu/sha.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_secrets::auth {
namespace {

constexpr std::size_t kMacHexLength = 64;

// A field of the time stamp: decimal digits with at most one leading sign.
std::optional<std::int64_t> read_int(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Empty text and a lone sign both end here; without this test they would read as 0.
  if (i == text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');  // at most four digits: no overflow
  }
  return negative ? -v : v;
}

// Two's-complement arithmetic that wraps instead of overflowing.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

zu::Sha256Digest payload_digest(std::string_view aud, std::string_view device_id, std::string_view nonce,
                                std::string_view ts) {
  const std::string text = zu_json::to_compact(device_auth_payload(aud, device_id, nonce, ts));
  return zu::sha256(zu::as_bytes(text));
}

}  // namespace

// Wall-clock time, so it can jump when the system clock is set; a clock before 1970 gives 0
// instead of a huge unsigned number.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string hmac_hex(zu::ByteView key, zu::ByteView message) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // An empty view may carry a null pointer. This byte lends HMAC a valid address, and with a
  // length of 0 it is not read.
  static const std::uint8_t kEmpty = 0;
  // OpenSSL takes a key length as int; longer keys are hashed first anyway.
  zu::Sha256Digest hashed{};
  zu::ByteView k = key;
  // 64 bytes is SHA-256's block size. HMAC itself replaces a longer key by its digest, so hashing
  // here leaves the result unchanged: a 65-byte key goes in as its 32-byte digest.
  if (key.size() > 64) {
    hashed = zu::sha256(key);
    k = hashed;
  }
  if (HMAC(EVP_sha256(), k.empty() ? &kEmpty : k.data(), static_cast<int>(k.size()),
           message.empty() ? &kEmpty : message.data(), message.size(), mac.data(), &len) == nullptr ||
      len != 32) {
    throw std::bad_alloc();
  }
  return enc::hex_encode(zu::ByteView(mac.data(), len));
}

// The length test must come before the loop, which reads 64 characters of `mac`. The loop then
// gathers all differences instead of stopping at the first, so its running time does not tell how
// many leading characters matched.
bool verify_mac(zu::ByteView key, zu::ByteView message, std::string_view mac) {
  const std::string expected = hmac_hex(key, message);
  if (mac.size() != kMacHexLength) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < kMacHexLength; ++i) diff |= static_cast<unsigned char>(expected[i] ^ mac[i]);
  return diff == 0;
}

// The window is inclusive and reaches both ways: with window_secs 300, a stamp 300000 ms before or
// after now_ms passes and one 300001 ms away fails. The MAC covers the stamp as written, so
// another spelling of the same instant needs its own MAC.
bool verify_timed_mac(zu::ByteView key, std::string_view timestamp, std::string_view mac, std::int64_t now_ms,
                      std::uint64_t window_secs) {
  const auto at = parse_rfc3339_ms(timestamp);
  if (!at) return false;
  // 128-bit: neither the difference nor the window in milliseconds can overflow.
  const __int128 diff = static_cast<__int128>(now_ms) - static_cast<__int128>(*at);
  const __int128 distance = diff < 0 ? -diff : diff;
  if (distance > static_cast<__int128>(window_secs) * 1000) return false;
  return verify_mac(key, zu::as_bytes(timestamp), mac);
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s.back() != 'Z') {
    return std::nullopt;
  }
  const auto year = read_int(s.substr(0, 4));
  const auto month = read_int(s.substr(5, 2));
  const auto day = read_int(s.substr(8, 2));
  const auto hour = read_int(s.substr(11, 2));
  const auto minute = read_int(s.substr(14, 2));
  const auto second = read_int(s.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::int64_t ms = 0;
  if (s[19] == '.' && s.size() > 20) {
    // Drops the 20 characters up to and including the point, and the closing Z: in
    // "2024-01-01T00:00:00.5Z", 22 characters long, one digit is left. A point followed directly
    // by Z leaves nothing and is refused.
    const std::string_view fraction = s.substr(20, s.size() - 21);
    if (fraction.empty()) return std::nullopt;
    const std::string_view counted = fraction.substr(0, 3);
    for (char c : counted) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // Scales to milliseconds by digit count: ".5" gives 500, ".05" gives 50 and ".1239" is cut to
    // 123, not rounded.
    ms = *read_int(counted);
    if (counted.size() == 1) ms *= 100;
    if (counted.size() == 2) ms *= 10;
  }
  std::int64_t total = wrap_mul(days_from_civil(*year, *month, *day), 86'400'000);
  total = wrap_add(total, *hour * 3'600'000);
  total = wrap_add(total, *minute * 60'000);
  total = wrap_add(total, *second * 1'000);
  return wrap_add(total, ms);
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day at the end of the year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m <= 2) y = wrap_add(y, -1);
  // C++ division truncates towards zero; the shift by 399 turns it into a floor for negative
  // years. Year -1 gives era -1 and yoe 399, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : wrap_add(y, -399)) / 400;
  const std::int64_t yoe = wrap_add(y, -wrap_mul(era, 400));
  const std::int64_t month_from_march = m > 2 ? wrap_add(m, -3) : wrap_add(m, 9);
  const std::int64_t doy = wrap_add(wrap_add(wrap_mul(153, month_from_march), 2) / 5, wrap_add(d, -1));
  const std::int64_t doe = wrap_add(wrap_add(wrap_mul(yoe, 365), yoe / 4 - yoe / 100), doy);
  return wrap_add(wrap_add(wrap_mul(era, 146'097), doe), -719'468);
}

zu::Expected<std::string, zu::Error> stable_stringify(const zu_json::Value& value) {
  if (!value.is_object()) return zu::unexpected(zu::Error("stable_stringify expects a JSON object"));
  // The writer emits every object, at every depth, in byte order of its keys.
  return zu_json::to_compact(value);
}

// The order of the assignments does not affect the signed text, because the writer sorts keys.
// Renaming a member or adding one does change it, and signatures made over the former text stop
// verifying.
zu_json::Value device_auth_payload(std::string_view aud, std::string_view device_id, std::string_view nonce,
                                   std::string_view ts) {
  zu_json::Value payload = zu_json::Value::object();
  payload["aud"] = aud;
  payload["deviceId"] = device_id;
  payload["nonce"] = nonce;
  payload["ts"] = ts;
  return payload;
}

// The device id in the payload is key.id as stored; it is not derived again from the public keys
// here.
zu::Expected<std::string, zu::Error> sign_device_payload(const device::DeviceKey& key, std::string_view aud,
                                                         std::string_view nonce, std::string_view ts) {
  const auto digest = payload_digest(aud, key.id, nonce, ts);
  auto signer = device::signing_key_from_jwk(key.ecdsa_priv);
  if (!signer) return zu::unexpected(std::move(signer).error());
  auto signature = signer->sign_digest(digest);
  if (!signature) return zu::unexpected(std::move(signature).error());
  return enc::b64u_encode(*signature);
}

// An error means that the key or the signature text could not be used; false means that a decoded
// signature has the wrong length or does not match. A caller has to test both. `ts` is only hashed
// as text here, so its age is not judged.
zu::Expected<bool, zu::Error> verify_device_payload(const device::Jwk& ecdsa_pub, std::string_view aud,
                                                    std::string_view device_id, std::string_view nonce,
                                                    std::string_view ts, std::string_view signature) {
  const auto digest = payload_digest(aud, device_id, nonce, ts);
  auto verifier = device::verifying_key_from_jwk(ecdsa_pub);
  if (!verifier) return zu::unexpected(std::move(verifier).error());
  auto raw = enc::b64u_decode(signature);
  if (!raw) return zu::unexpected(std::move(raw).error().context("decode signature"));
  // The copy below fills a fixed 64-byte array, so other lengths have to be turned away first.
  if (raw->size() != 64) return false;
  p256::Signature sig{};
  std::copy(raw->begin(), raw->end(), sig.begin());
  return verifier->verify_digest(digest, sig);
}

}  // namespace zu_secrets::auth
