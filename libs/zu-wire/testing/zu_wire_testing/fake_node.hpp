#pragma once
// A stand-in for the local node's HTTP API on 127.0.0.1: reads one request
// per connection (head and Content-Length body), records it as written, and
// answers with exactly the bytes a handler gives, or hangs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zu_wire_testing {

struct NodeAnswer {
  std::string raw;                     // written as it is
  bool close = true;                   // close the connection after writing
  std::chrono::milliseconds delay{0};  // wait before writing
};

class FakeNode {
 public:
  using Handler = std::function<NodeAnswer(const std::string& request)>;

  explicit FakeNode(Handler handler);
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::uint16_t port() const;
  std::string addr() const;  // "127.0.0.1:<port>"
  // Every request, head and body, exactly as received.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `status_line` ("HTTP/1.1 200 OK"), a JSON content type and length,
// Connection: close, then the body.
std::string http_answer(std::string_view status_line, std::string_view body);

}  // namespace zu_wire_testing
