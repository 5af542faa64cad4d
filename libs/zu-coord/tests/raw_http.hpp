#pragma once
// Plain bytes to and from a loopback port, for tests that look at the
// server's exact answers.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zu_coord_test {

// Sends `request` (then, with `close_write`, ends the sending side) and
// returns what arrives until the server closes, `until` has arrived (when
// not empty) or `listen_for` has passed.
// get and post wait for the server to close, up to a minute.
std::string send_and_read(std::uint16_t port, const std::string& request,
                          std::chrono::milliseconds listen_for = std::chrono::milliseconds(5000),
                          bool close_write = false, std::string_view until = {});

std::string get(std::uint16_t port, const std::string& path, const std::string& token = "");
std::string post(std::uint16_t port, const std::string& path, const std::string& body, const std::string& token = "");

// The body of an answer: what follows the head.
std::string body_of(const std::string& answer);

}  // namespace zu_coord_test
