/*
 * Plays back scripted answers to HTTP requests. The Listener runs Impl::serve on a thread per
 * connection: it gathers one request, stores it under mu, asks the handler for an answer and
 * writes that. The handler is called without the lock, so with parallel connections it can run on
 * several threads at once. Waits go through the listener, so that stopping cuts them short.
 */
#include "zu_wire_testing/fake_node.hpp"

#include <mutex>

#include "listener.hpp"

namespace zu_wire_testing {
namespace {

constexpr std::size_t kMaxRequest = 1024 * 1024;

// Returns 0 when the header is absent, so such a request ends at its blank line. The leading CRLF
// in kName ties the match to the start of a header line.
std::size_t content_length(std::string_view head) {
  // Header names are case-insensitive; the client under test writes this one.
  constexpr std::string_view kName = "\r\ncontent-length:";
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto at = lower.find(kName);
  if (at == std::string::npos) return 0;
  std::size_t i = at + kName.size();
  while (i < lower.size() && lower[i] == ' ') ++i;
  std::size_t n = 0;
  while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9' && n < kMaxRequest) n = n * 10 + (lower[i++] - '0');
  return n;
}

// Head and body as received, or what came before the peer stopped sending.
std::string read_request(zu_wire::tcp::Socket& socket) {
  std::string got;
  std::uint8_t chunk[4096];
  std::size_t want = std::string::npos;
  while (got.size() < kMaxRequest && (want == std::string::npos || got.size() < want)) {
    auto n = socket.read_some(chunk);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(chunk), *n);
    if (want == std::string::npos) {
      const auto blank = got.find("\r\n\r\n");
      // With the blank line at offset 50 and a length of 10, want becomes 64. The whole of got is
      // searched after each read, so a separator split between two reads is still found.
      if (blank != std::string::npos) want = blank + 4 + content_length(std::string_view(got).substr(0, blank));
    }
  }
  return got;
}

}  // namespace

struct FakeNode::Impl {
  Handler handler;
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::unique_ptr<Listener> listener;

  void serve(zu_wire::tcp::Socket& socket) {
    std::string request = read_request(socket);
    {
      // Stored before the handler runs, so a client that has its answer can rely on finding the
      // request in requests().
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    const NodeAnswer answer = handler(request);
    if (answer.delay.count() > 0 && !listener->sleep_for(answer.delay)) return;
    if (socket.write_all(zu::as_bytes(answer.raw))) return;
    if (answer.close) return;
    // Keep the connection open until the client gives up or the node stops.
    std::uint8_t sink[256];
    for (;;) {
      auto n = socket.read_some(sink);
      if (!n || *n == 0) return;
    }
  }
};

FakeNode::FakeNode(Handler handler) : impl_(std::make_unique<Impl>()) {
  // Must precede the Listener, whose constructor already starts accepting.
  impl_->handler = std::move(handler);
  Impl* impl = impl_.get();
  impl_->listener = std::make_unique<Listener>([impl](zu_wire::tcp::Socket& s) { impl->serve(s); });
}

// Joins the connection threads while the handler, mutex and records they use still exist.
FakeNode::~FakeNode() { impl_->listener->stop(); }

std::uint16_t FakeNode::port() const { return impl_->listener->port(); }

std::string FakeNode::addr() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> FakeNode::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::string http_answer(std::string_view status_line, std::string_view body) {
  std::string out(status_line);
  out += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace zu_wire_testing
