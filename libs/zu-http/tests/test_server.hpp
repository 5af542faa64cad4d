#pragma once
// A loopback server for the client's tests, plain or over TLS, on a thread
// of its own: it takes one connection at a time, reads its request (head and
// Content-Length body), records it and writes back what the script says,
// then closes (or holds the connection until the client leaves). Sockets and OpenSSL's own calls: nothing here instantiates
// the client's templates.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire_ws_testing/test_pki.hpp"

namespace zu_http_test {

struct ServerOptions {
  std::optional<wire_ws_testing::KeyPair> tls;  // https with this certificate
  int max_tls_version = 0;                      // e.g. TLS1_1_VERSION: offer nothing newer
  bool hold_after_reply = false;                // keep the connection open after the reply
};

class TestServer {
 public:
  // The bytes to write back for a request; none holds the connection
  // without a word until the client leaves or the server stops.
  using Script = std::function<std::optional<std::string>(const std::string& request)>;

  explicit TestServer(Script script, ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http(s)://{host}:{port}{path}"
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int fd);

  Script script_;
  ServerOptions options_;
  std::shared_ptr<void> tls_;  // the SSL_CTX
  int listener_ = -1;
  std::atomic<int> current_{-1};
  std::atomic<bool> stopping_{false};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// "HTTP/1.1 {status}\r\n{headers}Content-Length: {n}\r\n\r\n{body}"
std::string answer_text(const std::string& status, const std::string& body, const std::string& headers = "");

// A port on which nothing listens (bound, then closed).
std::uint16_t dead_port();

}  // namespace zu_http_test
