#pragma once
// Signed name bindings: "this short name stands for that node id", signed
// with an issuer's Ed25519 key and valid until an optional expiry. A node
// keeps the bindings it holds in a name book, names.json:
//
//   {"bindings": [{"body": {"name": "printer",
//                           "node_id": [32 numbers], "issuer": [32 numbers],
//                           "issued_at": 1700000000, "not_after": 0},
//                  "sig": "<128 hex>"}]}
//
// Signing bytes (99 + n bytes for a name of n bytes):
//   name-binding label (15) | n (u32 BE) | name | node_id (32) | issuer (32)
//   | issued_at (u64 BE) | not_after (u64 BE)
//
// Writers of the book take its lock (lock_book) around the whole load, push
// and save; readers need none, as save replaces the file whole.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu/file_lock.hpp"
#include "zu_identity/identity.hpp"
#include "zu_json/form.hpp"

namespace zu_iam_core::names {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxNameBytes = 63;
// The book is refused beyond the JSON store's bound.
inline constexpr std::size_t kMaxFileBytes = 64ull * 1024 * 1024;
// The longest a writer waits while another process changes the book.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

struct NameBinding {
  std::string name;
  Key node_id{};
  Key issuer{};
  std::uint64_t issued_at = 0;
  std::uint64_t not_after = 0;  // 0: never expires

  zu::Bytes signing_bytes() const;
  friend bool operator==(const NameBinding&, const NameBinding&) = default;
};

constexpr auto json_form(zu_json::Tag<NameBinding>) {
  using B = NameBinding;
  return zu_json::record<B>("NameBinding", zu_json::field("name", &B::name), zu_json::field("node_id", &B::node_id),
                            zu_json::field("issuer", &B::issuer), zu_json::field("issued_at", &B::issued_at),
                            zu_json::field("not_after", &B::not_after));
}

struct SignedNameBinding {
  NameBinding body;
  std::string sig;  // 128 hex digits; either case is accepted

  // Not expired at `now` (the not_after second itself still counts), then
  // "bad signature hex", "signature wrong length", or the Ed25519 failure.
  zu::Expected<void, zu::Error> verify(std::uint64_t now) const;
  friend bool operator==(const SignedNameBinding&, const SignedNameBinding&) = default;
};

constexpr auto json_form(zu_json::Tag<SignedNameBinding>) {
  using S = SignedNameBinding;
  return zu_json::record<S>("SignedNameBinding", zu_json::field("body", &S::body), zu_json::field("sig", &S::sig));
}

struct NameBook {
  std::vector<SignedNameBinding> bindings;  // file order decides ties

  // A missing file is an empty book (a link to a missing file is not); other
  // failures are "reading {path}" or "parsing {path}" above the cause.
  static zu::Expected<NameBook, zu::Error> load(const std::filesystem::path& path);
  // Creates the parent folder, then replaces the file whole (a temporary
  // file of its own, flushed, renamed over it; 0600). Failures are
  // "create folder {folder}" or "writing {path}" above the cause. A book
  // over kMaxFileBytes, which would not load, is refused with nothing written.
  zu::Expected<void, zu::Error> save(const std::filesystem::path& path) const;
  // Drops this name's bindings by the same issuer, then appends: the later
  // binding by one issuer replaces the earlier.
  void push(SignedNameBinding binding);
  // The node id of the newest binding of `name` by a trusted issuer that
  // verifies at `now`; later entries win ties. Never fails.
  std::optional<Key> resolve(std::string_view name, std::span<const Key> trusted, std::uint64_t now) const;

  friend bool operator==(const NameBook&, const NameBook&) = default;
};

constexpr auto json_form(zu_json::Tag<NameBook>) {
  return zu_json::record<NameBook>("NameBook", zu_json::field("bindings", &NameBook::bindings));
}

// The writers' lock of the book at `path`: the file "<book name>.lock"
// beside it, its folder created. Held from before load until after save, so
// that two processes binding at once each keep their binding. When another
// process holds it for longer than `wait`: "locking {lock path}" above the
// lock's own message.
zu::Expected<zu::FileLock, zu::Error> lock_book(const std::filesystem::path& path,
                                                std::chrono::milliseconds wait = kLockWait);

// 1 to 63 bytes of a-z, 0-9 and "-", no hyphen first or last.
bool valid_name(std::string_view name);

// "invalid name '{}': must be [a-z0-9-], 1..=63 bytes, no edge hyphen".
zu::Expected<SignedNameBinding, zu::Error> issue_binding(const zu_identity::Identity& identity, std::string_view name,
                                                         const Key& node_id, std::uint64_t issued_at,
                                                         std::uint64_t not_after);

}  // namespace zu_iam_core::names
