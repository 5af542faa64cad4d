/*
 * Gives tests their files, a virtual display and the environment for a window run. Xvfb reports
 * the display it chose through a pipe, and window_env passes that display on, so the server object
 * must be up first and outlive the window. The folder helpers derive their paths from values
 * compiled in.
 */
#include "test_support.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zu_net_test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_text(const fs::path& path, const std::string& text) {
  // A bare file name has no parent, and create_directories would be handed an empty path.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_script(const fs::path& path, const std::string& text) {
  write_text(path, text);
  // Replaces the whole mode: 0750, with nothing for others.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// "a%2Bb+c" becomes "a+b c". A "%" with fewer than two characters after it is copied as it stands,
// while "%zz" makes std::stoi throw.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Xvfb::Xvfb() {
  auto display_pipe = zu::make_pipe();
  if (!display_pipe) {
    error_ = "pipe failed: " + display_pipe.error().message();
    return;
  }
  // With -displayfd the server picks a free display itself and writes its number to descriptor 3,
  // so parallel tests need not agree on one.
  zu::ChildSpec spec({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
  spec.in = zu::ChildStream::null();
  spec.out = zu::ChildStream::null();
  spec.err = zu::ChildStream::null();
  spec.pass_fds = {{display_pipe->write.get(), 3}};
  auto started = zu::Child::start(spec);
  // Our copy of the write end must be closed, or a server that dies early would never show up as
  // end of file on the read end.
  display_pipe->write.reset();
  if (!started) {
    error_ = "cannot start Xvfb: " + started.error().message();
    return;
  }
  server_.emplace(std::move(*started));
  std::string number;
  pollfd p{display_pipe->read.get(), POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    // A timeout or an interrupted poll only goes round again; the 30-second deadline ends the
    // wait.
    if (::poll(&p, 1, 500) <= 0) continue;
    char c;
    ssize_t n = ::read(display_pipe->read.get(), &c, 1);
    // The number ends with a newline: "7" and a newline give ":7".
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  if (number.empty()) {
    // `server_` is already set here, so the destructor still stops a server that started but
    // stayed mute.
    error_ = "Xvfb did not report a display";
    return;
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (!server_) return;
  server_->signal(SIGTERM);
  (void)server_->wait();
}

zu_testing::EnvChanges window_env(const Xvfb& x, const fs::path& home) {
  // LeakSanitizer takes its options as one string joined by colons.
  std::string lsan = "suppressions=" + (source_dir() / "tests/lsan.supp").string() + ":print_suppressions=0";
  return {
      {"DISPLAY", x.display()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"NO_AT_BRIDGE", "1"},
      // No session bus: otherwise GLib starts one (and the accessibility bus
      // with it) that outlives the test.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-session-bus").string()},
      {"LSAN_OPTIONS", lsan},
  };
}

fs::path zu_net_binary() { return fs::path(ZU_NET_BINARY); }
fs::path source_dir() { return fs::path(ZU_NET_SOURCE_DIR); }
fs::path repo_dir() { return source_dir().parent_path().parent_path(); }

std::optional<fs::path> built_zu_iam() {
  // From /b/apps/zu-net/zu-net this leads to /b/apps/zu-iam/zu-iam.
  fs::path candidate = fs::path(ZU_NET_BINARY).parent_path().parent_path() / "zu-iam" / "zu-iam";
  std::error_code ec;
  // With the error code, a missing file gives none instead of an exception.
  if (fs::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace zu_net_test

namespace zu_net_test {

// Works on bytes, so a two-byte UTF-8 letter becomes "__", and "a/b c" becomes "a_b_c". Different
// texts can share a label.
std::string label(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (out.size() == 40) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    out.push_back(keep ? c : '_');
  }
  return out.empty() ? "empty" : out;
}

}  // namespace zu_net_test
