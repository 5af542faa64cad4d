#pragma once
// Frames: everything on a connection travels as a 17-byte header and a payload.
//
//   offset  width  field
//   0       4      len   payload bytes that follow, at most 16 MiB (0x1000000)
//   4       1      kind  0..7 (Kind)
//   5       8      id    call or stream number chosen by the client; 0 in the hello
//   13      4      op    operation number within the API; 0 in the hello
//   17      len    payload
//
// All integers little-endian, no padding. Over TCP frames follow each other
// back to back; over a websocket each binary message is one frame.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"

namespace zu_wire {

inline constexpr std::size_t kHeaderLen = 17;
inline constexpr std::uint32_t kMaxPayload = 0x1000000;

// Frame kinds. Kind 4 is valid in a header but nothing here sends it.
enum Kind : std::uint8_t {
  K_HELLO = 0,  // client's first frame, then the server's answer
  K_REQ = 1,    // client: a call
  K_RESP = 2,   // server: the answer of call `id`
  K_ERR = 3,    // server: a refusal ending call or stream `id`
  K_SUB = 5,    // client: opens stream `id`
  K_ITEM = 6,   // server: one item of stream `id`
  K_END = 7,    // server: stream ended; client: cancels the stream. Empty payload.
};

// Why a header was refused. Debug form: BadKind(9), TooBig(16777217).
struct FrameError {
  enum class Variant : std::uint8_t { BadKind, TooBig };
  Variant variant = Variant::BadKind;
  std::uint32_t value = 0;  // the kind byte or the length

  static FrameError bad_kind(std::uint8_t kind) { return {Variant::BadKind, kind}; }
  static FrameError too_big(std::uint32_t len) { return {Variant::TooBig, len}; }
  std::string debug() const;
  bool operator==(const FrameError&) const = default;
};

struct Header {
  std::uint32_t len = 0;
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
  std::uint32_t op = 0;

  // The length is checked before the kind: a too-long header is TooBig whatever its kind.
  static zu::Expected<Header, FrameError> decode(std::span<const std::uint8_t, kHeaderLen> bytes);
  std::array<std::uint8_t, kHeaderLen> encode() const;
  bool operator==(const Header&) const = default;
};

}  // namespace zu_wire

namespace zu_wire::codec {

struct Refusal;

// One frame cut out of a byte stream, its payload owned.
struct Received {
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
  std::uint32_t op = 0;
  std::uint32_t len = 0;  // equals payload.size()
  zu::Bytes payload;

  // The session of an accepting hello answer, or the refusal (see hello.hpp).
  zu::Expected<std::uint64_t, Refusal> hello_answer() const;
};

// Header and payload in one new buffer. Checks nothing: callers keep the
// payload within kMaxPayload.
zu::Bytes frame(std::uint8_t kind, std::uint64_t id, std::uint32_t op, zu::ByteView payload);

// The empty K_END frame for stream `id`, op 0.
zu::Bytes end_frame(std::uint64_t id);

// Cuts a byte stream into frames as its bytes arrive. Memory grows only with
// bytes actually received: a header announcing 16 MiB followed by nothing
// holds 17 bytes. Once a header is refused the decoder stays failed and every
// later push reports that same error; the connection is not to be used further.
class Decoder {
 public:
  // The frames completed by `bytes`, in stream order; on a bad header only the error.
  zu::Expected<std::vector<Received>, FrameError> push(zu::ByteView bytes);

  // As push, appending to `out` so one vector can be reused; on error `out` is left as it was.
  zu::Expected<void, FrameError> push_into(zu::ByteView bytes, std::vector<Received>& out);

  // Bytes held for an incomplete frame.
  std::size_t buffered() const { return head_len_ + partial_.payload.size(); }
  bool failed() const { return failed_; }

 private:
  std::array<std::uint8_t, kHeaderLen> head_{};
  std::size_t head_len_ = 0;  // header bytes held; kHeaderLen while a payload is awaited
  Received partial_;          // the frame whose payload is arriving
  bool failed_ = false;
  FrameError error_;
};

}  // namespace zu_wire::codec
