#pragma once
// Loopback surroundings for the cell-call tests: a test cell's descriptor,
// a private HOME / data directory / faces folder with the naming variables
// pointed at loopback ports, ports nothing listens on, and a forwarder that
// makes a test cell answer at another loopback address.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace zu_net_call_test {

inline constexpr std::uint64_t kSchema = 0x7e57;

// The descriptor of the test cell (api "test.cell", version 1):
//   Get   id 3  Note -> res[Note, str]      Echo  id 4  str -> str
//   Fail  id 6  unit -> res[unit, str]      Watch id 7  a stream
//   Bare  (no id) unit -> unit
std::string test_descriptor(std::uint64_t schema = kSchema);

// A cell configuration that serves the descriptor's operations:
// Get answers Ok with the request, Echo the request, Fail the error "not
// found", operation 0 an empty answer; others are refused with UnknownOp.
zu_wire_testing::CellConfig serving_cell();

// A port on `ip` that nothing listens on (bound for a moment, then freed).
std::uint16_t closed_port(const char* ip = "127.0.0.1");

// Accepts on `ip` (a loopback address) and copies every connection to and
// from 127.0.0.1:`target_port`.
class Forwarder {
 public:
  Forwarder(const char* ip, std::uint16_t target_port);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t target_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;  // every socket of every forwarded connection
  std::vector<std::thread> pumps_;
};

// HOME, ZU_DATA_DIR and BRAMBLE_FACES in a private folder; the door, the
// finder and the local node at ports nothing listens on; no mesh peers.
// The descriptor of the test cell is in place.
class CallEnv {
 public:
  CallEnv();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::uint16_t door_port() const { return door_port_; }
  std::string door() const { return "127.0.0.1:" + std::to_string(door_port_); }

  void set_door_port(std::uint16_t port);
  void set_finder(const std::string& addr) { env_.set("ZU_NET_FIND", addr); }
  void set_peers(const std::string& peers) { env_.set("ZU_WIRE_PEERS", peers); }
  // wire/<api>.json beside faces.toml.
  void write_descriptor(const std::string& api, const std::string& text) const;
  void write_faces(const std::string& toml) const;

 private:
  zu_testing::TempDir dir_;
  zu_testing::ScopedEnv env_;
  std::uint16_t door_port_ = 0;
};

}  // namespace zu_net_call_test
