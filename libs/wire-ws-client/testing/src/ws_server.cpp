#include "wire_ws_testing/ws_server.hpp"

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace wire_ws_testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Bare sockets, not Beast's tcp_stream and ssl_stream: the server needs
// neither their timeouts nor their write coalescing, and their layers of
// composed operations make this file several times slower to compile.
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

}  // namespace

struct WsServer::Impl {
  explicit Impl(WsServerConfig c) : config(std::move(c)) {}

  void record(WsMessage m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
  }
  // Takes a pointer to the counter member, so that one function raises any of them under the lock.
  void count(std::size_t WsServer::Impl::*counter) {
    std::lock_guard lock(mu);
    ++(this->*counter);
  }

  WsServerConfig config;
  // Declared ahead of the acceptor, which is built on it and has to be destroyed before it.
  asio::io_context io;
  // Empty for a plain server; accept_loop picks the connection type by this.
  std::optional<asio::ssl::context> ctx;
  tcp::acceptor acceptor{io};
  // Set before the thread starts and not changed after, so it is read without the lock.
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::vector<WsMessage> messages;
  std::size_t accepted = 0;
  std::size_t close_count = 0;
  std::size_t end_count = 0;
  std::size_t ping_count = 0;
  std::vector<std::function<void()>> closers;  // one per connection, run on stop
  bool stopped = false;
};

namespace {

// One queued action of a connection; bytes stays empty for Close and Drop.
struct Out {
  enum class Kind { Binary, Text, Raw, Close, Drop } kind;
  zu::Bytes bytes;
};

// One accepted connection. The sending calls only post to the io_context and mute and drain set
// atomics, so tests may call them from another thread. queue_ and writing_ are touched on the
// server's thread alone and need no lock.
template <class Ws>
class Conn : public WsConn, public std::enable_shared_from_this<Conn<Ws>> {
 public:
  template <class... Args>
  Conn(WsServer::Impl* impl, std::size_t id, Args&&... args)
      : impl_(impl), id_(id), ws(std::forward<Args>(args)...) {}

  std::size_t id() const override { return id_; }
  void send_binary(zu::Bytes bytes) override { enqueue({Out::Kind::Binary, std::move(bytes)}); }
  void send_text(std::string text) override {
    enqueue({Out::Kind::Text, zu::Bytes(text.begin(), text.end())});
  }
  void close() override { enqueue({Out::Kind::Close, {}}); }
  void drop() override { enqueue({Out::Kind::Drop, {}}); }
  // Seen only between reads: a read already waiting still finishes, and its message is recorded
  // before the connection goes quiet.
  void mute() override { muted_ = true; }
  void send_raw(zu::Bytes bytes) override { enqueue({Out::Kind::Raw, std::move(bytes)}); }
  void drain() override { draining_ = true; }

  // Closes the socket without a close frame and wakes a muted run. Call it on the server's thread,
  // as pump and stop do.
  void shut() {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    hang_.cancel();
  }

  asio::awaitable<void> run() {
    // Keeps the connection alive for as long as this coroutine is suspended.
    auto self = this->shared_from_this();
    error_code ec;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return impl_->count(&WsServer::Impl::end_count);
    }
    // Only the TLS handshake, if any, has been done. This exit does not raise end_count.
    if (!impl_->config.upgrade) co_return;  // held open by the server until it stops
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return impl_->count(&WsServer::Impl::end_count);
    if (impl_->config.on_open) impl_->config.on_open(*this);
    // Beast calls this from within a read and answers the ping itself, so pings are counted only
    // while the loop is reading; a muted connection counts none.
    ws.control_callback([impl = impl_](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) impl->count(&WsServer::Impl::ping_count);
    });
    beast::flat_buffer buffer;
    for (;;) {
      if (muted_) {
        // Hangs here until the server stops.
        hang_.expires_at(asio::steady_timer::time_point::max());
        co_await hang_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (draining_) {
        co_await drain_all();
        break;
      }
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // This error means that a close frame was exchanged. A connection that just breaks raises
        // end_count but not close_count.
        if (ec == websocket::error::closed) impl_->count(&WsServer::Impl::close_count);
        break;
      }
      const auto data = buffer.data();
      // A flat_buffer holds its content in one piece, so a single range copies the whole message.
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      WsMessage m{id_, ws.got_binary(), zu::Bytes(bytes, bytes + data.size())};
      // async_read appends, so without this the next message would begin with the bytes of this
      // one.
      buffer.consume(buffer.size());
      // Recorded before the callback runs, so whatever the callback sets off can already find the
      // message in messages().
      impl_->record(m);
      if (impl_->config.on_message) impl_->config.on_message(*this, m);
    }
    impl_->count(&WsServer::Impl::end_count);
  }

 private:
  void enqueue(Out out) {
    // Posted handlers run in order, so one thread's sends keep their order. The captured pointer
    // keeps the connection alive until then.
    asio::post(impl_->io, [self = this->shared_from_this(), out = std::move(out)]() mutable {
      self->queue_.push_back(std::move(out));
      // Beast allows one write at a time. A pump that is already running looks at the queue again
      // after each item and will take this one too.
      if (self->writing_) return;
      self->writing_ = true;
      asio::co_spawn(self->impl_->io, self->pump(), asio::detached);
    });
  }

  asio::awaitable<void> pump() {
    auto self = this->shared_from_this();
    while (!queue_.empty()) {
      // Moved into the coroutine's frame, where the bytes stay valid until the write has finished.
      Out out = std::move(queue_.front());
      queue_.pop_front();
      // Write errors are not acted on: the loop goes on to the next item, and the end of the
      // connection shows up in run.
      error_code ec;
      switch (out.kind) {
        case Out::Kind::Binary:
        case Out::Kind::Text:
          ws.binary(out.kind == Out::Kind::Binary);
          co_await ws.async_write(asio::buffer(out.bytes), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Out::Kind::Raw:
          // Goes below the websocket layer, so the bytes are sent without framing, though still
          // encrypted on wss. A test can send malformed frames this way.
          co_await asio::async_write(ws.next_layer(), asio::buffer(out.bytes),
                                     asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Out::Kind::Close:
          co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Out::Kind::Drop:
          shut();
          break;
      }
    }
    // There is no suspension between finding the queue empty and this line, so no item can slip in
    // and be left without a pump.
    writing_ = false;
  }

  // Reads until TLS (on wss) and then TCP have ended, answering nothing.
  asio::awaitable<void> drain_all() {
    std::array<char, 4096> sink;
    error_code ec;
    while (!ec) {
      co_await ws.next_layer().async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      // The end of TLS need not be the end of TCP, so the second loop reads from the bare socket
      // until that ends as well.
      ec = {};
      while (!ec) {
        co_await beast::get_lowest_layer(ws).async_read_some(asio::buffer(sink),
                                                             asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }

  WsServer::Impl* impl_;
  std::size_t id_;
  std::atomic<bool> muted_{false};
  std::atomic<bool> draining_{false};

 public:
  Ws ws;

 private:
  // Initialised from ws, so it has to be declared after it.
  asio::steady_timer hang_{ws.get_executor()};
  std::deque<Out> queue_;
  bool writing_ = false;
};

template <class Ws, class... Args>
void start(WsServer::Impl* impl, Args&&... args) {
  std::size_t id;
  {
    std::lock_guard lock(impl->mu);
    // Ids start at 1 and follow the order of acceptance.
    id = ++impl->accepted;
  }
  auto conn = std::make_shared<Conn<Ws>>(impl, id, std::forward<Args>(args)...);
  {
    std::lock_guard lock(impl->mu);
    impl->closers.push_back([conn] { conn->shut(); });  // keeps it alive until the server stops
  }
  asio::co_spawn(impl->io, conn->run(), asio::detached);
}

asio::awaitable<void> accept_loop(WsServer::Impl* impl) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // stop closes the acceptor, and the error this gives is what ends the loop.
    if (ec) co_return;
    if (impl->ctx) {
      start<TlsWs>(impl, std::move(socket), *impl->ctx);
    } else {
      start<PlainWs>(impl, std::move(socket));
    }
  }
}

[[noreturn]] void die(const char* what, const error_code& ec) {
  std::fprintf(stderr, "test websocket server: %s: %s\n", what, ec.message().c_str());
  std::abort();
}

}  // namespace

WsServer::WsServer(WsServerConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {
  error_code ec;
  if (impl_->config.tls) {
    impl_->ctx.emplace(asio::ssl::context::tls_server);
    impl_->ctx->use_certificate_chain(asio::buffer(impl_->config.tls->cert_pem), ec);
    if (ec) die("certificate", ec);
    impl_->ctx->use_private_key(asio::buffer(impl_->config.tls->key_pem), asio::ssl::context::pem, ec);
    if (ec) die("key", ec);
  }
  // Port 0 lets the system choose a free one, which is read back after listen.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is tested.
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) die("listen", ec);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Only queued here; it runs once the thread does. A client that connects earlier waits in the
  // listen backlog.
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] {
    // Without the guard, run would return whenever no work was pending; with it, only io.stop ends
    // the thread.
    auto guard = asio::make_work_guard(impl->io);
    impl->io.run();
  });
}

WsServer::~WsServer() { stop(); }

// The first call does the work and later ones return at once, so the destructor may follow an
// explicit stop. Not to be called from on_open or on_message: those run on the very thread that is
// joined here.
void WsServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Sockets must not be used from two threads at once, so the closing is done on the server's
  // thread.
  asio::post(impl_->io, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(impl->mu);
      // Taken out under the lock but run and destroyed after it is released, so no connection is
      // closed or freed with mu held.
      closers.swap(impl->closers);
    }
    for (auto& c : closers) c();
    impl->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t WsServer::port() const { return impl_->port; }

std::string WsServer::url(const std::string& path, const std::string& host) const {
  return std::string(impl_->config.tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port) + path;
}

// Returns a copy, so the caller can walk it while the server goes on recording.
std::vector<WsMessage> WsServer::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::size_t WsServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t WsServer::closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_count;
}

std::size_t WsServer::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ping_count;
}

std::size_t WsServer::ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->end_count;
}

// Polls every 2 ms and asks once more when the limit has passed. done runs without mu held, so it
// may call messages() or the counters, which take that lock.
bool WsServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace wire_ws_testing
