#pragma once
// A loopback HTTP server for client tests that needs answers no real node
// part gives: it reads each request (head and Content-Length body), records
// it and answers with fixed bytes, or holds the connection without answer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zu_node_client_test {

class CannedServer {
 public:
  // `response` is sent as is after the request was read; with `answer`
  // false nothing is sent and the connection stays open until the client
  // drops it.
  explicit CannedServer(std::string response, bool answer = true);
  // The answer chosen per request (its whole bytes in); none holds the
  // connection without a word, keep_open sends the bytes and then holds it.
  // Called on the server's thread.
  struct Answer {
    Answer(std::string b, bool keep = false) : bytes(std::move(b)), keep_open(keep) {}
    std::string bytes;
    bool keep_open = false;
  };
  using Script = std::function<std::optional<Answer>(const std::string& request)>;
  explicit CannedServer(Script script);
  ~CannedServer();

  std::string base() const;  // "http://127.0.0.1:{port}"
  unsigned short port() const { return port_; }
  std::vector<std::string> requests() const;  // each request's bytes

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> requests;
  };
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  unsigned short port_ = 0;
  std::thread thread_;
};

// A port on which nothing listens (bound, then closed).
unsigned short dead_port();

}  // namespace zu_node_client_test
