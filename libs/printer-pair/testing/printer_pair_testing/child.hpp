#pragma once
// A program started by a test: its output goes to a log file, it may get a
// text on its standard input, and it is ended (by its own pid) when the
// object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zu/expected.hpp"

namespace printer_pair_testing {

class Child {
 public:
  // argv[0] is looked up on PATH.
  static zu::Expected<Child, std::string> start(const std::vector<std::string>& argv,
                                                const std::filesystem::path& log,
                                                std::optional<std::string> input = std::nullopt);
  // Runs to its end; its exit status, or why it could not run.
  static zu::Expected<int, std::string> run(const std::vector<std::string>& argv, const std::filesystem::path& log,
                                            std::chrono::seconds limit = std::chrono::seconds(30));

  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL when it has not ended within two seconds.
  void stop();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace printer_pair_testing
