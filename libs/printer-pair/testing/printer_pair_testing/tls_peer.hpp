#pragma once
// A scripted TLS server on 127.0.0.1 standing in for a printer, for the
// packets a real broker never sends. It serves one connection: the TLS
// handshake with the test certificate, then the script's steps in order,
// then it reads whatever the client still sends until the client closes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printer_pair/mqtt.hpp"
#include "printer_pair_testing/test_cert.hpp"
#include "zu/bytes.hpp"

namespace printer_pair_testing {

struct Step {
  enum class Kind { ReadPacket, Send, Pause, Drop, Call };
  Kind kind;
  zu::Bytes bytes;                 // Send
  int millis = 0;                  // Pause
  std::function<void(int)> call;   // Call: given the connection's socket

  static Step read_packet() { return {Kind::ReadPacket, {}, 0, {}}; }
  static Step send(zu::Bytes b) { return {Kind::Send, std::move(b), 0, {}}; }
  static Step pause(int ms) { return {Kind::Pause, {}, ms, {}}; }
  // Closes the TCP connection at once, without a TLS close notification.
  static Step drop() { return {Kind::Drop, {}, 0, {}}; }
  // Runs `f` with the peer's socket of the connection, at this point of
  // the conversation (to look at the client's end while it is open).
  static Step run(std::function<void(int)> f) { return {Kind::Call, {}, 0, std::move(f)}; }
};

class TlsPeer {
 public:
  explicit TlsPeer(const TestCert& cert);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // Serves one connection with the script, in the background.
  void serve(std::vector<Step> script);
  // Waits for the connection to end.
  void join();

  // After join(): whether the handshake completed, the packets the script
  // read, and every byte the client sent after the handshake.
  bool handshake_done() const { return handshake_done_; }
  const std::vector<printer_pair::Packet>& packets() const { return packets_; }
  const zu::Bytes& received() const { return received_; }

 private:
  void run(std::vector<Step> script);

  const TestCert cert_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  bool handshake_done_ = false;
  std::vector<printer_pair::Packet> packets_;
  zu::Bytes received_;
};

// CONNACK with the given return code.
zu::Bytes connack(std::uint8_t code);
// A QoS 0 PUBLISH (or QoS 1 with packet identifier 7 when `qos1`).
zu::Bytes publish(const std::string& topic, const std::string& payload, bool qos1 = false);

}  // namespace printer_pair_testing
