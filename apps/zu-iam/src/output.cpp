#include "zu_iam/main/output.hpp"

#include <cerrno>
#include <cstdio>

namespace zu_iam::main {

zu::Expected<void, zu::Error> write_stdout(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    int err = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    return zu::unexpected(zu::Error::from_errno(err).context("writing to standard output"));
  }
  return {};
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zu_iam::main
