#pragma once
// Helpers shared by the zu-net tests and benchmark: files and executable
// scripts, a private X server and the environment of a window run.

#include <filesystem>
#include <optional>
#include <string>

#include "zu/child_process.hpp"
#include "zu_testing/program.hpp"

namespace zu_net_test {

// Writes `text` to `path` and makes it executable.
void write_script(const std::filesystem::path& path, const std::string& text);

// Writes a text file, creating its folder.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// A query value as a page's encodeURIComponent (or a form) wrote it.
std::string percent_decode(const std::string& text);

// A private X server for tests that need a display; stopped on destruction.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& error() const { return error_; }

 private:
  std::optional<zu::Child> server_;
  std::string display_;
  std::string error_;
};

// The environment every window run gets: DISPLAY, a private HOME, no
// accessibility bus, and LeakSanitizer suppressions for the toolkit's own
// allocations that stay until exit.
zu_testing::EnvChanges window_env(const Xvfb& x, const std::filesystem::path& home);

// Build and source folders handed in by CMake.
std::filesystem::path zu_net_binary();
std::filesystem::path source_dir();  // apps/zu-net
std::filesystem::path repo_dir();

// The real identity program when it has been built beside zu-net.
std::optional<std::filesystem::path> built_zu_iam();

}  // namespace zu_net_test

namespace zu_net_test {

// A short test-name-safe label: letters, digits, ".", "-" and "_" kept, the
// rest written as "_", at most 40 characters; "empty" for nothing.
std::string label(const std::string& text);

}  // namespace zu_net_test
