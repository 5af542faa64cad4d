// The Secret Service backend on a machine where no keyring can be reached.
// Nothing else in this program talks to a session bus, so each case meets
// the bus it names afresh.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "printer_pair/credential_store.hpp"
#include "printer_pair/credentials.hpp"
#include "zu_testing/program.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace printer_pair {
namespace {

using zu_testing::ScopedEnv;

// A session bus on which no keyring runs (no service can be started on it),
// at `socket`. It is kept to the end of the program: the connection that
// reached it must not see it go.
bool start_bare_bus(const std::filesystem::path& dir, const std::filesystem::path& socket) {
  const auto config = dir / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  zu_testing::BackgroundOptions options;
  options.err_path = dir / "bus.log";
  auto daemon = zu_testing::Background::start({"dbus-daemon", "--nofork", "--config-file=" + config.string()}, options);
  if (!daemon) return false;
  static auto* kept = new zu_testing::Background(std::move(*daemon));
  for (int i = 0; i < 200 && kept->running(); ++i) {
    std::error_code ec;
    if (std::filesystem::exists(socket, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(PrinterPairSecretServiceUnreachable, TheMessageSaysToStartAKeyring) {
  zu_testing::TempDir tmp;
  ScopedEnv env;
  env.set("USER", "tester").unset("DISPLAY").set("XDG_RUNTIME_DIR", tmp.path().string());
  const auto entry = credentials::entry(0).value();

  struct Case {
    const char* what;
    std::optional<std::string> bus;
  };
  const auto bare = tmp.path() / "bare-bus";
  // The bare bus comes last: the program keeps its connection to it.
  const Case cases[] = {
      {"no session bus", std::nullopt},
      {"a session bus that is gone", "unix:path=" + (tmp.path() / "gone").string()},
      {"a session bus without a keyring", "unix:path=" + bare.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bus && c.bus->ends_with("bare-bus")) {
      ASSERT_TRUE(start_bare_bus(tmp.path(), bare)) << zu_testing::read_file_text(tmp.path() / "bus.log");
    }
    env.set("DBUS_SESSION_BUS_ADDRESS", c.bus);
    auto read = platform_credential_store().read(entry);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().rfind("no Secret Service (desktop keyring) could be reached (", 0), 0u) << read.error();
    EXPECT_TRUE(read.error().ends_with("); start a keyring such as GNOME Keyring or KWallet, then try again"))
        << read.error();
    auto loaded = credentials::load(platform_credential_store());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "Credential Manager: " + read.error());
  }
}

}  // namespace
}  // namespace printer_pair
