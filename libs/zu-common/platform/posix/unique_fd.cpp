#include "zu/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zu {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Expected<Pipe, Error> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(Error::from_errno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Expected<void, Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<void, Error> fill_closed_standard_streams() {
  const auto failed = [](int err) {
    return unexpected(Error::from_errno(err).context("opening /dev/null in place of a closed standard stream"));
  };
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The other way round: a write to output (or a read of input) still fails.
    // Lower numbers are open by now, so this is normally `fd` itself.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened < 0) return failed(errno);
    if (opened == fd) continue;
    const bool moved = ::dup2(opened, fd) == fd;
    const int err = errno;
    ::close(opened);
    if (!moved) return failed(err);
  }
  return {};
}

}  // namespace zu
