/*
 * Clears secrets from memory before their buffers are shrunk or replaced, using OPENSSL_cleanse
 * because a compiler may drop a plain memset.
 */
#include "zu_secrets/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <string>

namespace zu_secrets {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void SecretBytes::wipe() { zu_secrets::wipe(std::span<std::uint8_t>(bytes_)); }

void SecretBytes::truncate(std::size_t size) {
  if (size >= bytes_.size()) return;
  // Must run before the resize, which leaves the cut-off bytes in the allocation.
  zu_secrets::wipe(std::span<std::uint8_t>(bytes_).subspan(size));
  bytes_.resize(size);  // shrinking keeps the allocation
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    // A fresh buffer: assigning into ours could keep the old allocation.
    std::vector<std::uint8_t> copy(other.bytes_);
    bytes_.swap(copy);
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    // Leaves the source empty, with no size that outlives its contents.
    other.bytes_.clear();
  }
  return *this;
}

// Content is compared without stopping at the first difference; a length mismatch returns at once.
bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace zu_secrets
