#pragma once
// A websocket server for tests on 127.0.0.1, plain or over TLS, on a thread
// of its own. It records every message it receives and hands each to a
// handler that may answer with any messages, close or drop the connection.
// A wire peer (hello and calls, one frame per message) is built on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire_ws_testing/test_pki.hpp"
#include "zu/bytes.hpp"

namespace wire_ws_testing {

struct WsMessage {
  std::size_t conn = 0;  // connections are numbered from 1 in accepting order
  bool binary = true;
  zu::Bytes bytes;
};

// One accepted connection. Its calls may come from any thread: they are
// carried out in order on the server's thread.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual std::size_t id() const = 0;
  virtual void send_binary(zu::Bytes bytes) = 0;
  virtual void send_text(std::string text) = 0;
  // A close message (normal closure); the server then waits for the answer.
  virtual void close() = 0;
  // Closes the TCP connection without a websocket goodbye.
  virtual void drop() = 0;
  // Stops reading from now on: later messages are not seen and pings go
  // unanswered, as from a peer that hangs.
  virtual void mute() = 0;
  // Writes the bytes as they are, under the websocket framing (inside TLS
  // on wss): frames no websocket server may send.
  virtual void send_raw(zu::Bytes bytes) = 0;
  // Stops taking what arrives as websocket messages: from now on its bytes
  // are read and dropped, nothing is answered (no pong, no close, no TLS
  // goodbye), and the connection has ended once the client ends TCP.
  virtual void drain() = 0;
};

struct WsServerConfig {
  std::optional<KeyPair> tls;  // wss with this certificate (chain PEM) and key
  bool upgrade = true;         // false: accept TCP (and TLS), then say nothing
  std::function<void(WsConn&)> on_open;
  std::function<void(WsConn&, const WsMessage&)> on_message;
};

class WsServer {
 public:
  explicit WsServer(WsServerConfig config);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}", or wss and `host` as given.
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

  std::vector<WsMessage> messages() const;
  std::size_t connections() const;
  // Close messages received from clients.
  std::size_t closes() const;
  // Pings received from clients (each answered while the connection reads).
  std::size_t pings() const;
  // Connections whose websocket or TCP connection has ended.
  std::size_t ended() const;

  // Polls `done` until it holds or `limit` passes; its last answer.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  void stop();

  // The server's state; defined in ws_server.cpp.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wire_ws_testing
