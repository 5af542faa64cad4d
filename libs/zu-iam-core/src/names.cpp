/*
 * Ties names to node keys through records signed by an issuer, and keeps them in a JSON book.
 * Issuing checks the name and signs a fixed byte layout; the book is loaded, added to and saved
 * whole, and resolving picks the newest binding that verifies under a trusted issuer. Adding a
 * binding checks no signature; that happens on resolving. Loading and saving take no lock
 * themselves, so a caller that changes the book holds lock_book() across load, push and save.
 */
#include "zu_iam_core/names.hpp"

#include <cerrno>
#include <cstring>

#include "zu/domain_tags.hpp"
#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu_json/json.hpp"

namespace zu_iam_core::names {
namespace fs = std::filesystem;
namespace {

// Each step writes a known number of bytes at `at` and returns the next free
// place. The buffer is sized once up front: g++ 12 at -O3 misreads growing
// vector inserts here as overflowing writes.
std::uint8_t* put_raw(std::uint8_t* at, const void* data, std::size_t size) {
  // An empty view may have a null pointer, which memcpy should not be given even for zero bytes.
  if (size != 0) std::memcpy(at, data, size);
  return at + size;
}

// Writes the low N bytes, most significant first: 258 with N = 4 gives 00 00 01 02.
template <std::size_t N>
std::uint8_t* put_be(std::uint8_t* at, std::uint64_t v) {
  for (std::size_t i = 0; i < N; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * (N - 1 - i)));
  return at + N;
}

}  // namespace

zu::Bytes NameBinding::signing_bytes() const {
  const std::string_view label = zu::tags::kNameBinding;
  // The sum must match the steps below. A field written but not counted would run past the end;
  // one counted but not written would leave zero bytes under the signature.
  zu::Bytes out(label.size() + 4 + name.size() + node_id.size() + issuer.size() + 8 + 8);
  std::uint8_t* at = out.data();
  at = put_raw(at, label.data(), label.size());
  // Marks where the name ends and the node id begins: "bob" is written as 00 00 00 03 62 6f 62.
  at = put_be<4>(at, static_cast<std::uint32_t>(name.size()));
  at = put_raw(at, name.data(), name.size());
  at = put_raw(at, node_id.data(), node_id.size());
  at = put_raw(at, issuer.data(), issuer.size());
  at = put_be<8>(at, issued_at);
  put_be<8>(at, not_after);
  return out;
}

zu::Expected<void, zu::Error> SignedNameBinding::verify(std::uint64_t now) const {
  // Zero means no end. The last second is included: with not_after 1000 the binding holds at 1000
  // and fails at 1001, whereas an attestation already fails at its expiry time.
  if (body.not_after != 0 && now > body.not_after) {
    return zu::unexpected(zu::Error("name binding for '" + body.name + "' expired"));
  }
  auto raw = zu::hex_decode(sig);
  if (!raw) return zu::unexpected(zu::Error("bad signature hex"));
  // Must come before the span below, which takes 64 bytes for granted.
  if (raw->size() != 64) return zu::unexpected(zu::Error("signature wrong length"));
  return zu_identity::verify(body.issuer, body.signing_bytes(), std::span<const std::uint8_t, 64>(raw->data(), 64));
}

// An absent book is an empty one, but a link whose target is gone is an error. A blank file gets
// no special treatment and goes to the parser.
zu::Expected<NameBook, zu::Error> NameBook::load(const fs::path& path) {
  auto bytes = zu::read_file(path, kMaxFileBytes);
  if (!bytes) {
    if (zu::no_file_at(bytes.error().os_code(), path)) return NameBook{};
    if (bytes.error().os_code() == ENOENT) {
      return zu::unexpected(zu::Error(std::string(zu::kDanglingLinkText)).context("reading " + path.string()));
    }
    return zu::unexpected(std::move(bytes).error().context("reading " + path.string()));
  }
  auto book = zu_json::from_bytes<NameBook>(*bytes);
  if (!book) return zu::unexpected(book.error().to_error().context("parsing " + path.string()));
  return std::move(*book);
}

zu::Expected<void, zu::Error> NameBook::save(const fs::path& path) const {
  const std::string text = zu_json::to_pretty(*this);
  // A book past the load bound would fail every later bind, resolve and list.
  if (text.size() > kMaxFileBytes) {
    return zu::unexpected(zu::Error("the name book would take " + std::to_string(text.size()) + " bytes, more than the " +
                                    std::to_string(kMaxFileBytes) + " it can be read back from; nothing was written"));
  }
  // A bare file name has no parent, so there is no folder to make.
  if (path.has_parent_path()) {
    if (auto made = zu::create_dirs(path.parent_path(), zu::kSecretDirMode); !made) {
      return zu::unexpected(std::move(made).error().context("create folder " + path.parent_path().string()));
    }
  }
  // Replaced whole: an interrupted write must not leave a book that no
  // longer loads.
  auto written = zu::replace_file(path, zu::as_bytes(text), zu::kSecretFileMode);
  if (!written) return zu::unexpected(std::move(written).error().context("writing " + path.string()));
  return {};
}

// Holds one binding per name and issuer: a new one replaces that pair's old one whatever their
// issue times, while other issuers' bindings for the same name stay.
void NameBook::push(SignedNameBinding binding) {
  // Has to run before the move below, since the comparison still reads the new binding.
  std::erase_if(bindings, [&](const SignedNameBinding& held) {
    return held.body.name == binding.body.name && held.body.issuer == binding.body.issuer;
  });
  bindings.push_back(std::move(binding));
}

std::optional<Key> NameBook::resolve(std::string_view name, std::span<const Key> trusted, std::uint64_t now) const {
  if (trusted.empty()) return std::nullopt;
  const SignedNameBinding* winner = nullptr;
  for (const auto& binding : bindings) {
    if (binding.body.name != name) continue;
    bool is_trusted = false;
    for (const Key& key : trusted) is_trusted = is_trusted || key == binding.body.issuer;
    // Trust is settled first, so signatures of unknown issuers are not checked. Expired bindings
    // drop out here as well: an older one still in force wins over a newer one that has ended.
    if (!is_trusted || !binding.verify(now)) continue;
    // On equal times the later entry wins: issue times 100, 200, 200 pick the third.
    if (winner == nullptr || binding.body.issued_at >= winner->body.issued_at) winner = &binding;
  }
  if (winner == nullptr) return std::nullopt;
  return winner->body.node_id;
}

// The lock lasts as long as the caller keeps the returned object. The folder is made first because
// the lock file lies in it and may be needed before any book was saved.
zu::Expected<zu::FileLock, zu::Error> lock_book(const fs::path& path, std::chrono::milliseconds wait) {
  fs::path lock_path = path;
  lock_path += ".lock";
  if (path.has_parent_path()) {
    if (auto made = zu::create_dirs(path.parent_path(), zu::kSecretDirMode); !made) {
      return zu::unexpected(std::move(made).error().context("create folder " + path.parent_path().string()));
    }
  }
  auto lock = zu::FileLock::acquire(lock_path, zu::kSecretFileMode, wait);
  if (!lock) return zu::unexpected(std::move(lock).error().context("locking " + lock_path.string()));
  return std::move(*lock);
}

bool valid_name(std::string_view name) {
  // The empty check comes first, as front() and back() need at least one character. Inner hyphens
  // pass, even doubled: "a--b" is valid, "-a" is not.
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

zu::Expected<SignedNameBinding, zu::Error> issue_binding(const zu_identity::Identity& identity, std::string_view name,
                                                         const Key& node_id, std::uint64_t issued_at,
                                                         std::uint64_t not_after) {
  if (!valid_name(name)) {
    return zu::unexpected(zu::Error("invalid name '" + std::string(name) +
                                    "': must be [a-z0-9-], 1..=" + std::to_string(kMaxNameBytes) +
                                    " bytes, no edge hyphen"));
  }
  SignedNameBinding signed_binding;
  // The issuer is the signing identity's own key, the one verify() checks against. The body must
  // be complete before the next step, which signs every field of it.
  signed_binding.body = NameBinding{std::string(name), node_id, identity.public_key(), issued_at, not_after};
  const auto sig = identity.sign(signed_binding.body.signing_bytes());
  signed_binding.sig = zu::hex_encode(sig);
  return signed_binding;
}

}  // namespace zu_iam_core::names
