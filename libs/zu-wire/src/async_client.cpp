#include "zu_wire/async_client.hpp"

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "async_calls.hpp"
#include "async_waits.hpp"
#include "zu/error.hpp"
#include "zu_wire/hello.hpp"

namespace zu_wire::net {
namespace asio = boost::asio;
using boost::system::error_code;
using detail::Clock;
using detail::Inbox;
using detail::Reply;
using detail::CallTable;
using detail::HandBack;
using detail::Outbox;
using detail::Strand;

namespace {

WireError closed() { return WireError{WireError::Closed{}}; }
WireError timed_out() { return WireError{WireError::Timeout{}}; }
WireError decode_error(std::string text) { return WireError{WireError::Decode{std::move(text)}}; }
WireError refused(codec::Refusal refusal) { return WireError{WireError::Refused{std::move(refusal)}}; }

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return zu::os_error_text(ec.value());
  return ec.message();
}

// The refusal in a payload that is not a response; Remote("bad error body")
// when none reads.
codec::Refusal refusal_in(zu::ByteView payload) {
  auto refusal = codec::dec<codec::Refusal>(payload);
  if (refusal) return std::move(*refusal);
  return codec::Refusal{codec::Refusal::Remote{"bad error body"}};
}

std::optional<WireError> over_limit(std::string_view what, std::size_t size) {
  if (size <= kMaxPayload) return std::nullopt;
  return decode_error(std::string(what) + " of " + std::to_string(size) + " bytes exceeds the frame limit of " +
                      std::to_string(kMaxPayload));
}

// The stream and the strand its tasks run on. Only code on the strand
// touches the stream.
struct Conn {
  explicit Conn(Stream s) : stream(std::move(s)), strand(asio::make_strand(stream.get_executor())) {}

  void close() {
    error_code ignored;
    stream.shutdown(asio::socket_base::shutdown_both, ignored);
    stream.close(ignored);
  }

  Stream stream;
  Strand strand;
};

// Closes the connection when a step outlives its limit. On the strand. Each
// arm or stop starts a new generation, so a timer that fired just as its
// step finished does nothing.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  explicit Watch(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), timer_(conn_->strand) {}

  void arm(Clock::time_point at) {
    const std::uint64_t generation = ++generation_;
    if (at == Clock::time_point::max()) return;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (ec || self->generation_ != generation) return;
      self->expired_ = true;
      self->conn_->close();
    });
  }
  void stop() {
    ++generation_;
    timer_.cancel();
  }
  bool expired() const { return expired_; }

 private:
  std::shared_ptr<Conn> conn_;
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
  bool expired_ = false;
};

// Room for a burst of answers: a burst read apart splits the calls it ends
// into groups that go out and come back a round trip apart from then on.
constexpr std::size_t kInputBuffer = 4 * kAsyncInputBuffer;

// The receiving side behind an input buffer.
class Input {
 public:
  explicit Input(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), buf_(kInputBuffer) {}

  // Our requests have just been written: the next read may find their
  // answers already here.
  void answers_may_be_here() { now_ = now_in_a_row_ < kNowInARow; }

  // The read read_some would take at once, done here into the empty buffer
  // so that take_buffered finds what came without the coroutine frames of
  // read_frame; false when nothing was read (read_frame then waits, and
  // meets a failure of the connection again there).
  bool read_now() {
    if (pos_ != end_) return false;
    error_code ec;
    const auto n = read_at_once(asio::buffer(buf_), ec);
    if (!n || ec) return false;
    pos_ = 0;
    end_ = *n;
    return true;
  }

  // Exactly out.size() bytes: from the buffer first, large rests straight
  // into place.
  asio::awaitable<error_code> read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (pos_ < end_) {
        const std::size_t n = std::min(end_ - pos_, out.size() - done);
        std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), n,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        pos_ += n;
        done += n;
        continue;
      }
      error_code ec;
      const std::size_t want = out.size() - done;
      if (want >= kAsyncInputBuffer) {
        done += co_await read_some(asio::buffer(out.data() + done, want), ec);
      } else {
        end_ = co_await read_some(asio::buffer(buf_), ec);
        pos_ = 0;
      }
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // One frame: its header, or the failure (a connection error, or the
  // header's own error); the payload into `payload`, which grows with the
  // bytes that arrive, not with the length the header announces.
  struct Frame {
    std::optional<Header> header;
    error_code io;
    std::optional<FrameError> bad;
  };

  // The next frame when the buffer holds all of it, its payload copied out
  // into `payload`, or its refused header; nullopt when bytes must come
  // first (read_frame then waits for them). Spares a burst of answers a
  // wait each.
  std::optional<Frame> take_buffered(zu::Bytes& payload) {
    const std::size_t held = end_ - pos_;
    if (held < kHeaderLen) return std::nullopt;
    auto header = Header::decode(std::span<const std::uint8_t, kHeaderLen>(buf_.data() + pos_, kHeaderLen));
    Frame out;
    if (!header) {
      out.bad = header.error();
      return out;
    }
    if (held - kHeaderLen < header->len) return std::nullopt;
    const std::uint8_t* at = buf_.data() + pos_ + kHeaderLen;
    payload.assign(at, at + header->len);
    pos_ += kHeaderLen + header->len;
    out.header = *header;
    return out;
  }
  asio::awaitable<Frame> read_frame(zu::Bytes& payload) {
    Frame out;
    std::array<std::uint8_t, kHeaderLen> head{};
    if ((out.io = co_await read_exact(head))) co_return out;
    auto header = Header::decode(head);
    if (!header) {
      out.bad = header.error();
      co_return out;
    }
    constexpr std::size_t kFirstStep = 64 * 1024;
    payload.clear();
    while (payload.size() < header->len) {
      const std::size_t have = payload.size();
      const std::size_t next = have + std::min<std::size_t>(header->len - have, std::max(kFirstStep, have));
      payload.resize(next);
      if ((out.io = co_await read_exact(std::span<std::uint8_t>(payload).subspan(have, next - have)))) co_return out;
    }
    out.header = *header;
    co_return out;
  }

 private:
  // What has come, taken at once when answers may be here already and the
  // socket does not block (after the hello), so they cost no trip through
  // the event loop; nullopt when that read is not taken or finds nothing.
  std::optional<std::size_t> read_at_once(asio::mutable_buffer into, error_code& ec) {
    if (!std::exchange(now_, false) || !conn_->stream.non_blocking()) return std::nullopt;
    const std::size_t n = conn_->stream.read_some(into, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      return std::nullopt;
    }
    ++now_in_a_row_;
    return n;
  }
  // read_at_once, or a wait for bytes through the loop.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer into, error_code& ec) {
    if (const auto n = read_at_once(into, ec)) co_return *n;
    now_in_a_row_ = 0;
    co_return co_await conn_->stream.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Reads taken at once in a row before one goes through the event loop, so
  // that a peer that always has bytes ready cannot keep the thread from the
  // rest of its work.
  static constexpr int kNowInARow = 8;

  std::shared_ptr<Conn> conn_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool now_ = false;
  int now_in_a_row_ = 0;
};

}  // namespace

namespace detail {

// Where the reader hands frames: the waiting calls (CallTable, with their
// deadlines) and the open streams, each under its own lock. Once the reader
// has ended, both refuse new entries so nothing waits for a reader that is
// gone.
struct Routes {
  std::shared_ptr<CallTable> calls;

  std::mutex streams_mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<Inbox>> streams;
  bool streams_ended = false;

  // On the strand: hands the frame to the stream open under `id`, if any.
  // True when that stream has just been cut (Inbox::push): it is no longer
  // open, and the caller is to cancel it at the server.
  bool to_stream(std::uint64_t id, Reply reply) {
    std::shared_ptr<Inbox> inbox;
    {
      std::lock_guard lock(streams_mu);
      auto it = streams.find(id);
      if (it == streams.end()) return false;
      inbox = it->second;
      if (reply.kind != K_ITEM) streams.erase(it);
    }
    if (inbox->push(std::move(reply))) return false;
    {
      std::lock_guard lock(streams_mu);
      auto it = streams.find(id);
      if (it != streams.end() && it->second == inbox) streams.erase(it);
    }
    return inbox->claim_end();
  }

  bool has_stream(std::uint64_t id) {
    std::lock_guard lock(streams_mu);
    return streams.count(id) != 0;
  }

  // On the strand: every waiting call, then every open stream, ends Closed.
  // New streams are refused first, so whoever has seen a call end Closed
  // cannot open a stream on the dead connection after it.
  void end() {
    std::unordered_map<std::uint64_t, std::shared_ptr<Inbox>> open;
    {
      std::lock_guard lock(streams_mu);
      streams_ended = true;
      open.swap(streams);
    }
    calls->end();
    for (auto& [id, inbox] : open) inbox->close();
  }
};

// What the client's handles share. The last handle gone closes the outbox,
// which ends the writer, which closes the connection.
struct ClientState {
  explicit ClientState(Strand s) : strand(std::move(s)) {}
  ~ClientState() {
    if (outbox) outbox->close();
    // A write the peer never takes would otherwise hold the connection.
    if (routes && routes->calls) asio::post(strand, [calls = routes->calls] { calls->let_go(); });
  }
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  Strand strand;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<Routes> routes;
  std::optional<adapt::ServerAdapter> adapter;
  std::atomic<std::uint64_t> next_id{1};
  std::uint64_t session = 0;
  std::chrono::nanoseconds deadline{};
};

}  // namespace detail

namespace {

using detail::ClientState;
using detail::Routes;

// The writer keeps a buffer of up to this size between batches.
constexpr std::size_t kKeepBytes = 256 * 1024;

// The writer task. Takes every frame waiting in the outbox and writes them
// at once: first straight away (the socket does not block), and only what
// the socket cannot take now through an asynchronous write, watched by the
// call table's timer (no progress within the limit closes the connection).
// Ends when the outbox is closed and drained (every handle is gone) or a
// write fails or stalls; then closes the connection, which ends the reader.
asio::awaitable<void> writer(std::shared_ptr<Conn> conn, std::shared_ptr<Outbox> outbox,
                             std::shared_ptr<CallTable> calls) {
  detail::Batch batch;
  std::vector<asio::const_buffer> buffers;
  bool failed = false;
  while (!failed && co_await outbox->take(batch)) {
    batch.buffers(buffers);
    std::size_t first = 0;  // buffers before it are written
    const auto rest = [&] { return std::span<const asio::const_buffer>(buffers).subspan(first); };
    const auto advance = [&](std::size_t n) {
      while (first < buffers.size()) {
        const std::size_t here = std::min(n, buffers[first].size());
        buffers[first] += here;
        n -= here;
        if (buffers[first].size() > 0) break;
        ++first;
      }
    };
    while (first < buffers.size()) {
      error_code ec;
      advance(conn->stream.write_some(rest(), ec));
      if (!ec) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        failed = true;
        break;
      }
      // Every handle is gone: nobody waits for a peer that takes nothing now.
      if (outbox->closed()) {
        failed = true;
        break;
      }
      calls->write_waits();
      const std::size_t moved =
          co_await conn->stream.async_write_some(rest(), asio::redirect_error(asio::use_awaitable, ec));
      calls->write_moved();
      advance(moved);
      if (ec) {
        failed = true;
        break;
      }
    }
    batch.clear();
    // A burst's buffers are let go.
    if (batch.bytes.capacity() > kKeepBytes) batch = detail::Batch{};
  }
  outbox->close();  // later calls find it closed
  conn->close();
}

// The reader task: routes frames until the stream ends, fails or sends a
// bad header; then ends every wait and closes the connection.
asio::awaitable<void> reader(std::shared_ptr<Conn> conn, Input in, std::shared_ptr<Routes> routes,
                             std::shared_ptr<Outbox> outbox) {
  // The answers of the frames already buffered go back together, before
  // the reader waits for more bytes.
  HandBack back(routes->calls, outbox);
  for (;;) {
    Reply reply;
    auto frame = in.take_buffered(reply.payload);
    if (!frame) {
      if (back.flush()) in.answers_may_be_here();
      if (in.read_now()) frame = in.take_buffered(reply.payload);
      if (!frame) frame = co_await in.read_frame(reply.payload);
    }
    if (!frame->header) break;
    reply.kind = frame->header->kind;
    const std::uint64_t id = frame->header->id;
    const bool stream_kind =
        reply.kind == K_ITEM || reply.kind == K_END || (reply.kind == K_ERR && routes->has_stream(id));
    if (stream_kind) {
      // An item for an unknown stream is dropped.
      if (routes->to_stream(id, std::move(reply))) {
        zu::Bytes none;
        outbox->put(Header{0, K_END, id, 0}, none);
      }
    } else {
      back.add(id, std::move(reply));
    }
  }
  back.flush();
  routes->end();
  conn->close();
}

using ConnectResult = zu::Expected<std::shared_ptr<ClientState>, WireError>;

asio::awaitable<std::optional<ConnectResult>> hello_on(std::shared_ptr<Conn> conn, ApiInfo api, zu::Bytes proof,
                                                       bool spawn, std::chrono::nanoseconds deadline,
                                                       std::optional<adapt::ServerAdapter> adapter) {
  codec::Hello hello{api.name, api.major, api.schema, std::move(proof), spawn};
  const codec::OpTable* table = &api.ops;
  if (adapter) {
    hello.version = adapter->set().version;
    hello.schema = adapter->set().schema;
    table = &adapter->set().ops;
  }
  const zu::Bytes payload = codec::hello_payload_ops(hello, deadline, *table);
  if (auto error = over_limit("hello", payload.size())) co_return ConnectResult(zu::unexpected(std::move(*error)));
  const auto head = Header{static_cast<std::uint32_t>(payload.size()), K_HELLO, 0, 0}.encode();

  // One limit for writing the hello and reading its answer.
  auto watch = std::make_shared<Watch>(conn);
  watch->arm(detail::deadline_after(deadline));
  error_code ec;
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(payload)};
  co_await asio::async_write(conn->stream, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    watch->stop();
    if (watch->expired()) co_return ConnectResult(zu::unexpected(timed_out()));
    co_return ConnectResult(zu::unexpected(WireError{WireError::Io{error_text(ec)}}));
  }

  Input in(conn);
  zu::Bytes answer;
  const auto frame = co_await in.read_frame(answer);
  watch->stop();
  if (frame.bad) co_return ConnectResult(zu::unexpected(decode_error(frame.bad->debug())));
  if (!frame.header) co_return ConnectResult(zu::unexpected(watch->expired() ? timed_out() : closed()));

  auto split = codec::split_answer(answer);
  if (!split) co_return ConnectResult(zu::unexpected(decode_error(std::move(split.error()))));
  const auto* ok = std::get_if<codec::Refusal::Ok>(&split->refusal.value);
  if (frame.header->kind != K_HELLO || ok == nullptr) {
    co_return ConnectResult(zu::unexpected(refused(std::move(split->refusal))));
  }

  // Sync writes of the writer must not block the strand.
  error_code nb;
  conn->stream.non_blocking(true, nb);
  if (nb) co_return ConnectResult(zu::unexpected(WireError{WireError::Io{error_text(nb)}}));

  auto state = std::make_shared<ClientState>(conn->strand);
  state->session = ok->session;
  state->deadline = deadline;
  state->adapter = std::move(adapter);
  state->routes = std::make_shared<Routes>();
  state->routes->calls = std::make_shared<CallTable>(conn->strand, deadline, [conn] { conn->close(); });
  state->outbox = std::make_shared<Outbox>();
  asio::co_spawn(conn->strand, writer(conn, state->outbox, state->routes->calls), asio::detached);
  asio::co_spawn(conn->strand, reader(conn, std::move(in), state->routes, state->outbox), asio::detached);
  co_return ConnectResult(std::move(state));
}

using TcpResult = zu::Expected<Stream, WireError>;

asio::awaitable<std::optional<TcpResult>> tcp_connect_on(Strand strand, asio::any_io_executor io, tcp::SockAddr addr) {
  asio::ip::address ip;
  const auto bytes = addr.ip().bytes();
  if (addr.ip().is_v6()) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    ip = asio::ip::address_v6(b);
  } else {
    asio::ip::address_v4::bytes_type b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    ip = asio::ip::address_v4(b);
  }
  const asio::generic::stream_protocol::endpoint where(asio::ip::tcp::endpoint(ip, addr.port()));
  // Shared with the timer's handler, which may run after this frame is gone.
  struct Attempt {
    explicit Attempt(asio::any_io_executor io) : stream(std::move(io)) {}
    Stream stream;
    bool expired = false;
    bool done = false;
  };
  auto attempt = std::make_shared<Attempt>(io);
  asio::steady_timer timer(strand);
  timer.expires_after(blocking::kConnectLimit);
  timer.async_wait([attempt](const error_code& ec) {
    if (ec || attempt->done) return;
    attempt->expired = true;
    error_code ignored;
    attempt->stream.close(ignored);
  });
  error_code ec;
  co_await attempt->stream.async_connect(where, asio::redirect_error(asio::use_awaitable, ec));
  attempt->done = true;
  timer.cancel();
  if (attempt->expired) co_return TcpResult(zu::unexpected(WireError{WireError::Io{zu::os_error_text(ETIMEDOUT)}}));
  if (ec) co_return TcpResult(zu::unexpected(WireError{WireError::Io{error_text(ec)}}));
  error_code ignored;
  attempt->stream.set_option(asio::ip::tcp::no_delay(true), ignored);  // only a latency nicety
  co_return TcpResult(std::move(attempt->stream));
}

using CallResult = zu::Expected<zu::Bytes, WireError>;

}  // namespace

asio::awaitable<zu::Expected<AsyncClient, WireError>> AsyncClient::connect_stream(
    Stream stream, ApiInfo api, zu::Bytes proof, bool spawn, std::chrono::nanoseconds deadline,
    std::optional<adapt::ServerAdapter> adapter) {
  auto conn = std::make_shared<Conn>(std::move(stream));
  auto result = co_await asio::co_spawn(
      conn->strand, hello_on(conn, std::move(api), std::move(proof), spawn, deadline, std::move(adapter)),
      asio::use_awaitable);
  if (!*result) co_return zu::unexpected(std::move(result->error()));
  co_return AsyncClient(std::move(**result));
}

asio::awaitable<zu::Expected<AsyncClient, WireError>> AsyncClient::connect_tcp(
    tcp::SockAddr addr, ApiInfo api, zu::Bytes proof, bool spawn, std::chrono::nanoseconds deadline,
    std::optional<adapt::ServerAdapter> adapter) {
  auto io = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(io);
  auto stream = co_await asio::co_spawn(strand, tcp_connect_on(strand, io, addr), asio::use_awaitable);
  if (!*stream) co_return zu::unexpected(std::move(stream->error()));
  co_return co_await connect_stream(std::move(**stream), std::move(api), std::move(proof), spawn, deadline,
                                    std::move(adapter));
}

namespace {

// What a settled call gives its caller.
CallResult settle(const ClientState& state, std::uint32_t op, detail::SlotOutcome outcome) {
  switch (outcome.state) {
    case detail::SlotOutcome::State::Timeout:
      return CallResult(zu::unexpected(timed_out()));  // an answer that comes later finds nobody
    case detail::SlotOutcome::State::Closed:
      return CallResult(zu::unexpected(closed()));
    case detail::SlotOutcome::State::Answer:
      break;
  }
  if (outcome.reply.kind != K_RESP) return CallResult(zu::unexpected(refused(refusal_in(outcome.reply.payload))));
  if (state.adapter) {
    auto converted = state.adapter->resp_in(op, outcome.reply.payload);
    if (!converted) return CallResult(zu::unexpected(refused(std::move(converted.error()))));
    return CallResult(std::move(*converted));
  }
  return CallResult(std::move(outcome.reply.payload));
}

// A call's handler as its waiter holds it: the outcome becomes the call's
// result on the handler's own executor. Holds no executor of its own, so it
// stays small.
template <class Handler>
struct Settling {
  Handler handler;
  std::shared_ptr<ClientState> state;
  std::uint32_t op = 0;

  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  void operator()(detail::SlotOutcome outcome) { handler(settle(*state, op, std::move(outcome))); }
};

// Registers the call and queues its request in one step under the table's
// lock; `handler` gets the result on its own executor, never inside this
// function. No coroutine frame of its own: a call costs one wait. `state`
// keeps the call table alive while it is in use here.
template <class Handler>
void start_call(std::shared_ptr<ClientState> state, std::uint32_t op, zu::Bytes request, Handler handler) {
  const auto fail = [&handler](WireError error) {
    const auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [h = std::move(handler), e = std::move(error)]() mutable {
      h(CallResult(zu::unexpected(std::move(e))));
    });
  };
  if (auto error = over_limit("request", request.size())) return fail(std::move(*error));
  std::uint32_t wire_op = op;
  if (state->adapter) {
    auto routed = state->adapter->req_out(op, request);
    if (!routed) return fail(refused(std::move(routed.error())));
    wire_op = routed->first;
    request = std::move(routed->second);
    if (auto error = over_limit("request", request.size())) return fail(std::move(*error));
  }
  const ClientState& s = *state;
  auto back = s.routes->calls->add(
      detail::Waiter<detail::SlotOutcome>(Settling<Handler>{std::move(handler), state, op}), state->next_id, s.deadline,
      [&](std::uint64_t id) {
        return s.outbox->put(Header{static_cast<std::uint32_t>(request.size()), K_REQ, id, wire_op}, request);
      });
  if (back) back.complete({detail::SlotOutcome::State::Closed, {}});
}

}  // namespace

asio::awaitable<zu::Expected<zu::Bytes, WireError>> AsyncClient::call_bytes(std::uint32_t op, zu::Bytes request) const {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(CallResult)>(
      [state = state_, op](auto handler, zu::Bytes req) mutable {
        start_call(std::move(state), op, std::move(req), std::move(handler));
      },
      asio::use_awaitable, std::move(request));
}

zu::Expected<Subscription, WireError> AsyncClient::subscribe_bytes(std::uint32_t op, zu::Bytes request) const {
  const std::uint64_t id = state_->next_id.fetch_add(1);
  if (auto error = over_limit("request", request.size())) return zu::unexpected(std::move(*error));
  std::uint32_t wire_op = op;
  if (state_->adapter) {
    auto routed = state_->adapter->sub_out(op, request);
    if (!routed) return zu::unexpected(refused(std::move(routed.error())));
    wire_op = routed->first;
    request = std::move(routed->second);
    if (auto error = over_limit("request", request.size())) return zu::unexpected(std::move(*error));
  }
  auto inbox = std::make_shared<Inbox>(state_->strand);
  Routes& routes = *state_->routes;
  {
    std::lock_guard lock(routes.streams_mu);
    if (routes.streams_ended) return zu::unexpected(closed());
    routes.streams[id] = inbox;
  }
  if (!state_->outbox->put(Header{static_cast<std::uint32_t>(request.size()), K_SUB, id, wire_op}, request)) {
    std::lock_guard lock(routes.streams_mu);
    routes.streams.erase(id);
    return zu::unexpected(closed());
  }
  return Subscription(state_, std::move(inbox), id, op);
}

std::uint64_t AsyncClient::session() const { return state_->session; }

std::chrono::nanoseconds AsyncClient::deadline() const { return state_->deadline; }

Subscription::Subscription(std::shared_ptr<detail::ClientState> state, std::shared_ptr<Inbox> inbox, std::uint64_t id,
                           std::uint32_t op)
    : state_(std::move(state)), inbox_(std::move(inbox)), id_(id), op_(op) {}

Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), inbox_(std::move(other.inbox_)), id_(other.id_), op_(other.op_) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    inbox_ = std::move(other.inbox_);
    id_ = other.id_;
    op_ = other.op_;
  }
  return *this;
}

Subscription::~Subscription() { cancel(); }

void Subscription::cancel() {
  if (!inbox_) return;
  {
    std::lock_guard lock(state_->routes->streams_mu);
    auto it = state_->routes->streams.find(id_);
    if (it != state_->routes->streams.end() && it->second == inbox_) state_->routes->streams.erase(it);
  }
  // A stream neither ended by the server nor cancelled already (cut) is
  // cancelled with its end frame.
  if (inbox_->claim_end()) {
    zu::Bytes none;
    state_->outbox->put(Header{0, K_END, id_, 0}, none);
  }
  // No frame reaches it any more, nor the end of the connection.
  inbox_->drop();
  inbox_.reset();
  state_.reset();
}

namespace {

using ItemResult = zu::Expected<std::optional<zu::Bytes>, WireError>;

asio::awaitable<ItemResult> next_on(std::shared_ptr<ClientState> state, std::shared_ptr<Inbox> inbox, std::uint32_t op,
                                    std::chrono::nanoseconds limit) {
  using Result = ItemResult;
  if (!inbox) co_return Result(zu::unexpected(closed()));
  auto outcome = co_await inbox->next(detail::deadline_after(limit));
  using State = detail::InboxOutcome::State;
  switch (outcome.state) {
    case State::Item:
      break;
    case State::End:
      co_return Result(std::optional<zu::Bytes>{});
    case State::Refused:
      co_return Result(zu::unexpected(refused(refusal_in(outcome.payload))));
    case State::Closed:
      co_return Result(zu::unexpected(closed()));
    case State::Timeout:
      co_return Result(zu::unexpected(timed_out()));
    case State::Cut:
      co_return Result(zu::unexpected(decode_error(
          "the stream's unread items passed the limit of " + std::to_string(kMaxStreamItems) + " items or " +
          std::to_string(kMaxStreamBytes) + " bytes, so the client cancelled it")));
  }
  if (!state->adapter) co_return Result(std::optional<zu::Bytes>(std::move(outcome.payload)));
  auto converted = state->adapter->item_in(op, outcome.payload);
  if (converted) co_return Result(std::optional<zu::Bytes>(std::move(*converted)));
  // The stream cannot go on in a form this client reads: it is over.
  auto refusal = std::move(converted.error());
  inbox->fail(codec::enc(refusal));
  co_return Result(zu::unexpected(refused(std::move(refusal))));
}

}  // namespace

asio::awaitable<zu::Expected<std::optional<zu::Bytes>, WireError>> Subscription::next(std::chrono::nanoseconds limit) {
  return next_on(state_, inbox_, op_, limit);
}

}  // namespace zu_wire::net
