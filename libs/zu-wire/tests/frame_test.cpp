/*
 * Checks frame encoding and the streaming decoder. A frame is a 17-byte little-endian header
 * (length, kind, id, op) followed by the payload. Decoder takes chunks of any size, returns the
 * frames they complete and keeps the unfinished rest for the next push. A bad header puts it in a
 * failed state that lasts. Several tests also check that memory follows the bytes received, not
 * the length a header announces.
 */
#include "zu_wire/frame.hpp"

#include <gtest/gtest.h>

#include "hex_bytes.hpp"
#include "zu_testing/heap.hpp"

namespace zu_wire::codec {
namespace {

using zu_wire_test::hex;

// Builds a header alone, so a test can announce a length without supplying the payload.
zu::Bytes header_bytes(std::uint32_t len, std::uint8_t kind, std::uint64_t id = 0, std::uint32_t op = 0) {
  const auto h = Header{len, kind, id, op}.encode();
  return zu::Bytes(h.begin(), h.end());
}

// The span has a fixed extent, so the bytes passed in must number at least kHeaderLen.
zu::Expected<Header, FrameError> decode_header(const zu::Bytes& b) {
  return Header::decode(std::span<const std::uint8_t, kHeaderLen>(b.data(), kHeaderLen));
}

TEST(WireFrame, BuildersGiveTheExactBytes) {
  // Length 0, kind 07, id 5 in eight bytes, then op 0 in four.
  EXPECT_EQ(end_frame(5), hex("00 00 00 00 07 05 00 00 00 00 00 00 00 00 00 00 00"));
  const zu::Bytes payload{0x2A};
  EXPECT_EQ(frame(1, 1, 2, payload), hex("01 00 00 00 01 01 00 00 00 00 00 00 00 02 00 00 00 2A"));
  EXPECT_EQ(frame(K_REQ, 1, 2, payload).size(), kHeaderLen + 1);
}

TEST(WireFrame, HeaderRoundTripsLittleEndian) {
  // The bytes within each field differ, so a swapped order would show. The length stays below the
  // 16 MiB limit because decode() would otherwise reject it.
  const Header h{0x00A0B0C0, K_ITEM, 0x1122334455667788ull, 0xA1B2C3D4};
  const auto bytes = h.encode();
  EXPECT_EQ(zu::Bytes(bytes.begin(), bytes.end()),
            hex("C0 B0 A0 00 06 88 77 66 55 44 33 22 11 D4 C3 B2 A1"));
  auto back = Header::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
}

TEST(WireFrame, HeaderChecksLengthBeforeKind) {
  struct Case {
    std::uint32_t len;
    std::uint8_t kind;
    std::optional<std::string> error;  // Debug form, or nullopt when the header is good
  };
  // The limit is inclusive: 0x1000000 passes and one more fails. The row with kind 9 breaks both
  // rules and must report the length, which fixes the order of the checks. Kind 7 is the last
  // valid one.
  const Case cases[] = {
      {0x1000000, 0, std::nullopt},
      {0x1000001, 0, "TooBig(16777217)"},
      {0x1000001, 9, "TooBig(16777217)"},
      {0xFFFFFFFF, 0, "TooBig(4294967295)"},
      {0, 7, std::nullopt},
      {0, 4, std::nullopt},
      {0, 8, "BadKind(8)"},
      {0, 9, "BadKind(9)"},
      {0, 255, "BadKind(255)"},
  };
  for (const auto& c : cases) {
    auto r = decode_header(header_bytes(c.len, c.kind));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << *c.error;
      EXPECT_EQ(r.error().debug(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << c.len << "/" << int(c.kind);
      EXPECT_EQ(r->len, c.len);
      EXPECT_EQ(r->kind, c.kind);
    }
  }
}

TEST(WireDecoder, SixteenBytesWaitAndTheSeventeenthCompletesAnEmptyFrame) {
  const zu::Bytes f = end_frame(9);
  Decoder d;
  auto first = d.push(zu::ByteView(f).first(16));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->empty());
  // An empty payload needs no further bytes, so the frame must come out with the last header byte
  // and not wait for another push.
  auto second = d.push(zu::ByteView(f).subspan(16));
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].kind, K_END);
  EXPECT_EQ((*second)[0].id, 9u);
  EXPECT_TRUE((*second)[0].payload.empty());
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(WireDecoder, WholeFramesComeOutAndThePartialRestWaits) {
  const zu::Bytes a = frame(K_RESP, 1, 3, hex("01 02 03"));
  const zu::Bytes b = frame(K_ITEM, 2, 4, {});
  const zu::Bytes c = frame(K_REQ, 3, 5, zu::Bytes(40, 0x55));
  zu::Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  // Frame c is 57 bytes long. The first 20 hold its header and 3 payload bytes, and the other 37
  // come in the second push.
  stream.insert(stream.end(), c.begin(), c.begin() + 20);

  Decoder d;
  auto got = d.push(stream);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].payload, hex("01 02 03"));
  EXPECT_EQ((*got)[0].len, 3u);
  EXPECT_EQ((*got)[0].op, 3u);
  EXPECT_EQ((*got)[1].kind, K_ITEM);
  // The count includes the header bytes of the waiting frame.
  EXPECT_EQ(d.buffered(), 20u);

  auto rest = d.push(zu::ByteView(c).subspan(20));
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].id, 3u);
  EXPECT_EQ((*rest)[0].payload, zu::Bytes(40, 0x55));
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(WireDecoder, ByteByByteGivesTheSameFrames) {
  zu::Bytes stream;
  for (std::uint64_t id = 1; id <= 5; ++id) {
    // Payloads of 7 to 35 bytes, each filled with its id, so a shifted frame boundary would change
    // the contents.
    const zu::Bytes f = frame(K_RESP, id, 1, zu::Bytes(id * 7, static_cast<std::uint8_t>(id)));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  Decoder d;
  std::vector<Received> all;
  for (std::uint8_t byte : stream) {
    // push_into appends to the vector, so frames gather across calls.
    ASSERT_TRUE(d.push_into(zu::ByteView(&byte, 1), all).has_value());
  }
  ASSERT_EQ(all.size(), 5u);
  for (std::uint64_t id = 1; id <= 5; ++id) {
    EXPECT_EQ(all[id - 1].id, id);
    EXPECT_EQ(all[id - 1].payload, zu::Bytes(id * 7, static_cast<std::uint8_t>(id)));
  }
}

TEST(WireDecoder, ABadHeaderFailsThePushAndStaysFailed) {
  zu::Bytes stream = frame(K_RESP, 1, 1, hex("AA"));
  const zu::Bytes bad = header_bytes(0, 8);
  stream.insert(stream.end(), bad.begin(), bad.end());

  Decoder d;
  auto r = d.push(stream);
  ASSERT_FALSE(r.has_value());  // the good frame before it is not returned
  EXPECT_EQ(r.error(), FrameError::bad_kind(8));
  EXPECT_TRUE(d.failed());

  // This frame is valid, but after a bad header the decoder no longer knows where frames begin. It
  // repeats the first error instead of resuming.
  auto again = d.push(end_frame(2));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), FrameError::bad_kind(8));

  // Starts with one element so that a failing push which clears or extends the vector would be
  // noticed.
  std::vector<Received> out(1);
  EXPECT_FALSE(d.push_into(end_frame(3), out).has_value());
  EXPECT_EQ(out.size(), 1u);  // left as it was
}

TEST(WireDecoder, AHugeAnnouncedLengthHoldsOnlyWhatArrived) {
  Decoder d;
  auto r = d.push(header_bytes(kMaxPayload, K_RESP, 1, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  // The header announces 16 MiB, yet just its 17 bytes are held, then 117 after the next push.
  EXPECT_EQ(d.buffered(), kHeaderLen);
  auto more = d.push(zu::Bytes(100, 0));
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(d.buffered(), kHeaderLen + 100);

  Decoder too_big;
  // One byte over the limit fails on the header alone, before any payload is sent.
  auto err = too_big.push(header_bytes(kMaxPayload + 1, K_RESP));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().debug(), "TooBig(16777217)");
}

TEST(WireDecoder, AnAnnouncedLengthThatNeverComesCostsLittle) {
  // Peers that announce the largest frame and go silent each cost what
  // arrived, not the 16 MiB they announced.
  const std::int64_t before = zu_testing::heap_in_use();
  std::vector<Decoder> silent(8);
  for (Decoder& d : silent) {
    ASSERT_TRUE(d.push(header_bytes(kMaxPayload, K_RESP, 1, 1)).has_value());
    ASSERT_TRUE(d.push(zu::Bytes(100, 0)).has_value());
  }
  // Reserving the announced size would take 8 * 16 MiB = 128 MiB, far over this bound. The
  // decoders are still alive here, so what they hold is counted.
  EXPECT_LT(zu_testing::heap_in_use() - before, 8 * 1024 * 1024);
}

TEST(WireDecoder, AFullSixteenMebibytePayloadIsAccepted) {
  const zu::Bytes f = frame(K_RESP, 7, 1, zu::Bytes(kMaxPayload, 0xC3));
  Decoder d;
  std::vector<Received> out;
  // The frame is 16 MiB plus 17 bytes: 256 full chunks and a last one of 17, which the min() keeps
  // inside the buffer.
  for (std::size_t at = 0; at < f.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, f.size() - at);
    ASSERT_TRUE(d.push_into(zu::ByteView(f).subspan(at, n), out).has_value());
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].len, kMaxPayload);
  EXPECT_EQ(out[0].payload.size(), kMaxPayload);
}

}  // namespace
}  // namespace zu_wire::codec
