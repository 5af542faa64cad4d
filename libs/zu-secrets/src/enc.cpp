#include "zu_secrets/enc.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace zu_secrets::enc {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> b64_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kB64Alphabet[i])] = i;
  return table;
}
constexpr auto kB64Table = b64_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

zu::Error b64_error(std::string description) { return zu::Error("invalid base64url: " + description); }

zu::Error invalid_symbol(std::uint8_t byte, std::size_t offset) {
  return b64_error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// The bytes `n` characters of valid unpadded base64url decode to.
std::size_t decoded_size(std::size_t n) { return n / 4 * 3 + (n % 4 > 1 ? n % 4 - 1 : 0); }

// Checks `text` (trailing "=" already removed) in the order a strict
// decoder meets its faults; returns the decoded length.
zu::Expected<std::size_t, zu::Error> b64_check(std::string_view text) {
  const std::size_t n = text.size();
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // A lone final character is most often a stray line end: name it first.
  if (n % 4 == 1 && kB64Table[byte_at(n - 1)] == kInvalid) return zu::unexpected(invalid_symbol(byte_at(n - 1), n - 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (kB64Table[byte_at(i)] == kInvalid) return zu::unexpected(invalid_symbol(byte_at(i), i));
  }
  if (n % 4 == 1) return zu::unexpected(b64_error("Invalid input length: " + std::to_string(n)));
  // The bits of the last character that fall past the final byte must be zero.
  const std::uint8_t last = n == 0 ? 0 : kB64Table[byte_at(n - 1)];
  const std::uint8_t stray = n % 4 == 2 ? (last & 0x0F) : n % 4 == 3 ? (last & 0x03) : 0;
  if (stray != 0) {
    return zu::unexpected(b64_error("Invalid last symbol " + std::to_string(byte_at(n - 1)) + ", offset " +
                                    std::to_string(n - 1) + "."));
  }
  return decoded_size(n);
}

std::string_view strip_padding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

// Decodes `text` (trailing "=" already removed) into `out`, which holds its
// decoded size, in one pass without a branch per character. False when any
// character lies outside the alphabet, a final character is alone or has
// stray low bits: b64_check then names the fault. `out` is then garbage.
bool b64_decode_fast(std::string_view text, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Every valid value is below 64, so kInvalid leaves its top bits here.
  std::uint32_t bad = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t a = kB64Table[in[i]], b = kB64Table[in[i + 1]], c = kB64Table[in[i + 2]],
                        d = kB64Table[in[i + 3]];
    bad |= a | b | c | d;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
    out += 3;
  }
  const std::size_t rest = n - i;
  if (rest == 1) return false;
  if (rest >= 2) {
    const std::uint32_t a = kB64Table[in[i]], b = kB64Table[in[i + 1]];
    const std::uint32_t c = rest == 3 ? kB64Table[in[i + 2]] : 0;
    bad |= a | b | c;
    // The bits of the last character that fall past the final byte.
    bad |= rest == 2 ? (b & 0x0F) << 6 : (c & 0x03) << 6;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    out[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) out[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return (bad & ~std::uint32_t{63}) == 0;
}

// Decodes `text` (trailing "=" already removed) into `out` of its decoded size.
zu::Expected<void, zu::Error> b64_decode_sized(std::string_view text, std::span<std::uint8_t> out) {
  if (decoded_size(text.size()) == out.size() && b64_decode_fast(text, out.data())) return {};
  // The slow path: name the fault as a strict decoder meets it.
  auto checked = b64_check(text);
  if (!checked) return zu::unexpected(std::move(checked).error());
  return zu::unexpected(b64_error("decodes to " + std::to_string(*checked) + " bytes, not the " +
                                  std::to_string(out.size()) + " expected"));
}

}  // namespace

std::string hex_encode(zu::ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

zu::Expected<zu::Bytes, zu::Error> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return zu::unexpected(zu::Error("odd-length hex string"));
  zu::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return zu::unexpected(zu::Error("invalid hex char"));
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string b64u_encode(zu::ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Whole groups of three bytes written in place, then the tail.
  out.resize(bytes.size() / 3 * 4);
  char* at = out.data();
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *at++ = kB64Alphabet[(v >> 18) & 63];
    *at++ = kB64Alphabet[(v >> 12) & 63];
    *at++ = kB64Alphabet[(v >> 6) & 63];
    *at++ = kB64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
  }
  return out;
}

std::size_t b64u_decoded_size(std::string_view text) { return decoded_size(strip_padding(text).size()); }

zu::Expected<void, zu::Error> b64u_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  return b64_decode_sized(strip_padding(text), out);
}

zu::Expected<zu::Bytes, zu::Error> b64u_decode(std::string_view text) {
  text = strip_padding(text);
  zu::Bytes out(decoded_size(text.size()));
  if (auto decoded = b64_decode_sized(text, out); !decoded) return zu::unexpected(std::move(decoded).error());
  return out;
}

zu::Expected<SecretBytes, zu::Error> b64u_decode_secret(std::string_view text) {
  text = strip_padding(text);
  SecretBytes out(decoded_size(text.size()));
  if (auto decoded = b64_decode_sized(text, out.span()); !decoded) return zu::unexpected(std::move(decoded).error());
  return out;
}

}  // namespace zu_secrets::enc
