#pragma once
// The bridge between an open websocket and the far end of the client's pipe.
// Two loops run side by side on the websocket's strand, each owning one
// direction of the socket and of the pipe, and alternate there so neither
// starves the other; the bridge ends when both have ended.
//
//   outgoing  pipe -> websocket: a 17-byte header, then exactly its payload,
//             sent whole as one binary message. A header announcing more than
//             16 MiB, the end of the pipe, or a failed read or send ends the
//             loop with one close message (no close code), its outcome ignored.
//   incoming  websocket -> pipe: a binary message's bytes go into the pipe as
//             they are (the client's reader cuts them into frames); text is
//             dropped, pings are answered by the websocket itself. A close,
//             the end or a failure of the websocket, or a failed pipe write
//             ends the loop by shutting the pipe's writing side, so the
//             client's reader sees the end and fails the calls in flight.
//
// Internal to the library: it needs Beast, which stays out of the public headers.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <memory>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/async_client.hpp"

namespace wire_ws_client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Strand = asio::strand<asio::any_io_executor>;

// The largest message the server may send: one frame of the largest payload.
inline constexpr std::size_t kMaxMessage = zu_wire::kHeaderLen + zu_wire::kMaxPayload;

// Bytes each direction of the pipe holds before its writer waits.
inline constexpr int kPipeBuffer = 65536;

// How long the end of a websocket waits for the server: for the answer to
// our close, and for the server to end the connection after the close
// messages (or after a broken frame) before we end it.
inline constexpr auto kCloseLimit = std::chrono::seconds(1);

// The TCP stream under our websockets. At its end a websocket tears the
// connection down and waits for the server's part: the end of TCP (ws) or
// the TLS goodbye (wss). Beast bounds that wait after a close of our own,
// but after a read that met the server's close or a frame that breaks the
// protocol it arms no timer, and only the idle timer (half the idle limit)
// would end a server that never does its part. The teardowns below close
// TCP after kCloseLimit at the latest.
//
// Every write through it (messages, pongs, pings, close messages, TLS) is
// watched once limit_writes has set a limit: a write that takes no byte
// within it closes the socket and fails with beast::error::timeout. Nothing
// else bounds a write: a server that never reads but keeps sending (which
// keeps the idle timer from running out) would hold the write, and with it
// the bridge, for as long as it likes.
class Tcp : public beast::tcp_stream {
 public:
  using beast::tcp_stream::tcp_stream;

  // Closes the socket once `limit` has passed, unless the stream is gone.
  void close_after(std::chrono::steady_clock::duration limit) {
    if (!closer_) closer_ = std::make_shared<Closer>(get_executor(), socket());
    closer_->timer.expires_after(limit);
    closer_->timer.async_wait([weak = std::weak_ptr<Closer>(closer_)](const boost::system::error_code& ec) {
      const auto closer = weak.lock();
      if (ec || !closer) return;
      boost::system::error_code ignored;
      closer->socket.close(ignored);
    });
  }

  // From now on a write that takes no byte for `limit` ends the connection.
  void limit_writes(std::chrono::steady_clock::duration limit) {
    watch_ = std::make_shared<WriteWatch>(get_executor(), socket(), limit);
  }

  // Hides tcp_stream's own: the layers above (websocket, TLS) write through
  // this one.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        WatchedWrite<ConstBuffers>{*this, buffers, watch_}, handler, *this);
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Closer {
    Closer(const asio::any_io_executor& executor, asio::ip::tcp::socket& s) : timer(executor), socket(s) {}
    asio::steady_timer timer;
    asio::ip::tcp::socket& socket;  // the stream's, which outlives this
  };

  // One timer for all writes, set only while a write waits (as the wire
  // client watches its writes). On the stream's strand, like the writes:
  // one at a time, as the websocket and TLS layers issue them.
  struct WriteWatch : std::enable_shared_from_this<WriteWatch> {
    WriteWatch(const asio::any_io_executor& executor, asio::ip::tcp::socket& s, Clock::duration l)
        : timer(executor), socket(s), limit(l) {}

    void waits() {
      since = Clock::now();
      if (!armed) arm();
    }
    // True when the write was cut off for taking nothing.
    bool moved() {
      since = Clock::time_point::max();
      return stalled;
    }

    // When the waiting write counts as stalled (max: never).
    Clock::time_point stall_at() const {
      if (since == Clock::time_point::max() || limit > Clock::time_point::max() - since) {
        return Clock::time_point::max();
      }
      return since + limit;
    }
    void arm() {
      const auto at = stall_at();
      if (at == Clock::time_point::max()) return;
      armed = true;
      timer.expires_at(at);
      timer.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
        const auto watch = weak.lock();
        if (ec || !watch) return;
        watch->armed = false;
        if (watch->stall_at() > Clock::now()) return watch->arm();  // a later write, or none
        watch->stalled = true;
        boost::system::error_code ignored;
        watch->socket.close(ignored);
      });
    }

    asio::steady_timer timer;
    asio::ip::tcp::socket& socket;  // the stream's, which outlives this
    Clock::duration limit;
    Clock::time_point since = Clock::time_point::max();  // when the write in progress began; max: none
    bool armed = false;
    bool stalled = false;
  };

  template <class ConstBuffers>
  struct WatchedWrite {
    Tcp& tcp;
    ConstBuffers buffers;
    std::shared_ptr<WriteWatch> watch;  // none: not watched
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (watch) watch->waits();
        tcp.beast::tcp_stream::async_write_some(buffers, std::move(self));
        return;
      }
      if (watch && watch->moved()) ec = beast::error::timeout;
      self.complete(ec, n);
    }
  };

  std::shared_ptr<Closer> closer_;
  std::shared_ptr<WriteWatch> watch_;
};

// Found by argument-dependent lookup in place of Beast's teardowns, which
// they then run.
template <class Handler>
void async_teardown(beast::role_type role, Tcp& tcp, Handler&& handler) {
  tcp.close_after(kCloseLimit);
  websocket::async_teardown(role, tcp.socket(), std::forward<Handler>(handler));
}

template <class Handler>
void async_teardown(beast::role_type role, beast::ssl_stream<Tcp>& tls, Handler&& handler) {
  beast::get_lowest_layer(tls).close_after(kCloseLimit);
  beast::async_teardown(role, tls, std::forward<Handler>(handler));
}

// The in-memory two-way pipe between the client and the bridge: a connected
// pair of local stream sockets. Shutting one end's sending side ends the
// other end's reading.
inline zu::Expected<std::pair<zu_wire::net::Stream, zu_wire::net::Stream>, boost::system::error_code> pipe(
    const asio::any_io_executor& executor) {
  asio::local::stream_protocol::socket a(executor);
  asio::local::stream_protocol::socket b(executor);
  boost::system::error_code ec;
  asio::local::connect_pair(a, b, ec);
  if (ec) return zu::unexpected(ec);
  for (auto* s : {&a, &b}) {
    // A sizing hint only: the pipe works with the system's sizes as well.
    boost::system::error_code ignored;
    s->set_option(asio::socket_base::send_buffer_size(kPipeBuffer), ignored);
    s->set_option(asio::socket_base::receive_buffer_size(kPipeBuffer), ignored);
  }
  return std::pair<zu_wire::net::Stream, zu_wire::net::Stream>(zu_wire::net::Stream(std::move(a)),
                                                               zu_wire::net::Stream(std::move(b)));
}

// A websocket on a strand; the TLS form also owns its context, which must
// outlive the stream.
struct PlainSession {
  explicit PlainSession(const Strand& strand) : ws(strand) {}
  websocket::stream<Tcp> ws;
};

struct TlsSession {
  TlsSession(const Strand& strand, asio::ssl::context context) : ctx(std::move(context)), ws(strand, ctx) {}
  asio::ssl::context ctx;
  websocket::stream<beast::ssl_stream<Tcp>> ws;
};

template <class Session>
asio::awaitable<void> outgoing(std::shared_ptr<Session> session, std::shared_ptr<zu_wire::net::Stream> far) {
  using boost::system::error_code;
  constexpr std::size_t kFirstStep = 64 * 1024;
  for (;;) {
    zu::Bytes frame(zu_wire::kHeaderLen);
    error_code ec;
    co_await asio::async_read(*far, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::uint32_t len = static_cast<std::uint32_t>(frame[0]) | static_cast<std::uint32_t>(frame[1]) << 8 |
                              static_cast<std::uint32_t>(frame[2]) << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
    if (len > zu_wire::kMaxPayload) break;
    // The buffer grows with the bytes that arrive, not with the announced length.
    while (frame.size() < zu_wire::kHeaderLen + len) {
      const std::size_t have = frame.size();
      const std::size_t left = zu_wire::kHeaderLen + len - have;
      frame.resize(have + std::min(left, std::max(kFirstStep, have)));
      co_await asio::async_read(*far, asio::buffer(frame.data() + have, frame.size() - have),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (ec) break;
    session->ws.binary(true);
    co_await session->ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  error_code ignored;
  co_await session->ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ignored));
}

template <class Session>
asio::awaitable<void> incoming(std::shared_ptr<Session> session, std::shared_ptr<zu_wire::net::Stream> far) {
  using boost::system::error_code;
  beast::flat_buffer message;
  for (;;) {
    error_code ec;
    co_await session->ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (session->ws.got_binary()) {
      co_await asio::async_write(*far, message.data(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    message.consume(message.size());
  }
  error_code ignored;
  far->shutdown(asio::socket_base::shutdown_send, ignored);
}

// Starts both loops on the websocket's strand and returns; they keep the
// session and the pipe's far end alive until both have ended.
template <class Session>
void bridge(std::shared_ptr<Session> session, zu_wire::net::Stream far) {
  auto shared_far = std::make_shared<zu_wire::net::Stream>(std::move(far));
  auto executor = session->ws.get_executor();
  asio::co_spawn(executor, outgoing(session, shared_far), asio::detached);
  asio::co_spawn(executor, incoming(std::move(session), std::move(shared_far)), asio::detached);
}

// Instantiated once, in connect.cpp: the loops are the costliest code to
// compile in the library, and the tests use the same two.
extern template void bridge<PlainSession>(std::shared_ptr<PlainSession>, zu_wire::net::Stream);
extern template void bridge<TlsSession>(std::shared_ptr<TlsSession>, zu_wire::net::Stream);

}  // namespace wire_ws_client::detail
