#pragma once
// The synchronous wire client: one TCP connection, one hello with a caller
// proof, then calls made one at a time, each blocking its thread until the
// answer carrying its own call id arrives.
//
// Time limits of a connection:
//   TCP connect                               1 s
//   hello, written and answered               the deadline given to connect
//   each call, after a good hello             1 s, until set_deadline
//   each call, after set_deadline(d)          d
// Each limit holds the whole exchange, from writing to the last byte of the
// answer: a call ends with Timeout once its limit has passed since it
// started, however slowly the peer trickles bytes and however many frames
// for other ids arrive meanwhile. A limit too long to reach is none. (A
// small request that the system takes at once starts the limit at the
// first receive, microseconds later: no wait can have passed before.) A
// write blocked by a peer that does not read, or reads slowly, fails by the
// same deadline.
//
// After any error the connection's position in the byte stream is unknown:
// callers drop the client and connect again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/hello.hpp"
#include "zu_wire/proto.hpp"
#include "zu_wire/shape.hpp"
#include "zu_wire/tcp.hpp"

namespace zu_wire::blocking {

using proto::WireError;

// Which hello the client opens with, named after the ext_version it
// announces. Calls are the same in all three.
enum class HelloForm : std::uint8_t {
  Bare = 1,     // Hello alone; reads refusals 0..7; no retry
  Ext2 = 2,     // Hello, HelloExt{2}; reads refusals 0..8
  Current = 3,  // Hello, HelloExt{3}, OpTable; the server's table is dropped
};

// The API a client speaks: hello fields and the operation table it sends.
struct ApiInfo {
  std::string name;
  std::uint32_t major = 0;
  std::uint64_t schema = 0;
  codec::OpTable ops;

  template <Api A>
  static ApiInfo of() {
    return {std::string(A::NAME), A::MAJOR, A::SCHEMA, op_hashes<A>()};
  }
};

inline constexpr std::chrono::seconds kConnectLimit{1};
inline constexpr std::chrono::seconds kCallLimit{1};
// The second hello after a server said it is still updating.
inline constexpr std::chrono::seconds kUpdateRetryDeadline{120};

// Why reading a frame failed: the connection (the system's error, or
// tcp::end_of_stream()) or a refused header.
struct FrameReadError {
  std::error_code io;
  std::optional<FrameError> header;

  // The header error's Debug form ("TooBig(16777217)"), else the
  // connection error's text ("failed to fill whole buffer", "Resource
  // temporarily unavailable (os error 11)").
  std::string text() const;
};

// Reads one frame: the 17 header bytes, then the payload into `payload`
// (resized to it; its earlier bytes are reused, not cleared). A header over
// 16 MiB or of kind 8 or more ends the read before any payload byte.
zu::Expected<Header, FrameReadError> read_frame_io(tcp::BufferedReader& reader, zu::Bytes& payload);

// The same straight from `socket` (nothing read ahead), with every byte of
// the frame due by `deadline` (tcp::Socket::read_exact_by): neither a peer
// that trickles bytes nor one that announces more than it sends can stretch
// the wait. A passed deadline is EAGAIN in `io` (tcp::is_timeout).
zu::Expected<Header, FrameReadError> read_frame_by(const tcp::Socket& socket, zu::Bytes& payload,
                                                   std::chrono::steady_clock::time_point deadline);

// read_frame_io with the failure as a wire error: Decode with the header
// error's Debug form, or read_err of the connection error.
zu::Expected<Header, WireError> read_frame(tcp::BufferedReader& reader, zu::Bytes& payload);

// An expired read limit is Timeout; every other failure, the end of the
// stream included, is Closed.
WireError read_err(const std::error_code& error);

// Writes one whole frame to a connection that the caller holds exclusively;
// a failed write gives Closed.
zu::Expected<void, WireError> send(const tcp::Socket& writer, zu::ByteView frame);

class Client {
 public:
  // Resolves `addr` ("host:port"), takes the first address and says hello.
  // In forms 2 and 3 a SchemaAt refusal of a still-updating server prints
  // one line on standard error and leads to one more hello with a deadline
  // of 120 s, whose result is returned as it is.
  static zu::Expected<Client, WireError> connect_opts(ApiInfo api, std::string_view addr, zu::Bytes proof, bool spawn,
                                                      std::chrono::nanoseconds deadline,
                                                      HelloForm form = HelloForm::Current);
  static zu::Expected<Client, WireError> connect_opts(ApiInfo api, const tcp::SockAddr& addr, zu::Bytes proof,
                                                      bool spawn, std::chrono::nanoseconds deadline,
                                                      HelloForm form = HelloForm::Current);

  // One connection attempt with one hello.
  static zu::Expected<Client, WireError> connect_hello(const ApiInfo& api, const tcp::SockAddr& addr,
                                                       zu::Bytes proof, bool spawn, std::chrono::nanoseconds deadline,
                                                       HelloForm form);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client();

  // One call of operation `op` with an encoded request; the answer's payload,
  // handed out in the buffer it was read into. Calls from several threads
  // are serialized; ids follow the order in which calls start.
  zu::Expected<zu::Bytes, WireError> call_bytes(std::uint32_t op, zu::ByteView request) const;

  // One call of operation O; the answer decoded as O::Resp.
  template <Op O>
  zu::Expected<typename O::Resp, WireError> call(const typename O::Req& request) const {
    zu::Expected<typename O::Resp, WireError> out = zu::unexpected(WireError{WireError::Closed{}});
    const auto bytes = codec::enc(request);
    auto settled = exchange(O::ID, bytes, [&out](zu::ByteView payload, zu::Bytes*) {
      auto value = codec::dec<typename O::Resp>(payload);
      if (value) {
        out = std::move(*value);
      } else {
        out = zu::unexpected(WireError{WireError::Decode{std::string(codec::text(value.error()))}});
      }
    });
    if (!settled) return zu::unexpected(std::move(settled.error()));
    return out;
  }

  // The limit of each later call. Zero is ignored and the previous limit
  // stays.
  void set_deadline(std::chrono::nanoseconds limit) const;

  std::uint64_t session() const { return session_; }
  const ApiInfo& api() const { return api_; }

 private:
  struct Conn;
  // Gets the answer's payload and, when the payload is the whole of the
  // client's frame buffer, that buffer (which it may take); else null.
  using OnAnswer = void (*)(void*, zu::ByteView, zu::Bytes*);

  Client(ApiInfo api, std::unique_ptr<Conn> conn, std::uint64_t session);

  // Sends the request and reads until this call's answer; hands a response
  // payload to `on_answer`, under the lock.
  zu::Expected<void, WireError> exchange_raw(std::uint32_t op, zu::ByteView request, OnAnswer on_answer,
                                             void* context) const;
  template <class F>
  zu::Expected<void, WireError> exchange(std::uint32_t op, zu::ByteView request, F&& on_answer) const {
    using Fn = std::remove_reference_t<F>;
    return exchange_raw(
        op, request, [](void* f, zu::ByteView payload, zu::Bytes* buffer) { (*static_cast<Fn*>(f))(payload, buffer); },
        &on_answer);
  }

  ApiInfo api_;
  std::unique_ptr<Conn> conn_;
  std::uint64_t session_ = 0;
};

// connect_opts for an API contract.
template <Api A>
zu::Expected<Client, WireError> connect_opts(std::string_view addr, zu::Bytes proof, bool spawn,
                                             std::chrono::nanoseconds deadline, HelloForm form = HelloForm::Current) {
  return Client::connect_opts(ApiInfo::of<A>(), addr, std::move(proof), spawn, deadline, form);
}

}  // namespace zu_wire::blocking
