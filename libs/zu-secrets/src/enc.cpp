#include "zu_secrets/enc.hpp"

#include <array>
#include <cstdint>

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
  return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
}

std::string_view strip_padding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

// Decodes checked text into `out` (already sized).
void b64_decode_into(std::string_view text, std::uint8_t* out) {
  const auto value = [&](std::size_t i) { return std::uint32_t{kB64Table[static_cast<unsigned char>(text[i])]}; };
  // Whole groups of four characters first: three bytes each.
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const std::uint32_t v = (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
    *out++ = static_cast<std::uint8_t>(v >> 16);
    *out++ = static_cast<std::uint8_t>(v >> 8);
    *out++ = static_cast<std::uint8_t>(v);
  }
  text.remove_prefix(i);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (char c : text) {
    acc = (acc << 6) | kB64Table[static_cast<unsigned char>(c)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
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

zu::Expected<zu::Bytes, zu::Error> b64u_decode(std::string_view text) {
  text = strip_padding(text);
  auto size = b64_check(text);
  if (!size) return zu::unexpected(std::move(size).error());
  zu::Bytes out(*size);
  b64_decode_into(text, out.data());
  return out;
}

zu::Expected<SecretBytes, zu::Error> b64u_decode_secret(std::string_view text) {
  text = strip_padding(text);
  auto size = b64_check(text);
  if (!size) return zu::unexpected(std::move(size).error());
  SecretBytes out(*size);
  b64_decode_into(text, out.data());
  return out;
}

}  // namespace zu_secrets::enc
