/*
 * Writes command output, secret bytes and error text to the standard streams, reporting failures
 * for standard output but not for standard error.
 */
#include "zu_iam/main/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zu_iam::main {

zu::Expected<void, zu::Error> write_stdout(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    // errno was cleared first, so an old value is not blamed; EIO stands in when the library set
    // none.
    int err = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    return zu::unexpected(zu::Error::from_errno(err).context("writing to standard output"));
  }
  return {};
}

zu::Expected<void, zu::Error> write_secret(zu::ByteView bytes) {
  // Text still in stdio's buffer must go out before bytes written directly to the descriptor.
  std::fflush(stdout);
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return zu::unexpected(zu::Error::from_errno(errno).context("writing secret to stdout"));
    }
    // A write may take only part of the bytes; the loop continues with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zu_iam::main
