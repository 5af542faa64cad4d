#include "zu_wire/blocking.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "deadline.hpp"

namespace zu_wire::blocking {
namespace {

using Clock = std::chrono::steady_clock;

WireError io_error(const std::error_code& error) { return WireError{WireError::Io{tcp::error_text(error)}}; }

WireError decode_error(std::string text) { return WireError{WireError::Decode{std::move(text)}}; }

// Decode with a refused header's Debug form, else read_err of the connection error.
WireError frame_error(const FrameReadError& error) {
  if (error.header) return decode_error(error.header->debug());
  return read_err(error.io);
}

zu::Bytes hello_payload_for(const ApiInfo& api, const codec::Hello& hello, std::chrono::nanoseconds deadline,
                            HelloForm form) {
  switch (form) {
    case HelloForm::Current:
      return codec::hello_payload_ops(hello, deadline, api.ops);
    case HelloForm::Ext2: {
      codec::Writer w;
      codec::encode_to(w, hello);
      codec::encode_to(w, codec::HelloExt{2, codec::deadline_ms(deadline)});
      return std::move(w).take();
    }
    case HelloForm::Bare:
      break;
  }
  return codec::enc(hello);
}

// The hello answer as a client of `form` reads it.
zu::Expected<codec::Refusal, WireError> read_answer(zu::ByteView payload, HelloForm form) {
  if (form == HelloForm::Current) {
    auto answer = codec::split_answer(payload);
    if (!answer) return zu::unexpected(decode_error(std::move(answer.error())));
    return std::move(answer->refusal);  // the server's table is not used
  }
  const auto known = form == HelloForm::Ext2 ? codec::Refusal::kForm2Variants : codec::Refusal::kForm1Variants;
  auto refusal = codec::dec_refusal(payload, known);
  if (!refusal) return zu::unexpected(decode_error(std::string(codec::text(refusal.error()))));
  return std::move(*refusal);
}

}  // namespace

// The connection and everything the client's one lock guards.
struct Client::Conn {
  explicit Conn(tcp::Socket s) : socket(std::move(s)), reader(socket) {}

  tcp::Socket socket;  // read side
  tcp::Socket writer;  // a second descriptor of the same connection
  tcp::BufferedReader reader;
  zu::Bytes frame;  // payload of the last frame too large for the reader's buffer, reused
  zu::Bytes out;    // a small request behind its header, reused
  // The size of the last answer: when it was too large for the reader's
  // buffer, the next call makes room that size in `frame`, so that an
  // answer like it lands there directly.
  std::size_t last_answer = 0;
  std::chrono::nanoseconds read_limit{kCallLimit};
  std::atomic<std::uint64_t> next_id{1};
  std::mutex mu;
};

std::string FrameReadError::text() const {
  if (header) return header->debug();
  return tcp::error_text(io);
}

namespace {

// The payload's bytes from `have` to `len` through `read_exact`, which fills
// a span or gives the connection's error.
template <class ReadExact>
std::error_code read_payload(ReadExact&& read_exact, zu::Bytes& payload, std::size_t len, std::size_t have) {
  // The buffer's earlier bytes are overwritten in place, so a reused buffer
  // costs no clearing. Beyond them it grows with the bytes that actually
  // arrive: a header announcing 16 MiB from a peer that then sends nothing
  // costs no more than it sent.
  constexpr std::size_t kFirstStep = 64 * 1024;
  while (have < len) {
    std::size_t room = std::min(payload.size(), len);
    if (room == have) {
      room = have + std::min(len - have, std::max(kFirstStep, have));
      payload.resize(room);
    }
    if (auto error = read_exact(std::span(payload).subspan(have, room - have))) return error;
    have = room;
  }
  payload.resize(len);
  return {};
}

}  // namespace

zu::Expected<Header, FrameReadError> read_frame_io(tcp::BufferedReader& reader, zu::Bytes& payload) {
  std::array<std::uint8_t, kHeaderLen> head;
  // The buffer's present bytes take the payload's first ones in the receive
  // that completes the header: a frame that has arrived whole costs one
  // system call and no copy. Bytes of the next frame caught there go back
  // to the reader.
  auto ahead = reader.read_exact_ahead(head, payload);
  if (!ahead) return zu::unexpected(FrameReadError{ahead.error(), std::nullopt});
  auto header = Header::decode(head);
  if (!header) return zu::unexpected(FrameReadError{{}, header.error()});
  const std::size_t len = header->len;
  std::size_t have = *ahead;
  if (have > len) {
    reader.unread(std::span(payload).subspan(len, have - len));
    have = len;
  }
  const auto read_exact = [&reader](std::span<std::uint8_t> out) { return reader.read_exact(out); };
  if (auto error = read_payload(read_exact, payload, len, have)) {
    return zu::unexpected(FrameReadError{error, std::nullopt});
  }
  return *header;
}

namespace {

// Frames whose header and payload fit the reader's buffer are read into it
// in one plain receive and used in place.
constexpr std::size_t kInBuffer = tcp::BufferedReader::kCapacity;

// A frame as the client reads it. The payload is a view into the reader's
// buffer (valid until its next read) when the frame fits there, else the
// whole of `frame`.
struct FrameIn {
  Header header;
  zu::ByteView payload;
  bool in_frame = false;
};

// One frame for the client. A `frame` with room for more than the reader's
// buffer holds means a large frame is expected: nothing buffered, it lands
// there with its header in one receive (read_frame_io).
zu::Expected<FrameIn, FrameReadError> read_frame_in(tcp::BufferedReader& reader, zu::Bytes& frame) {
  if (frame.size() + kHeaderLen > kInBuffer && reader.buffered() == 0) {
    auto header = read_frame_io(reader, frame);
    if (!header) return zu::unexpected(std::move(header.error()));
    return FrameIn{*header, frame, true};
  }
  auto held = reader.fill_to(kHeaderLen);
  if (!held) return zu::unexpected(FrameReadError{held.error(), std::nullopt});
  auto header = Header::decode(held->first<kHeaderLen>());
  if (!header) return zu::unexpected(FrameReadError{{}, header.error()});
  const std::size_t whole = kHeaderLen + header->len;
  if (whole <= kInBuffer) {
    held = reader.fill_to(whole);
    if (!held) return zu::unexpected(FrameReadError{held.error(), std::nullopt});
    reader.consume(whole);
    return FrameIn{*header, held->subspan(kHeaderLen, header->len), false};
  }
  reader.consume(kHeaderLen);
  const auto read_exact = [&reader](std::span<std::uint8_t> out) { return reader.read_exact(out); };
  if (auto error = read_payload(read_exact, frame, header->len, 0)) {
    return zu::unexpected(FrameReadError{error, std::nullopt});
  }
  return FrameIn{*header, frame, true};
}

}  // namespace

zu::Expected<Header, FrameReadError> read_frame_by(const tcp::Socket& socket, zu::Bytes& payload,
                                                   std::chrono::steady_clock::time_point deadline) {
  const auto read_exact = [&socket, deadline](std::span<std::uint8_t> out) {
    return socket.read_exact_by(out, deadline);
  };
  std::array<std::uint8_t, kHeaderLen> head;
  if (auto error = read_exact(head)) return zu::unexpected(FrameReadError{error, std::nullopt});
  auto header = Header::decode(head);
  if (!header) return zu::unexpected(FrameReadError{{}, header.error()});
  if (auto error = read_payload(read_exact, payload, header->len, 0)) {
    return zu::unexpected(FrameReadError{error, std::nullopt});
  }
  return *header;
}

zu::Expected<Header, WireError> read_frame(tcp::BufferedReader& reader, zu::Bytes& payload) {
  auto header = read_frame_io(reader, payload);
  if (header) return *header;
  return zu::unexpected(frame_error(header.error()));
}

WireError read_err(const std::error_code& error) {
  if (tcp::is_timeout(error)) return WireError{WireError::Timeout{}};
  return WireError{WireError::Closed{}};
}

zu::Expected<void, WireError> send(const tcp::Socket& writer, zu::ByteView frame) {
  if (writer.write_all(frame)) return zu::unexpected(WireError{WireError::Closed{}});
  return {};
}

Client::Client(ApiInfo api, std::unique_ptr<Conn> conn, std::uint64_t session)
    : api_(std::move(api)), conn_(std::move(conn)), session_(session) {}

Client::~Client() = default;

zu::Expected<Client, WireError> Client::connect_opts(ApiInfo api, std::string_view addr, zu::Bytes proof, bool spawn,
                                                     std::chrono::nanoseconds deadline, HelloForm form) {
  auto found = tcp::resolve(addr);
  if (!found) return zu::unexpected(WireError{WireError::Io{std::move(found.error())}});
  if (found->empty()) return zu::unexpected(WireError{WireError::Io{"no address"}});
  return connect_opts(std::move(api), found->front(), std::move(proof), spawn, deadline, form);
}

zu::Expected<Client, WireError> Client::connect_opts(ApiInfo api, const tcp::SockAddr& addr, zu::Bytes proof,
                                                     bool spawn, std::chrono::nanoseconds deadline, HelloForm form) {
  auto first = connect_hello(api, addr, proof, spawn, deadline, form);
  if (first || form == HelloForm::Bare) return first;
  const auto* refused = std::get_if<WireError::Refused>(&first.error().value);
  if (refused == nullptr || !refused->refusal.update_pending()) return first;

  const std::string line = "zu-wire: " + api.name + ": " + refused->refusal.debug() + "; one retry, waiting up to " +
                           std::to_string(kUpdateRetryDeadline.count()) + "s\n";
  std::fputs(line.c_str(), stderr);
  return connect_hello(api, addr, std::move(proof), spawn, kUpdateRetryDeadline, form);
}

zu::Expected<Client, WireError> Client::connect_hello(const ApiInfo& api, const tcp::SockAddr& addr, zu::Bytes proof,
                                                      bool spawn, std::chrono::nanoseconds deadline, HelloForm form) {
  auto socket = tcp::Socket::connect(addr, kConnectLimit);
  if (!socket) return zu::unexpected(io_error(socket.error()));
  (void)socket->set_nodelay(true);  // only a latency nicety
  // The whole hello, writing it and every byte of the answer, is due by one
  // deadline.
  const auto hello_deadline = detail::deadline_after(deadline);
  if (auto error = socket->set_read_timeout(deadline)) return zu::unexpected(io_error(error));
  if (auto error = socket->set_write_timeout(deadline)) return zu::unexpected(io_error(error));
  auto writer = socket->try_clone();
  if (!writer) return zu::unexpected(io_error(writer.error()));

  const codec::Hello hello{api.name, api.major, api.schema, std::move(proof), spawn};
  const zu::Bytes payload = hello_payload_for(api, hello, deadline, form);
  const Header head{static_cast<std::uint32_t>(payload.size()), K_HELLO, 0, 0};
  if (auto error = writer->write_all(head.encode(), payload)) return zu::unexpected(io_error(error));

  auto conn = std::make_unique<Conn>(std::move(*socket));
  conn->writer = std::move(*writer);
  conn->reader.hold_to(hello_deadline, deadline);
  auto answer_head = read_frame(conn->reader, conn->frame);
  (void)conn->reader.release();  // the call limit is set below in any case
  if (!answer_head) return zu::unexpected(std::move(answer_head.error()));
  if (answer_head->kind != K_HELLO) return zu::unexpected(decode_error("expected Hello answer"));
  if (auto error = conn->socket.set_read_timeout(kCallLimit)) return zu::unexpected(io_error(error));
  if (auto error = conn->socket.set_write_timeout(kCallLimit)) return zu::unexpected(io_error(error));

  auto refusal = read_answer(conn->frame, form);
  if (!refusal) return zu::unexpected(std::move(refusal.error()));
  const auto* ok = std::get_if<codec::Refusal::Ok>(&refusal->value);
  if (ok == nullptr) return zu::unexpected(WireError{WireError::Refused{std::move(*refusal)}});
  return Client(api, std::move(conn), ok->session);
}

zu::Expected<zu::Bytes, WireError> Client::call_bytes(std::uint32_t op, zu::ByteView request) const {
  // A large answer goes to the caller in the buffer it was read into; a
  // small one is copied out of the reader's buffer.
  zu::Bytes answer;
  auto settled = exchange(op, request, [&answer](zu::ByteView payload, zu::Bytes* buffer) {
    if (buffer != nullptr) {
      answer = std::exchange(*buffer, zu::Bytes{});
    } else {
      answer.assign(payload.begin(), payload.end());
    }
  });
  if (!settled) return zu::unexpected(std::move(settled.error()));
  return answer;
}

zu::Expected<void, WireError> Client::exchange_raw(std::uint32_t op, zu::ByteView request, OnAnswer on_answer,
                                                   void* context) const {
  Conn& c = *conn_;
  const std::uint64_t id = c.next_id.fetch_add(1);
  if (request.size() > kMaxPayload) {
    return zu::unexpected(decode_error("request of " + std::to_string(request.size()) +
                                       " bytes exceeds the frame limit of " + std::to_string(kMaxPayload)));
  }
  std::lock_guard lock(c.mu);
  // One deadline for the whole call, from before the request is written
  // (or, when it went out without waiting, from the first receive):
  // neither a peer that reads the request slowly, nor one that trickles its
  // answer, nor frames for other ids extend it. The reader cuts the socket's limit only when it must; it is put back
  // before returning.
  const auto limit = c.read_limit;
  // Puts the socket's own limit back when the reader had to cut it.
  struct Release {
    Conn& c;
    std::chrono::nanoseconds limit;
    ~Release() {
      if (c.reader.release()) (void)c.socket.set_read_timeout(limit);
    }
  } release{c, limit};
  const Header head{static_cast<std::uint32_t>(request.size()), K_REQ, id, op};
  // A request under 16 KiB goes out behind its header from one buffer: a
  // gathered send costs the system more than copying that much into one
  // (a 4 KiB call about 1 % more). When the system takes it at once nothing
  // has waited yet, so the limit may begin with the first receive, a few
  // microseconds on, and the clock is read once.
  constexpr std::size_t kGatherFrom = 16 * 1024;
  std::error_code written;
  if (request.size() < kGatherFrom) {
    const auto h = head.encode();
    c.out.assign(h.begin(), h.end());
    c.out.insert(c.out.end(), request.begin(), request.end());
    auto sent = c.writer.write_now(c.out);
    if (!sent) return zu::unexpected(WireError{WireError::Closed{}});
    if (*sent == c.out.size()) {
      c.reader.hold_for(limit);
    } else {
      const auto deadline = detail::deadline_after(limit);
      c.reader.hold_to(deadline, limit);
      written = c.writer.write_all_by(std::span(c.out).subspan(*sent), {}, deadline);
    }
  } else {
    const auto deadline = detail::deadline_after(limit);
    c.reader.hold_to(deadline, limit);
    written = c.writer.write_all_by(head.encode(), request, deadline);
  }
  if (written) return zu::unexpected(WireError{WireError::Closed{}});
  // Room for a large answer like the last one, so it lands in one receive.
  // Up to a bound: clearing the room costs time even when the answer is
  // small.
  constexpr std::size_t kMostRoom = 256 * 1024;
  if (c.last_answer + kHeaderLen > kInBuffer) {
    const std::size_t room = std::min(c.last_answer, kMostRoom);
    if (c.frame.size() < room) c.frame.resize(room);
  }
  for (;;) {
    auto f = read_frame_in(c.reader, c.frame);
    if (!f) return zu::unexpected(frame_error(f.error()));
    const Header& h = f->header;
    if (h.id == id && h.kind == K_ERR) {
      auto refusal = codec::dec<codec::Refusal>(f->payload);
      if (!refusal) return zu::unexpected(decode_error(std::string(codec::text(refusal.error()))));
      return zu::unexpected(WireError{WireError::Refused{std::move(*refusal)}});
    }
    if (h.id == id && h.kind == K_RESP) {
      c.last_answer = h.len;
      on_answer(context, f->payload, f->in_frame ? &c.frame : nullptr);
      return {};
    }
  }
}

void Client::set_deadline(std::chrono::nanoseconds limit) const {
  Conn& c = *conn_;
  std::lock_guard lock(c.mu);
  if (c.socket.set_read_timeout(limit)) return;
  c.read_limit = limit;
  (void)c.socket.set_write_timeout(limit);  // should it fail, the earlier write limit stays
}

}  // namespace zu_wire::blocking
