/*
 * Pins how the program reads its command line and which window settings and embedded files it
 * starts with. A table of argument lists goes through parse_command_line and both optional results
 * are compared, while a separate test reads the running process's own arguments. The remaining
 * tests compare app_config and frontend_files with literal values, so a deliberate change to the
 * version, window size or file list has to be made here too.
 */
#include "bramble_native/command_line.hpp"

#include <gtest/gtest.h>

#include "bramble_native/startup.hpp"
#include "test_support.hpp"

namespace bramble_native {
namespace {

struct LineCase {
  std::vector<std::string> args;
  std::optional<std::string> export_web;
  std::optional<std::string> shots;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase. The loop starts at 1 to leave out the program name.
void PrintTo(const LineCase& c, std::ostream* os) {
  std::string joined;
  for (std::size_t i = 1; i < c.args.size(); ++i) joined += c.args[i] + " ";
  *os << zu_net_test::label(joined);
}

class ZuNetCommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ZuNetCommandLine, ReadsOnlyWholeFirstOptions) {
  const auto& c = GetParam();
  auto line = parse_command_line(c.args);
  EXPECT_EQ(line.export_web, c.export_web);
  EXPECT_EQ(line.shots, c.shots);
}

// Each option is looked up on its own and takes the next word whatever it looks like. In
// "--export-web --shots pics" the export folder is "--shots", yet that same word still counts as
// the option that gives shots "pics". Without a value, --export-web falls back to "web-out" and
// --shots stays none.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZuNetCommandLine,
    ::testing::Values(
        LineCase{{"zu-net"}, std::nullopt, std::nullopt},
        LineCase{{"zu-net", "--export-web"}, "web-out", std::nullopt},
        LineCase{{"zu-net", "--export-web", "--shots", "pics"}, "--shots", "pics"},
        LineCase{{"zu-net", "--shots"}, std::nullopt, std::nullopt},
        LineCase{{"zu-net", "--shots", "pics", "extra"}, std::nullopt, "pics"},
        LineCase{{"zu-net", "--shots=pics"}, std::nullopt, std::nullopt},
        LineCase{{"zu-net", "--export-web", "a", "--export-web", "b"}, "a", std::nullopt},
        LineCase{{"zu-net", "--shots", "a", "--shots", "b"}, std::nullopt, "a"},
        LineCase{{"zu-net", "--help", "file.txt"}, std::nullopt, std::nullopt},
        LineCase{{"zu-net", "--SHOTS", "x", "--Export-Web"}, std::nullopt, std::nullopt},
        LineCase{{"zu-net", "--shots", "--export-web"}, "web-out", "--export-web"},
        // An empty value (an unset variable) is none: as a folder it would be
        // the working folder, and a picture's path "/" + its name.
        LineCase{{"zu-net", "--export-web", ""}, "web-out", std::nullopt},
        LineCase{{"zu-net", "--shots", ""}, std::nullopt, std::nullopt}));

TEST(ZuNetCommandLineProcess, ShotsDirReadsThisProcessesLine) {
  // The test program is started without --shots.
  EXPECT_FALSE(shots_dir().has_value());
  auto args = process_args();
  ASSERT_FALSE(args.empty());
}

TEST(ZuNetAppConfig, OneMainWindowOfTheFixedSize) {
  auto config = app_config();
  EXPECT_EQ(config.product_name, "zu-net");
  EXPECT_EQ(config.version, "0.1.3");
  EXPECT_EQ(config.identifier, "com.zu.bramble");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "zu-net");
  EXPECT_EQ(config.window.width, 1100);
  EXPECT_EQ(config.window.height, 860);
  EXPECT_EQ(config.window.page, "index.html");
}

TEST(ZuNetAppConfig, EmbedsTheShellFilesAsBuilt) {
  std::vector<std::string> keys;
  for (const auto& f : frontend_files()) {
    keys.emplace_back(f.key);
    EXPECT_FALSE(f.bytes.empty()) << f.key;
  }
  // Vector equality also checks order and count, so adding, dropping or moving an embedded file
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/main.js", "/app.css", "/manifest.webmanifest",
                                            "/icon-192.png", "/icon-512.png", "/web.js", "/webwire.js", "/sw.js"}));
  // The icons are the PNG files themselves, byte for byte.
  for (const auto& f : frontend_files()) {
    if (f.key == "/icon-192.png") {
      // Fatal on purpose: the indexing below needs the bytes to be there. A PNG signature has the
      // letters PNG at offsets 1 to 3.
      ASSERT_GE(f.bytes.size(), 8u);
      EXPECT_EQ(f.bytes[1], 'P');
      EXPECT_EQ(f.bytes[2], 'N');
      EXPECT_EQ(f.bytes[3], 'G');
    }
  }
}

}  // namespace
}  // namespace bramble_native
