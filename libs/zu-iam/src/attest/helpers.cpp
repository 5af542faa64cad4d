#include "zu_iam/attest/helpers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "zu/clock.hpp"
#include "zu/random.hpp"
#include "zu_secrets/enc.hpp"

extern char** environ;

namespace zu_iam::attest {

zu::Expected<std::string, zu::Error> random_b64u(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (auto filled = zu::random_bytes(bytes); !filled) {
    return zu::unexpected(std::move(filled).error().context("reading the system's random source"));
  }
  return zu_secrets::enc::b64u_encode(bytes);
}

std::uint64_t now_secs() { return zu::unix_s(); }

void open_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) return;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return;
  }
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reaped in the background: the sign-in goes on while the browser starts.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace zu_iam::attest
