/*
 * Draws random bytes from OpenSSL, reporting failure to the caller; an empty span succeeds without
 * a draw.
 */
#include "zu/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace zu {

Expected<void, Error> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its length as an int, so larger requests are split.
    std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return unexpected(Error("os random"));
    }
    done += chunk;
  }
  return {};
}

Expected<std::uint64_t, Error> random_u64() {
  std::uint8_t buf[8];
  auto r = random_bytes(buf);
  if (!r) return unexpected(r.error());
  std::uint64_t v;
  // Host byte order will do, as the bytes are random in either order.
  std::memcpy(&v, buf, sizeof v);
  return v;
}

}  // namespace zu
