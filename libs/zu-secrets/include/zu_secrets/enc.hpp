#pragma once
// The vault's two text forms of byte strings: lower-case hexadecimal and
// base64url without padding (RFC 4648 section 5).
//
// Decoding base64url is strict: after every trailing "=" is removed, the rest
// must be unpadded base64url with no character outside the alphabet, no lone
// final character and no stray low bits in the last character. Its errors
// read "invalid base64url: " and one of
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid input length: {length}"
//   "Invalid last symbol {byte}, offset {offset}."

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_secrets/secret_bytes.hpp"

namespace zu_secrets::enc {

std::string hex_encode(zu::ByteView bytes);

// Either case. "odd-length hex string", "invalid hex char".
zu::Expected<zu::Bytes, zu::Error> hex_decode(std::string_view text);

std::string b64u_encode(zu::ByteView bytes);

zu::Expected<zu::Bytes, zu::Error> b64u_decode(std::string_view text);

// The number of bytes `text` decodes to if it is valid (trailing "=" ignored).
std::size_t b64u_decoded_size(std::string_view text);

// b64u_decode into a buffer the caller sized with b64u_decoded_size, so that
// it can live on the stack or be a secret's own. Other sizes are refused
// ("decodes to {n} bytes, not the {m} expected"). After an error `out` holds
// no meaningful bytes.
zu::Expected<void, zu::Error> b64u_decode_into(std::string_view text, std::span<std::uint8_t> out);

// b64u_decode into a buffer that is wiped after use (private scalars).
zu::Expected<SecretBytes, zu::Error> b64u_decode_secret(std::string_view text);

}  // namespace zu_secrets::enc
