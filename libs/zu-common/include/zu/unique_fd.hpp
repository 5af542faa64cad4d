#pragma once
// One owned file descriptor, and the few steps every owner of one needs.
// The system calls live in platform/posix/; this header includes none of
// the platform's headers.

#include <string_view>
#include <utility>

#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu {

// Closes its descriptor when dropped; moved, never copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; this object then holds none.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (a failure to close is ignored) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe with both ends close-on-exec, so a child that another thread starts
// at the same moment never inherits them: it would hold the pipe open.
Expected<Pipe, Error> make_pipe();

// Writes all of `bytes`, retrying short writes and interruptions.
Expected<void, Error> write_all(int fd, std::string_view bytes);

// Opens the null device on each of standard input, output and error that the
// program was started without. Otherwise the next file it opens takes that
// number, and what it prints (or reads) goes to that file. Opened for the
// other direction only, so a write to the output (or a read of the input)
// still fails with EBADF as on the closed number. Called first in main.
Expected<void, Error> fill_closed_standard_streams();

}  // namespace zu
