#pragma once
// A byte buffer for key material: wiped (OPENSSL_cleanse) when it is
// destroyed or overwritten. Its size is fixed at construction and can only
// shrink, so the buffer never reallocates and leaves no stale copy behind; a
// move hands the buffer over whole.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zu/bytes.hpp"

namespace zu_secrets {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(zu::ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  zu::ByteView view() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }
  operator zu::ByteView() const { return bytes_; }

  // Keeps the first `size` bytes (at most size()) and wipes the rest, in place:
  // a value decrypted in its own ciphertext's buffer drops the tag this way.
  void truncate(std::size_t size);

  // Constant-time comparison of equal-length buffers.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

}  // namespace zu_secrets
