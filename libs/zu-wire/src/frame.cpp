/*
 * Writes and reads wire frames: a little-endian header of fixed size, then the payload. The
 * Decoder accepts a byte stream cut at arbitrary places, keeps an unfinished header in head_ and
 * an unfinished frame in partial_ between calls, and appends each completed frame to the caller's
 * list. Header::decode and the Decoder share parse_header, so both refuse the same headers.
 */
#include "zu_wire/frame.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zu_wire {
namespace {

// Little-endian integers at unaligned places; on a little-endian machine
// each is one move.
template <class T>
T load_le(const std::uint8_t* p) {
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    // Each byte is widened to T before the shift; as a plain int, the upper bytes of a 64-bit
    // value would be shifted out of range.
    for (std::size_t i = 0; i < sizeof v; ++i) v |= static_cast<T>(p[i]) << (8 * i);
  }
  return v;
}

template <class T>
void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Fills `h` from 17 header bytes; false with `err` set when the header is refused.
inline bool parse_header(const std::uint8_t* p, Header& h, FrameError& err) {
  h.len = load_le<std::uint32_t>(p);
  // Checked before the length is used for anything, so a refused header never leads to a payload
  // allocation. A length of exactly kMaxPayload passes.
  if (h.len > kMaxPayload) {
    err = FrameError::too_big(h.len);
    return false;
  }
  h.kind = p[4];
  if (h.kind > 7) {
    err = FrameError::bad_kind(h.kind);
    return false;
  }
  h.id = load_le<std::uint64_t>(p + 5);
  h.op = load_le<std::uint32_t>(p + 13);
  return true;
}

}  // namespace

std::string FrameError::debug() const {
  const char* name = variant == Variant::TooBig ? "TooBig(" : "BadKind(";
  return name + std::to_string(value) + ")";
}

zu::Expected<Header, FrameError> Header::decode(std::span<const std::uint8_t, kHeaderLen> bytes) {
  Header h;
  FrameError err;
  if (!parse_header(bytes.data(), h, err)) return zu::unexpected(err);
  return h;
}

std::array<std::uint8_t, kHeaderLen> Header::encode() const {
  std::array<std::uint8_t, kHeaderLen> out{};
  store_le(out.data(), len);
  out[4] = kind;
  store_le(out.data() + 5, id);
  store_le(out.data() + 13, op);
  return out;
}

}  // namespace zu_wire

namespace zu_wire::codec {
namespace {

constexpr std::size_t kPrereserve = 64 * 1024;

}  // namespace

zu::Bytes frame(std::uint8_t kind, std::uint64_t id, std::uint32_t op, zu::ByteView payload) {
  zu::Bytes out(kHeaderLen + payload.size());
  const Header h{static_cast<std::uint32_t>(payload.size()), kind, id, op};
  const auto head = h.encode();
  std::memcpy(out.data(), head.data(), kHeaderLen);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kHeaderLen, payload.data(), payload.size());
  return out;
}

zu::Bytes end_frame(std::uint64_t id) { return frame(K_END, id, 0, {}); }

zu::Expected<std::vector<Received>, FrameError> Decoder::push(zu::ByteView bytes) {
  std::vector<Received> out;
  auto r = push_into(bytes, out);
  if (!r) return zu::unexpected(r.error());
  return out;
}

zu::Expected<void, FrameError> Decoder::push_into(zu::ByteView bytes, std::vector<Received>& out) {
  // After a refused header the next frame boundary is unknown, so every later push repeats the
  // first error.
  if (failed_) return zu::unexpected(error_);
  // Marks where this call's frames begin. A refused header removes them again, even the complete
  // ones, while entries the caller already had stay.
  const std::size_t start = out.size();
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();

  for (;;) {
    // head_len_ tells the two states apart: below kHeaderLen a header is being collected, at
    // kHeaderLen a payload.
    if (head_len_ < kHeaderLen) {
      const std::uint8_t* head = p;
      if (head_len_ == 0 && n >= kHeaderLen) {
        p += kHeaderLen;
        n -= kHeaderLen;
      } else {
        // With 10 header bytes held and 20 arriving, 7 complete the header and 13 are left for the
        // payload.
        const std::size_t take = std::min(kHeaderLen - head_len_, n);
        if (take > 0) std::memcpy(head_.data() + head_len_, p, take);
        head_len_ += take;
        p += take;
        n -= take;
        if (head_len_ < kHeaderLen) break;
        head = head_.data();
      }
      Header h;
      if (!parse_header(head, h, error_)) {
        failed_ = true;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
        return zu::unexpected(error_);
      }
      // A header read in place left head_len_ at 0. Without this, a payload cut off below would
      // have its next bytes taken for a header.
      head_len_ = kHeaderLen;
      partial_.kind = h.kind;
      partial_.id = h.id;
      partial_.op = h.op;
      partial_.len = h.len;
      // A length of 0 also lands here, so a frame without payload is complete at once.
      if (n >= h.len) {
        partial_.payload.assign(p, p + h.len);
        p += h.len;
        n -= h.len;
      } else {
        // Room for what has arrived and at most kPrereserve more: the
        // announced length may never come.
        partial_.payload.reserve(std::min<std::size_t>(h.len, std::max(n, kPrereserve)));
        partial_.payload.assign(p, p + n);
        break;
      }
    } else {
      // With 100 bytes announced, 40 held and 80 arriving, 60 finish this frame and the loop reads
      // the other 20 as the next header.
      const std::size_t need = partial_.len - partial_.payload.size();
      const std::size_t take = std::min(need, n);
      partial_.payload.insert(partial_.payload.end(), p, p + take);
      p += take;
      n -= take;
      if (take < need) break;
    }
    out.push_back(std::move(partial_));
    partial_ = Received{};
    head_len_ = 0;
  }
  return {};
}

}  // namespace zu_wire::codec
