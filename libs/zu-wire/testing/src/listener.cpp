#include "listener.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zu_wire/net.hpp"

namespace zu_wire_testing {

namespace asio = boost::asio;

namespace {
constexpr std::chrono::milliseconds kAcceptPause{20};
}  // namespace

struct Listener::Acceptor {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
};

Listener::Listener(Serve serve) : serve_(std::move(serve)), acceptor_(std::make_unique<Acceptor>()) {
  const asio::ip::tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_->acceptor.open(where.protocol());
  acceptor_->acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor_->acceptor.bind(where);
  acceptor_->acceptor.listen();
  port_ = acceptor_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { accept_loop(); });
}

Listener::~Listener() { stop(); }

void Listener::accept_loop() {
  for (;;) {
    asio::ip::tcp::socket socket(acceptor_->io);
    boost::system::error_code ec;
    acceptor_->acceptor.accept(socket, ec);
    if (stopping_.load()) return;
    if (ec) {
      // Out of descriptors and the like: the connection stays queued and
      // accept fails at once until some are free; wait rather than spin.
      if (!sleep_for(kAcceptPause)) return;
      continue;
    }
    (void)zu_wire::net::tune(socket);
    zu_wire::tcp::Socket conn(socket.release(ec));
    if (ec) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    join_ended();
    const int fd = conn.fd();
    open_.insert(fd);
    try {
      conns_.emplace_back([this, c = std::move(conn)]() mutable { serve_one(std::move(c)); });
    } catch (const std::system_error&) {
      // No thread to be had (a limit on threads): this connection is
      // closed with the failed start, the others go on.
      open_.erase(fd);
    }
  }
}

void Listener::serve_one(zu_wire::tcp::Socket socket) {
  serve_(socket);
  std::lock_guard lock(mu_);
  open_.erase(socket.fd());
  socket.close();
  ended_.push_back(std::this_thread::get_id());
}

void Listener::join_ended() {
  for (const auto id : ended_) {
    const auto it = std::find_if(conns_.begin(), conns_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == conns_.end()) continue;
    it->join();  // it has only to return: it holds nothing any more
    conns_.erase(it);
  }
  ended_.clear();
}

void Listener::stop() {
  if (stopping_.exchange(true)) return;
  // Shutting the listening socket down wakes the blocking accept: a last
  // connection would need a descriptor, which may be lacking just then.
  ::shutdown(acceptor_->acceptor.native_handle(), SHUT_RDWR);
  {
    std::lock_guard lock(mu_);  // a pause between tries sees the stop
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  boost::system::error_code ec;
  acceptor_->acceptor.close(ec);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  wake_.notify_all();
  for (auto& t : conns) t.join();
}

bool Listener::sleep_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, wait, [this] { return stopping_.load(); });
}

}  // namespace zu_wire_testing
