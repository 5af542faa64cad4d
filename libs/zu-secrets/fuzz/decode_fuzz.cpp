// Untrusted texts the vault reads: base64url and hex fields, the device key
// file, record canonical text and the time stamps of timed MACs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zu_json/json.hpp"
#include "zu_secrets/auth.hpp"
#include "zu_secrets/device.hpp"
#include "zu_secrets/enc.hpp"
#include "zu_secrets/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = zu_secrets::enc::b64u_decode(text)) {
    // Whatever decodes must encode back to the same text without padding.
    std::string_view unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    if (zu_secrets::enc::b64u_encode(*bytes) != unpadded) __builtin_trap();
  }
  // Decoding into a buffer agrees with decoding into a new one.
  zu::Bytes into(zu_secrets::enc::b64u_decoded_size(text));
  auto into_ok = zu_secrets::enc::b64u_decode_into(text, into);
  auto fresh = zu_secrets::enc::b64u_decode(text);
  if (static_cast<bool>(into_ok) != static_cast<bool>(fresh)) __builtin_trap();
  if (fresh ? *fresh != into : into_ok.error().message() != fresh.error().message()) __builtin_trap();
  (void)zu_secrets::enc::hex_decode(text);
  (void)zu_secrets::auth::parse_rfc3339_ms(text);
  if (auto key = zu_secrets::device::DeviceKey::from_json(text)) {
    (void)key->id_matches();
    (void)zu_secrets::device::public_from_jwk(key->ecdh_pub);
    (void)zu_secrets::device::secret_from_jwk(key->ecdsa_priv);
    auto again = zu_secrets::device::DeviceKey::from_json(key->to_json());
    if (!again || !(*again == *key)) __builtin_trap();
  }
  if (auto value = zu_json::parse(text)) {
    if (auto canonical = zu_secrets::records::stable_stringify_record(*value)) {
      if (!zu_json::parse(*canonical)) __builtin_trap();
    }
  }
  return 0;
}
