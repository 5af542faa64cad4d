#include "zu_identity/identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu/random.hpp"
#include "zu/unique_fd.hpp"

namespace zu_identity {
namespace fs = std::filesystem;
namespace {

void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();  // no usable crypto library: nothing can be signed or checked
}

// Anything larger than this is certainly not a key file; don't read it all.
constexpr std::size_t kReadBound = 4096;

zu::Error corrupt(const fs::path& path) {
  return zu::Error("corrupt key file \xE2\x80\x94 delete " + path.string() + " and restart");
}

zu::Error not_regular(const fs::path& path) {
  return zu::Error(path.string() + " is not a regular file \xE2\x80\x94 remove it and restart");
}

// The key file's bytes. Opened without blocking and refused unless it is a
// regular file: a FIFO or device at the key's path would otherwise stall or
// feed every command that loads the key. More than kReadBound bytes fail with
// EFBIG.
zu::Expected<zu::Bytes, zu::Error> read_key_file(const fs::path& path) {
  zu::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return zu::unexpected(zu::Error::from_errno(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return zu::unexpected(zu::Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return zu::unexpected(not_regular(path));
  // One found open to others (restored from a copy, made by another tool)
  // is closed to them before its key is used; on a read-only mount nobody
  // can change it.
  if (auto narrowed = zu::narrow_open_file(fd.get(), st.st_mode, zu::kSecretFileMode);
      !narrowed && narrowed.error().os_code() != EROFS) {
    return zu::unexpected(zu::Error(path.string() + " is open to other users and could not be closed to them (" +
                                    narrowed.error().message() + ") \xE2\x80\x94 make it 0600 and restart"));
  }
  zu::Bytes out(kReadBound + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      sodium_memzero(out.data(), out.size());
      return zu::unexpected(zu::Error::from_errno(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kReadBound) {
    sodium_memzero(out.data(), out.size());
    return zu::unexpected(zu::Error::from_errno(EFBIG));
  }
  out.resize(got);
  return out;
}

}  // namespace

Identity Identity::from_secret_bytes(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Identity id;
  crypto_sign_seed_keypair(id.public_key_.data(), id.secret_.data(), seed.data());
  return id;
}

Identity::Identity(const Identity& other) : secret_(other.secret_), public_key_(other.public_key_) {}

Identity& Identity::operator=(const Identity& other) {
  secret_ = other.secret_;
  public_key_ = other.public_key_;
  return *this;
}

Identity::~Identity() { sodium_memzero(secret_.data(), secret_.size()); }

zu::Expected<Identity, zu::Error> Identity::load_or_generate(const fs::path& folder) {
  if (auto made = zu::create_dirs(folder, zu::kSecretDirMode); !made) return zu::unexpected(made.error());
  // One made earlier with looser rights is closed to others now: whoever may
  // write in it could swap the key for one of theirs. On a read-only mount
  // nobody can.
  if (auto closed = folder.empty() ? zu::Expected<void, zu::Error>() : zu::close_to_others(folder);
      !closed && closed.error().os_code() != EROFS) {
    return zu::unexpected(zu::Error(folder.string() + " is open to other users and could not be closed to them (" +
                                    closed.error().message() + ") \xE2\x80\x94 make it 0700 and restart"));
  }
  const fs::path path = folder / kKeyFileName;

  // Two rounds at most: when another process creates the key between our
  // read and our write, the second round loads the one that won.
  for (int round = 0; round < 2; ++round) {
    auto content = read_key_file(path);
    if (content) {
      if (content->size() != 32) {
        sodium_memzero(content->data(), content->size());
        return zu::unexpected(corrupt(path));
      }
      Identity id = from_secret_bytes(std::span<const std::uint8_t, 32>(content->data(), 32));
      sodium_memzero(content->data(), content->size());
      return id;
    }
    if (content.error().os_code() == EFBIG) return zu::unexpected(corrupt(path));
    // Only a missing file may be replaced by a new key: any other failure
    // could hide a key that exists.
    if (content.error().os_code() != ENOENT || round > 0) return zu::unexpected(content.error());

    Seed seed;
    if (auto r = zu::random_bytes(seed); !r) return zu::unexpected(r.error());
    auto created = zu::create_file_once(path, seed, zu::kSecretFileMode);
    if (!created) {
      sodium_memzero(seed.data(), seed.size());
      return zu::unexpected(created.error());
    }
    if (*created) {
      Identity id = from_secret_bytes(seed);
      sodium_memzero(seed.data(), seed.size());
      return id;
    }
    sodium_memzero(seed.data(), seed.size());
  }
  return zu::unexpected(zu::Error::from_errno(ENOENT));
}

std::string Identity::node_id_hex() const { return zu::hex_encode(public_key_); }

Signature Identity::sign(zu::ByteView message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

zu::Expected<void, zu::Error> verify(std::span<const std::uint8_t, 32> public_key, zu::ByteView message,
                                     std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) != 0) {
    return zu::unexpected(zu::Error("signature verification failed"));
  }
  return {};
}

}  // namespace zu_identity
