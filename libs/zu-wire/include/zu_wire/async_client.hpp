#pragma once
// The asynchronous wire client: one hello over a two-way byte stream (a TCP
// connection or one end of a local pipe), then many calls and subscription
// streams in flight at once over that one connection.
//
// Two tasks serve a connected client, both on one strand of the stream's
// executor:
//   writer  owns the sending side: calls append their frames to one byte
//           buffer (the outbox); the writer takes everything waiting there
//           and writes it at once, so a burst of calls costs one write. A
//           write the peer does not take for the client's deadline closes
//           the connection.
//   reader  owns the receiving side: reads frame after frame and hands each
//           to the waiting call (pending calls) or open stream (open streams)
//           under its id. Item and end frames go to streams; a refusal goes to
//           the stream of its id if one is open, else to the call; any other
//           kind goes to the call. Frames nobody waits for are dropped.
//           The answers of the frames one read brings in go back together:
//           one post per caller's executor, each caller resumed on its own
//           executor, never on the strand.
// The pending calls and the open streams have one lock each, held only for
// one insert, lookup (of one frame, or of the answers of one read), removal
// or clear; no code holds both. A call registers
// and queues its request in one step under the pending lock (the outbox's
// own lock is taken inside it, never the other way round), so its answer
// cannot arrive first.
// One timer per connection ends the calls whose deadline passed (see
// src/async_calls.hpp): a call costs no timer, no allocation for its frame
// and no hop through the strand of its own.
//
// Lifetime: copies of a client share the connection. When the stream ends
// the reader fails every waiting call and open stream with Closed. When the
// last handle (client copies and subscriptions) is gone, or a write fails or
// misses its deadline, the writer closes the stream, which also ends the
// reader: a dropped client holds no socket, whatever the peer does.
//
// Memory follows the bytes that arrive: a header announcing 16 MiB costs
// nothing until its payload comes. What an open stream holds for its reader
// is bounded (kMaxStreamItems, kMaxStreamBytes).

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_wire/adapt.hpp"
#include "zu_wire/blocking.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/proto.hpp"
#include "zu_wire/shape.hpp"
#include "zu_wire/tcp.hpp"

namespace zu_wire::net {

using proto::WireError;
using ApiInfo = blocking::ApiInfo;

// Any connected stream socket: a TCP connection or one end of a local pipe.
using Stream = boost::asio::generic::stream_protocol::socket;

// The rest of a payload this large or larger is read straight into place;
// smaller frames come through the reader's input buffer, four times this
// size, so that one read takes in a burst of answers.
inline constexpr std::size_t kAsyncInputBuffer = 65536;

// What one open stream keeps of the items that came and were not read yet:
// a server sending faster than the stream is read would otherwise grow the
// client without bound. Past either bound the stream is cut (see
// Subscription::next).
inline constexpr std::size_t kMaxStreamItems = 65'536;
inline constexpr std::size_t kMaxStreamBytes = 64u * 1024 * 1024;

namespace detail {
struct ClientState;
class Inbox;
}  // namespace detail

class Subscription;
class AsyncClient;

// The client by its short name.
using Client = AsyncClient;

class AsyncClient {
 public:
  // Writes the hello (form 3: name, major version, schema and operation
  // table; with an adapter, the older server's version, schema and table)
  // and reads its answer, both within `deadline`; on Ok starts the writer
  // and the reader. Every call of the client then waits `deadline` for its
  // answer (no limit when now + deadline does not fit).
  //   hello over the frame limit      Decode
  //   not written or answered in time Timeout
  //   hello write failed              Io with the system's text
  //   stream ended or failed          Closed
  //   bad header                      Decode with TooBig(..)/BadKind(..)
  //   answer unreadable               Decode with the decoder's text
  //   not Ok in a hello frame         Refused with the refusal read
  static boost::asio::awaitable<zu::Expected<AsyncClient, WireError>> connect_stream(
      Stream stream, ApiInfo api, zu::Bytes proof, bool spawn, std::chrono::nanoseconds deadline,
      std::optional<adapt::ServerAdapter> adapter = std::nullopt);

  template <Api A>
  static boost::asio::awaitable<zu::Expected<AsyncClient, WireError>> connect_stream(
      Stream stream, zu::Bytes proof, bool spawn, std::chrono::nanoseconds deadline,
      std::optional<adapt::ServerAdapter> adapter = std::nullopt) {
    return connect_stream(std::move(stream), ApiInfo::of<A>(), std::move(proof), spawn, deadline, std::move(adapter));
  }

  // A TCP connection to `addr` on the awaiting coroutine's executor (1 s to
  // connect: Io with the system's text otherwise), small-packet delay off,
  // then connect_stream.
  static boost::asio::awaitable<zu::Expected<AsyncClient, WireError>> connect_tcp(
      tcp::SockAddr addr, ApiInfo api, zu::Bytes proof, bool spawn, std::chrono::nanoseconds deadline,
      std::optional<adapt::ServerAdapter> adapter = std::nullopt);

  // One call of operation `op` with an encoded request; the response's
  // payload (converted up with an adapter). The deadline starts when the
  // request is queued. Like every awaitable here it holds what it needs from
  // the moment it is made: the client may be dropped before it is awaited.
  //   request over the frame limit    Decode
  //   adapter cannot convert          Refused with its Adapt refusal
  //   writer or reader gone           Closed
  //   no answer within the deadline   Timeout (a later answer is dropped)
  //   any answer but a response       Refused with the refusal in it, or
  //                                   Remote("bad error body") when none reads
  boost::asio::awaitable<zu::Expected<zu::Bytes, WireError>> call_bytes(std::uint32_t op, zu::Bytes request) const;

  // One call of operation O, its answer decoded as O::Resp (Decode with the
  // decoder's text when it does not read).
  template <Op O>
  boost::asio::awaitable<zu::Expected<typename O::Resp, WireError>> call(const typename O::Req& request) const {
    return decoded<typename O::Resp>(call_bytes(O::ID, codec::enc(request)));
  }

  // Opens stream `op` with an encoded request: registers it under a new id
  // among the open streams, then queues the subscribe frame. Nothing waits
  // here; the stream's items, end or refusal come through next().
  //   request over the frame limit    Decode
  //   adapter cannot convert          Refused with its Adapt refusal
  //   writer or reader gone           Closed
  zu::Expected<Subscription, WireError> subscribe_bytes(std::uint32_t op, zu::Bytes request) const;

  template <Op O>
  zu::Expected<Subscription, WireError> subscribe(const typename O::Req& request) const;

  std::uint64_t session() const;
  std::chrono::nanoseconds deadline() const;

  explicit AsyncClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

 private:
  template <class T>
  static boost::asio::awaitable<zu::Expected<T, WireError>> decoded(
      boost::asio::awaitable<zu::Expected<zu::Bytes, WireError>> answer) {
    auto bytes = co_await std::move(answer);
    if (!bytes) co_return zu::unexpected(std::move(bytes.error()));
    auto value = codec::dec<T>(*bytes);
    if (!value) co_return zu::unexpected(WireError{WireError::Decode{std::string(codec::text(value.error()))}});
    co_return std::move(*value);
  }

  std::shared_ptr<detail::ClientState> state_;
};

// One open stream of a client. Dropping it before the stream has ended
// removes it from the open streams and sends the server the stream's end
// frame (cancel); a next() still waiting then ends Closed. Keeps the
// connection open while it lives.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next item's payload (converted up with an adapter), waiting at most
  // `limit`; nullopt once the server ended the stream. Items that arrived
  // before the end are handed out first.
  //   nothing within the limit        Timeout (the stream stays open)
  //   the server refused the stream   Refused with the refusal, or
  //                                   Remote("bad error body")
  //   adapter cannot convert an item  Refused with its Adapt refusal; the stream is over
  //   an item came while kMaxStreamItems items, or kMaxStreamBytes bytes
  //   with it, waited unread          Decode, once the items kept are handed
  //                                   out; the client dropped that item and
  //                                   every later frame and cancelled the
  //                                   stream (its end frame)
  //   the connection ended            Closed
  // After the end or an error every later call answers the same.
  boost::asio::awaitable<zu::Expected<std::optional<zu::Bytes>, WireError>> next(std::chrono::nanoseconds limit);

  // next(), the item decoded as T (Decode with the decoder's text).
  template <class T>
  boost::asio::awaitable<zu::Expected<std::optional<T>, WireError>> next_as(std::chrono::nanoseconds limit) {
    return decoded<T>(next(limit));
  }

  std::uint64_t id() const { return id_; }

 private:
  friend class AsyncClient;
  Subscription(std::shared_ptr<detail::ClientState> state, std::shared_ptr<detail::Inbox> inbox, std::uint64_t id,
               std::uint32_t op);
  void cancel();

  template <class T>
  static boost::asio::awaitable<zu::Expected<std::optional<T>, WireError>> decoded(
      boost::asio::awaitable<zu::Expected<std::optional<zu::Bytes>, WireError>> next) {
    auto item = co_await std::move(next);
    if (!item) co_return zu::unexpected(std::move(item.error()));
    if (!*item) co_return std::optional<T>{};
    auto value = codec::dec<T>(**item);
    if (!value) co_return zu::unexpected(WireError{WireError::Decode{std::string(codec::text(value.error()))}});
    co_return std::optional<T>(std::move(*value));
  }

  std::shared_ptr<detail::ClientState> state_;
  std::shared_ptr<detail::Inbox> inbox_;
  std::uint64_t id_ = 0;
  std::uint32_t op_ = 0;
};

template <Op O>
zu::Expected<Subscription, WireError> AsyncClient::subscribe(const typename O::Req& request) const {
  return subscribe_bytes(O::ID, codec::enc(request));
}

}  // namespace zu_wire::net
