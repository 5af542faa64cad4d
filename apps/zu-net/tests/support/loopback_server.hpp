#pragma once
// A small HTTP(S) server on 127.0.0.1 for tests: one thread per connection,
// one request per connection, answers chosen by a handler. With TLS it
// presents a certificate issued by a test CA made for the test run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zu_net_test {

struct TestCa {
  std::string ca_cert_pem;      // trust this
  std::string server_cert_pem;  // for "localhost" and 127.0.0.1
  std::string server_key_pem;
};

// A fresh CA and a server certificate it signed (P-256 keys).
TestCa make_test_ca();

struct HttpAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool hang = false;  // accept the request and never answer (until the server stops)
  std::vector<std::pair<std::string, std::string>> headers{};  // more header fields, name and value
};

using Handler = std::function<HttpAnswer(const std::string& target)>;

class LoopbackServer {
 public:
  // Plain HTTP when `ca` is null.
  LoopbackServer(Handler handler, const TestCa* ca);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" (or with `host` in place of the address).
  std::string base_url(const std::string& host = "127.0.0.1") const;
  // Every request target seen so far, in order.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool secure_ = false;
};

}  // namespace zu_net_test
