#include "zu/stderr_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <streambuf>

namespace zu {
namespace {

// Writes every character through at once: nothing is held back that a
// crash or an exit could lose.
class StderrBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      const ssize_t w = ::write(STDERR_FILENO, s + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    return done;
  }
};

}  // namespace

std::ostream& stderr_stream() {
  // Leaked on purpose: writes from destructors of other statics still work.
  static auto* stream = new std::ostream(new StderrBuf);
  return *stream;
}

}  // namespace zu
