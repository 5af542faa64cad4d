#include "zu_wire/supervisor/run_logged.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "line_reader.hpp"
#include "process.hpp"
#include "zu/child_process.hpp"
#include "zu/text.hpp"
#include "zu_wire/debug.hpp"
#include "zu_wire/supervisor/events.hpp"

namespace zu_wire::name {
namespace {

// Standard output: one event per line, as long as the lines are UTF-8.
class OutputLog {
 public:
  OutputLog(std::string_view name, std::string_view kind) : name_(name), kind_(kind) {}

  // False once a line is not UTF-8: the rest is not read.
  bool on_line(std::string line) {
    if (line.ends_with('\n')) {
      line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
    }
    if (!zu::is_valid_utf8(line)) return false;
    emit(kind_, name_, line);
    return true;
  }

 private:
  std::string_view name_;
  std::string_view kind_;
};

// Error output: every non-empty text between carriage returns, mirrored
// and logged.
class ErrorLog {
 public:
  ErrorLog(std::string_view name, std::string_view kind) : name_(name), kind_(kind) {}

  void on_line(std::string_view raw) {
    const std::string line = zu::lossy_utf8(raw);
    std::string_view rest = line;
    for (;;) {
      const auto cr = rest.find('\r');
      const std::string_view piece = zu::trim_unicode(rest.substr(0, cr));
      if (!piece.empty()) {
        std::string mirrored(kind_);
        mirrored += ' ';
        mirrored += name_;
        mirrored += ": ";
        mirrored += piece;
        process::say(mirrored);
        emit(kind_, name_, piece);
      }
      if (cr == std::string_view::npos) break;
      rest.remove_prefix(cr + 1);
    }
  }

 private:
  std::string_view name_;
  std::string_view kind_;
};

// Reads both pipes until each ends (or, for standard output, is given up).
// One thread with poll in place of a reader thread per pipe.
void drain(zu::Child& child, OutputLog& out_log, ErrorLog& err_log) {
  detail::LineSplitter out_lines;
  detail::LineSplitter err_lines(detail::kMaxLine, '\r');
  std::vector<std::string> lines;
  char buffer[detail::kReadBuffer];
  pollfd fds[2] = {{child.out().get(), POLLIN, 0}, {child.err().get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const bool is_out = i == 0;
      bool keep = n > 0;
      lines.clear();
      if (n > 0) {
        (is_out ? out_lines : err_lines).feed(std::string_view(buffer, static_cast<std::size_t>(n)), lines);
      } else if (n == 0) {
        // The text after the last line feed counts as a line at the end;
        // after a read error it is dropped.
        if (auto rest = (is_out ? out_lines : err_lines).finish()) lines.push_back(std::move(*rest));
      }
      for (auto& line : lines) {
        if (!is_out) {
          err_log.on_line(line);
        } else if (!out_log.on_line(std::move(line))) {
          keep = false;
          break;
        }
      }
      if (!keep) {
        fds[i].fd = -1;
        (is_out ? child.out() : child.err()).reset();
      }
    }
  }
}

}  // namespace

zu::Expected<void, std::string> run_logged(const std::vector<std::string>& words, const std::filesystem::path& dir,
                                           std::string_view name, std::string_view kind, const ExtraEnv& env) {
  emit(kind, name, detail::join_words(words));
  zu::ChildSpec command(words);
  command.dir = dir;
  for (const auto& [variable, value] : env) command.env.push_back({variable, value.string()});
  command.in = zu::ChildStream::null();
  command.out = zu::ChildStream::pipe();
  command.err = zu::ChildStream::pipe();
  auto child = zu::Child::start(command);
  if (!child) return zu::unexpected(quoted_list(words) + ": " + child.error().message());

  OutputLog out_log(name, kind);
  ErrorLog err_log(name, kind);
  drain(*child, out_log, err_log);
  child->out().reset();
  child->err().reset();

  const auto status = child->wait();
  if (!status) return zu::unexpected(status.error().message());
  if (status->success()) return {};
  return zu::unexpected(quoted_list(words) + ": " + status->text());
}

}  // namespace zu_wire::name
