/*
 * Serves HTTP and websocket connections on a loopback port from one background thread. Each
 * accepted socket becomes an HttpSession, which reads one request, logs it, and then drops it,
 * holds it, answers it, or passes the socket to a DoorSession for "/wire". Session state belongs
 * to that thread and needs no lock, while the request log, the switches and the door records in
 * Impl are shared with the test's threads under one mutex. The config is read without the lock, so
 * it must be in place before the thread starts and stay unchanged after.
 */
#include "web_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace zu_net_test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Bytes in front of a frame's payload. The payload length in the first four of them does not count
// the header itself.
constexpr std::size_t kHeaderLen = 17;

// Matches the end of the path, case-sensitively. The order of the table does not matter:
// "/faces.json" does not end in ".js".
std::string content_type_of(const std::string& path) {
  const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},         {".js", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"},
      {".png", "image/png"},          {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [ext, type] : types) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// Turns a request target into a file below `root`: "/docs/?v=1" loses its query, gains the index
// name and is read from root/docs/index.html. Escapes are not decoded, so "%20" is looked up as
// those three characters. Nullopt lets the caller go on to its 404.
std::optional<WebAnswer> static_file(const std::filesystem::path& root, const std::string& target) {
  if (root.empty()) return std::nullopt;
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (path.ends_with("/")) path += "index.html";
  // Refuses two dots anywhere, even inside a name such as "a..b". The empty check also keeps
  // substr(1) below within range.
  if (path.find("..") != std::string::npos || path.empty()) return std::nullopt;
  const std::filesystem::path file = root / path.substr(1);
  std::error_code ec;
  // The error_code overload reports a missing file as false instead of throwing on the io thread.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return WebAnswer{200, text.str(), content_type_of(path), {}, false};
}

}  // namespace

// Sessions keep a plain pointer to the peer: the io_context's pending
// handlers own the sessions, and they die with the io_context, last.
struct WebPeer::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  WebPeerConfig config;
  std::thread thread;

  // Guards the fields below it; mutable so that the const readers can lock it.
  mutable std::mutex mutex;
  bool offline = false;
  std::string reachable;  // a path prefix still answered while offline
  bool hanging = false;
  // Sessions held unanswered; they close when the host goes.
  std::vector<std::shared_ptr<void>> held;
  std::vector<std::string> requests;
  // Indexed by door connection number. Entries are only appended, so a session's number stays
  // valid after its connection ends.
  std::vector<std::vector<Message>> door_messages;
  std::size_t door_ends = 0;

  void accept();
  void record_request(const std::string& line) {
    std::lock_guard lock(mutex);
    requests.push_back(line);
  }
  // With `reachable` set to "/test/", "/test/a.js" is still answered while "/index.html" is not.
  // An empty prefix spares nothing, which needs its own check because every string starts with an
  // empty one.
  bool is_offline(const std::string& target) const {
    std::lock_guard lock(mutex);
    return offline && (reachable.empty() || !target.starts_with(reachable));
  }
  bool is_hanging() const {
    std::lock_guard lock(mutex);
    return hanging;
  }
  // The stored pointer keeps the session's socket open. Without it the last reference would go
  // with the finished read handler, and the client would see a close instead of silence.
  void hold(std::shared_ptr<void> session) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(session));
  }
};

namespace {

// One websocket door connection: relays or follows the script.
class DoorSession : public std::enable_shared_from_this<DoorSession> {
 public:
  DoorSession(WebPeer::Impl* peer, tcp::socket socket, std::size_t number)
      : peer_(peer), ws_(std::move(socket)), upstream_(peer_->io), number_(number) {}

  // Reading from the page waits until the upgrade is accepted and, in relay mode, the upstream is
  // connected, so no message can arrive before there is somewhere to send it. A failed connect
  // cuts the page's connection without a close message.
  void start(http::request<http::string_body> request) {
    ws_.binary(true);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->end();
      if (self->peer_->config.relay_port) {
        const tcp::endpoint to(net::ip::address_v4::loopback(), *self->peer_->config.relay_port);
        self->upstream_.async_connect(to, [self](beast::error_code connect_ec) {
          if (connect_ec) return self->end();
          self->read_upstream();
          self->read_page();
        });
      } else {
        self->read_page();
      }
    });
  }

 private:
  // Handles one message, then arms the next read. In relay mode that happens only after the
  // upstream write has finished, so two writes to the upstream never overlap and the page's order
  // is kept.
  void read_page() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      const auto data = self->in_.data();
      Message message(static_cast<const std::uint8_t*>(data.data()),
                      static_cast<const std::uint8_t*>(data.data()) + data.size());
      // Must follow the copy above: the view in `data` points into this buffer. Left unconsumed,
      // the bytes would stay in front of the next message.
      self->in_.consume(self->in_.size());
      {
        std::lock_guard lock(self->peer_->mutex);
        self->peer_->door_messages[self->number_].push_back(message);
      }
      if (self->peer_->config.relay_port) {
        // The write finishes after this handler has returned, so its bytes live in a shared copy
        // that the completion handler holds.
        auto copy = std::make_shared<Message>(std::move(message));
        net::async_write(self->upstream_, net::buffer(*copy), [self, copy](beast::error_code write_ec, std::size_t) {
          if (write_ec) return self->end();
          self->read_page();
        });
        return;
      }
      // Without a script the step stays empty: the message is recorded and the door reads on in
      // silence.
      DoorStep step;
      if (self->peer_->config.script) step = self->peer_->config.script(self->number_, self->index_++, message);
      for (auto& m : step.send) self->queue(std::move(m), step.text);
      if (step.close || step.drop) {
        self->close_after_queue_ = true;
        self->drop_ = step.drop;
        self->reason_ = step.reason;
        // Needed when the step sends nothing, as no write would then finish and notice the close
        // flag. With a write under way this call returns at once, and the close follows when the
        // queue is empty. No further read is armed.
        self->write_next();
        return;
      }
      self->read_page();
    });
  }

  // Cuts the cell's byte stream into frames, one message each.
  void read_upstream() {
    upstream_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) {
        // The upstream ending is not an abrupt end for the page: frames already queued go out
        // first, then a normal close. Bytes of an unfinished frame in `pending_` are not sent.
        self->close_after_queue_ = true;
        self->write_next();
        return;
      }
      self->pending_.insert(self->pending_.end(), self->chunk_.begin(), self->chunk_.begin() + static_cast<long>(n));
      // One read may bring several frames or only part of one, so whole frames are cut off the
      // front and the rest waits for the next read.
      while (self->pending_.size() >= kHeaderLen) {
        // Little-endian length: first bytes 05 01 00 00 give 5 + 256 = 261, so the whole frame is
        // 17 + 261 = 278 bytes.
        const std::size_t len = self->pending_[0] | (self->pending_[1] << 8) | (self->pending_[2] << 16) |
                                (static_cast<std::size_t>(self->pending_[3]) << 24);
        if (self->pending_.size() < kHeaderLen + len) break;
        const auto end = self->pending_.begin() + static_cast<long>(kHeaderLen + len);
        self->queue(Message(self->pending_.begin(), end));
        self->pending_.erase(self->pending_.begin(), end);
      }
      self->read_upstream();
    });
  }

  void queue(Message message, bool text = false) {
    out_.push_back({std::move(message), text});
    write_next();
  }

  // The one place that starts writes and closes. A websocket stream takes one write at a time, so
  // a call during a write does nothing, and the completion handler calls again for the next entry.
  // The close is considered only once the queue is empty, which lets every queued message out
  // before it.
  void write_next() {
    if (writing_ || closing_) return;
    if (out_.empty()) {
      if (close_after_queue_) {
        closing_ = true;
        if (drop_) return end();
        const websocket::close_reason why =
            reason_.empty() ? websocket::close_reason(websocket::close_code::normal)
                            : websocket::close_reason(static_cast<websocket::close_code>(4000), reason_);
        ws_.async_close(why, [self = shared_from_this()](beast::error_code) { self->end(); });
      }
      return;
    }
    writing_ = true;
    // Set for each message, since the stream keeps its last mode and the queue may mix text and
    // binary.
    ws_.text(out_.front().second);
    ws_.async_write(net::buffer(out_.front().first), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      // Popped only now because the write was reading from this entry. Adding to the back of a
      // deque meanwhile leaves the front element in place.
      self->out_.pop_front();
      if (ec) return self->end();
      self->write_next();
    });
  }

  // Several pending operations can fail for the same connection and each lands here; the flag
  // keeps `door_ends` at one per connection. Closing both sockets makes the remaining operations
  // finish with an error and let go of the session.
  void end() {
    if (ended_) return;
    ended_ = true;
    beast::error_code ignored;
    upstream_.close(ignored);
    beast::get_lowest_layer(ws_).close();
    std::lock_guard lock(peer_->mutex);
    ++peer_->door_ends;
  }

  WebPeer::Impl* peer_;
  websocket::stream<beast::tcp_stream> ws_;
  tcp::socket upstream_;
  std::size_t number_;
  std::size_t index_ = 0;
  beast::flat_buffer in_;
  std::array<std::uint8_t, 65536> chunk_{};
  Message pending_;
  std::deque<std::pair<Message, bool>> out_;  // with true for a text message
  bool writing_ = false;
  bool closing_ = false;
  bool close_after_queue_ = false;
  bool drop_ = false;
  std::string reason_;
  bool ended_ = false;
};

// Lives for one request: the connection is never read again after an answer.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(WebPeer::Impl* peer, tcp::socket socket)
      : peer_(peer), stream_(std::move(socket)) {}

  void start() {
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->on_request();
    });
  }

 private:
  void on_request() {
    const std::string method(request_.method_string());
    const std::string target(request_.target());
    // Logged before the offline and hanging checks, so dropped and held requests appear in the log
    // too.
    peer_->record_request(method + " " + target);
    if (peer_->is_offline(target)) return drop();
    if (peer_->is_hanging()) return peer_->hold(shared_from_this());

    if (websocket::is_upgrade(request_) && target.substr(0, target.find('?')) == "/wire") {
      std::size_t number = 0;
      {
        std::lock_guard lock(peer_->mutex);
        // The size before the append is the new entry's index. Both happen under one lock, so
        // number and entry belong together.
        number = peer_->door_messages.size();
        peer_->door_messages.emplace_back();
      }
      auto door = std::make_shared<DoorSession>(peer_, stream_.release_socket(), number);
      door->start(std::move(request_));
      return;
    }

    std::optional<WebAnswer> answer;
    // Runs on the io thread with the mutex free, so a handler may call the peer's own methods.
    // While it runs, no other connection makes progress.
    if (peer_->config.handler) answer = peer_->config.handler(method, target);
    if (!answer) answer = static_file(peer_->config.root, target);
    if (!answer) answer = WebAnswer{404, "not found", "text/plain", {}, false};
    if (answer->drop) return drop();
    if (answer->hang) return peer_->hold(shared_from_this());

    response_.result(answer->status);
    response_.version(11);
    response_.set(http::field::content_type, answer->content_type);
    response_.set(http::field::cache_control, "no-cache");
    // Applied after the defaults, so a handler's header replaces one of the same name, such as
    // Cache-Control. Of two equal names the last stays.
    for (const auto& [name, value] : answer->headers) response_.set(name, value);
    response_.keep_alive(false);
    response_.body() = std::move(answer->body);
    // Derives Content-Length from the body, so the body must be set first.
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }

  void drop() {
    beast::error_code ignored;
    // Takes effect at the close, so it has to be set before it.
    stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);  // a reset, not a clean end
    stream_.close();
  }

  WebPeer::Impl* peer_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

}  // namespace

// Each accept arms the next one. An error ends the chain, which is how closing the acceptor stops
// it.
void WebPeer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<HttpSession>(this, std::move(socket))->start();
    accept();
  });
}

WebPeer::WebPeer(WebPeerConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  const tcp::endpoint at(net::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The acceptor is closed on the io thread, where its handlers run. Stopping leaves pending
// handlers uncalled, and the join guarantees that nothing uses Impl when it is destroyed
// afterwards.
WebPeer::~WebPeer() {
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t WebPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WebPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string WebPeer::door_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/wire"; }

void WebPeer::set_offline(bool offline, std::string reachable) {
  std::lock_guard lock(impl_->mutex);
  impl_->offline = offline;
  impl_->reachable = std::move(reachable);
}

void WebPeer::set_hanging(bool hanging) {
  std::lock_guard lock(impl_->mutex);
  impl_->hanging = hanging;
}

std::vector<std::string> WebPeer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::vector<Message>> WebPeer::door_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->door_messages;
}

std::size_t WebPeer::door_ends() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->door_ends;
}

}  // namespace zu_net_test
