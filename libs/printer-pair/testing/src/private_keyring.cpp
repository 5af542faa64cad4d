/*
 * The program passes through here twice. The first pass makes a scratch home, points the
 * environment at it and replaces itself with dbus-run-session, which starts the same program
 * again. The second pass finds the marker variable, starts the keyring daemon, waits for it and
 * runs the tests. When a step fails, the reason goes into a second variable that
 * keyring_unavailable() reads, and the tests still run so that they can skip.
 */
#include "printer_pair_testing/private_keyring.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "printer_pair_testing/child.hpp"

namespace printer_pair_testing {
namespace {

// Holds the scratch home's path, and its presence marks the second pass. An environment variable
// is used because it survives exec.
constexpr const char* kMarker = "ZU_TEST_PRIVATE_KEYRING";
constexpr const char* kUnavailable = "ZU_TEST_KEYRING_UNAVAILABLE";

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool secrets_on_bus(const std::filesystem::path& scratch) {
  const auto out = scratch / "name-has-owner.txt";
  // logged_to appends, so without this the replies of earlier polls would stay in the file and be
  // searched too.
  std::filesystem::remove(out);
  auto rc = zu_testing::Background::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                         "string:org.freedesktop.secrets"},
                                        logged_to(out), std::chrono::seconds(5));
  // dbus-send also exits with 0 when the answer is "boolean false", so the reply text has to be
  // checked as well.
  return rc && *rc == 0 && read_text(out).find("boolean true") != std::string::npos;
}

int inside(int argc, char** argv, int (*tests)(int, char**), const std::filesystem::path& home) {
  const auto log = home / "gnome-keyring.log";
  // --unlock reads the password from standard input, and --foreground keeps the daemon as our own
  // child, so that stop() below reaches it.
  auto daemon =
      zu_testing::Background::start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                    logged_to(log, std::string("zu-test-keyring-password")));
  if (!daemon) {
    ::setenv(kUnavailable, ("gnome-keyring-daemon: " + daemon.error()).c_str(), 1);
    return tests(argc, argv);
  }
  bool up = false;
  // Up to 200 polls with 50 ms pauses give the daemon at least ten seconds to claim its bus name.
  for (int i = 0; i < 200 && !up; ++i) {
    up = secrets_on_bus(home);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) ::setenv(kUnavailable, ("the keyring did not come up: " + read_text(log)).c_str(), 1);
  int status = tests(argc, argv);
  // The daemon goes first, since its log and keyring files are in the folder removed next.
  daemon->stop();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}

}  // namespace

std::string keyring_unavailable() {
  const char* why = std::getenv(kUnavailable);
  return why != nullptr ? why : "";
}

int run_with_private_keyring(int argc, char** argv, int (*tests)(int, char**)) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return tests(argc, argv);
  }
  if (const char* home = std::getenv(kMarker)) return inside(argc, argv, tests, home);

  std::string templ = (std::filesystem::temp_directory_path() / "zu-keyring-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `templ` then holds the real path.
  if (::mkdtemp(templ.data()) == nullptr) {
    ::setenv(kUnavailable, "no temporary folder", 1);
    return tests(argc, argv);
  }
  const std::filesystem::path home = templ;
  for (const char* sub : {".local/share", ".config", ".cache", "run"}) {
    std::filesystem::create_directories(home / sub);
  }
  ::chmod((home / "run").c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::setenv(kMarker, home.c_str(), 1);

  // The "--" ends dbus-run-session's own options, so `prog --gtest_filter=A` becomes
  // `dbus-run-session -- prog --gtest_filter=A` and the filter reaches the tests.
  std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  // Only reached when dbus-run-session cannot be run.
  ::setenv(kUnavailable, ("dbus-run-session: " + std::string(std::strerror(errno))).c_str(), 1);
  ::unsetenv(kMarker);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return tests(argc, argv);
}

}  // namespace printer_pair_testing
