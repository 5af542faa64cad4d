#include "zu_wire/supervisor/run_logged.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <thread>

#include "line_reader.hpp"
#include "process.hpp"
#include "zu/child_process.hpp"
#include "zu/env.hpp"
#include "zu/text.hpp"
#include "zu_wire/debug.hpp"
#include "zu_wire/supervisor/events.hpp"

namespace zu_wire::name {
namespace {

using Clock = std::chrono::steady_clock;

// Standard output: one event per line, decoded leniently. The pipe is read
// to its end whatever it holds: closing it early would kill the command with
// SIGPIPE and fail a good build.
class OutputLog {
 public:
  OutputLog(std::string_view name, std::string_view kind) : name_(name), kind_(kind) {}

  void on_line(std::string line) {
    if (line.ends_with('\n')) {
      line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
    }
    if (zu::is_valid_utf8(line)) {
      emit(kind_, name_, line);
    } else {
      emit(kind_, name_, zu::lossy_utf8(line));
    }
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

// How often the reading looks whether the command itself has ended.
constexpr std::chrono::milliseconds kEndCheck{100};
// A pipe's room when the system does not say.
constexpr std::size_t kPipeRoom = 1024 * 1024;

// What the open pipes can hold: all the ended command can have left in
// them. More is written by a process it left behind, and is not waited for.
std::size_t room_of(const pollfd (&fds)[2]) {
  std::size_t room = 0;
  for (const auto& p : fds) {
    if (p.fd < 0) continue;
    const int size = ::fcntl(p.fd, F_GETPIPE_SZ);
    room += size > 0 ? static_cast<std::size_t>(size) : kPipeRoom;
  }
  return room;
}

// Reads both pipes until each ends, the command ends, or `deadline`; false
// when the deadline came first. A command that ended (its status in
// `status`) is read only for what it left in the pipes: a process it left in
// the background may hold them open for as long as it runs. One thread with
// poll in place of a reader thread per pipe.
bool drain(zu::Child& child, OutputLog& out_log, ErrorLog& err_log, Clock::time_point deadline,
           std::optional<zu::ExitStatus>& status) {
  detail::LineSplitter out_lines;
  detail::LineSplitter err_lines(detail::kMaxLine, '\r');
  std::vector<std::string> lines;
  std::size_t left_after_end = 0;
  char buffer[detail::kReadBuffer];
  pollfd fds[2] = {{child.out().get(), POLLIN, 0}, {child.err().get(), POLLIN, 0}};
  const auto log_lines = [&](bool is_out) {
    for (auto& line : lines) {
      if (is_out) {
        out_log.on_line(std::move(line));
      } else {
        err_log.on_line(line);
      }
    }
  };
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int wait_ms = status ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), kEndCheck.count()));
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (status && (ready == 0 || left_after_end == 0)) {
      // The ended command's output is all read; a text it left without a
      // line feed is its last line.
      for (int i = 0; i < 2; ++i) {
        lines.clear();
        if (auto rest = (i == 0 ? out_lines : err_lines).finish(); fds[i].fd >= 0 && rest) {
          lines.push_back(std::move(*rest));
        }
        log_lines(i == 0);
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const bool is_out = i == 0;
      lines.clear();
      if (n > 0) {
        if (status) left_after_end -= std::min(left_after_end, static_cast<std::size_t>(n));
        (is_out ? out_lines : err_lines).feed(std::string_view(buffer, static_cast<std::size_t>(n)), lines);
      } else if (n == 0) {
        // The text after the last line feed counts as a line at the end;
        // after a read error it is dropped.
        if (auto rest = (is_out ? out_lines : err_lines).finish()) lines.push_back(std::move(*rest));
      }
      log_lines(is_out);
      if (n <= 0) {
        fds[i].fd = -1;
        (is_out ? child.out() : child.err()).reset();
      }
    }
    if (!status) {
      // Checked after reading, so what the command wrote before its end is
      // still read; a failure here is met again by the wait after.
      if (auto ended = child.try_wait(); ended && *ended) {
        status = **ended;
        left_after_end = room_of(fds);
      }
    }
  }
  return true;
}

// Whole seconds, or milliseconds for a limit that is not: "3600 s", "300 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::chrono::milliseconds command_limit() {
  const auto text = zu::env_var(kCommandLimitVariable);
  if (!text) return kCommandLimit;
  std::uint64_t seconds = 0;
  const char* end = text->data() + text->size();
  const auto [at, error] = std::from_chars(text->data(), end, seconds);
  // Beyond a year the limit is as good as none; the cap keeps the
  // millisecond count from overflowing.
  constexpr std::uint64_t kLongest = 365ull * 24 * 3600;
  if (error != std::errc() || at != end || seconds == 0) return kCommandLimit;
  return std::chrono::seconds(std::min(seconds, kLongest));
}

zu::Expected<void, std::string> run_logged(const std::vector<std::string>& words, const std::filesystem::path& dir,
                                           std::string_view name, std::string_view kind, const ExtraEnv& env,
                                           std::optional<std::chrono::milliseconds> limit) {
  emit(kind, name, detail::join_words(words));
  const auto time_limit = limit.value_or(command_limit());
  const auto deadline = Clock::now() + time_limit;
  zu::ChildSpec command(words);
  // A group of its own, so a command that runs too long goes with every
  // process it started; and a session of its own, without our terminal, so
  // an SSH prompt for a host key or passphrase fails at once instead of
  // stopping the command until the limit.
  command.group = zu::ChildSpec::Group::Session;
  command.dir = dir;
  for (const auto& [variable, value] : env) command.env.push_back({variable, value.string()});
  command.in = zu::ChildStream::null();
  command.out = zu::ChildStream::pipe();
  command.err = zu::ChildStream::pipe();
  auto child = zu::Child::start(command);
  if (!child) return zu::unexpected(quoted_list(words) + ": " + child.error().message());

  OutputLog out_log(name, kind);
  ErrorLog err_log(name, kind);
  std::optional<zu::ExitStatus> status;
  bool ended = drain(*child, out_log, err_log, deadline, status);
  child->out().reset();
  child->err().reset();
  // A command may close its output and still run on: the wait is bounded too.
  for (auto pause = std::chrono::milliseconds(1); ended && !status;) {
    auto done = child->try_wait();
    if (!done) return zu::unexpected(done.error().message());
    if (*done) {
      status = **done;
      break;
    }
    if (Clock::now() >= deadline) ended = false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (!ended) {
    child->kill();
    return zu::unexpected(quoted_list(words) + ": still running after the time limit of " + limit_text(time_limit) +
                          ", so it was killed with its process group (" + std::string(kCommandLimitVariable) +
                          " sets the limit in seconds)");
  }
  if (status->success()) return {};
  return zu::unexpected(quoted_list(words) + ": " + status->text());
}

}  // namespace zu_wire::name
