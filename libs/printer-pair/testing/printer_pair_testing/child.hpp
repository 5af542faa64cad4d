#pragma once
// Programs the printer tests start (a broker, a keyring daemon) and the
// loopback ports they listen on. The programs themselves run as
// zu_testing::Background, with both output streams appended to one log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zu_testing/program.hpp"

namespace printer_pair_testing {

// Standard output and error appended to `log`; `input` on standard input.
zu_testing::BackgroundOptions logged_to(const std::filesystem::path& log,
                                        std::optional<std::string> input = std::nullopt);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace printer_pair_testing
