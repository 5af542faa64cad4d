/*
 * Drives the frame queue, the socket tuning and the relay that converts stream items for a peer on
 * an older API version. Frames pass from a handler's sender through the relay into an outgoing
 * queue, and relay_frame decides for each one whether it is forwarded, converted, dropped or
 * replaced by a refusal that ends the stream. The queue tests run their io_context by hand on one
 * thread, so queued work advances only inside run(). A queue ends for its reader once the last
 * copy of its sender is gone, which is why the tests drop senders explicitly.
 */
#include "zu_wire/net.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>

#include "zu_wire/frame.hpp"

namespace zu_wire::net {
namespace {

using codec::AdaptError;
using codec::Refusal;

// Takes what is queued at this moment without waiting, so the io_context has to run first for
// relayed frames to be there.
std::vector<zu::Bytes> drain(FrameReceiver& rx) {
  std::vector<zu::Bytes> out;
  while (auto f = rx.try_receive()) out.push_back(std::move(*f));
  return out;
}

TEST(WireNet, QueueKeepsOrderAndEndsAfterClose) {
  boost::asio::io_context io;
  auto [tx, rx] = frame_queue(io.get_executor());
  std::vector<zu::Bytes> got;
  bool ended = false;
  // One receive delivers one frame, so the handler arms the next receive itself until the empty
  // optional reports the end.
  std::function<void()> wait = [&, &rx = rx] {
    rx.async_receive([&](std::optional<zu::Bytes> f) {
      if (!f) {
        ended = true;
        return;
      }
      got.push_back(std::move(*f));
      wait();
    });
  };
  wait();
  EXPECT_TRUE(tx.send({1}));
  FrameSender copy = tx;
  EXPECT_TRUE(copy.send({2}));
  // run() returns although a receive is still pending: waiting on an idle queue does not keep the
  // context busy.
  io.run();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(tx.send({3}));
  tx = FrameSender{};
  // A context that ran out of work stays stopped, and run() would return at once without
  // restart().
  io.restart();
  io.run();
  EXPECT_FALSE(ended);  // a copy is still alive
  copy = FrameSender{};
  io.restart();
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<zu::Bytes>{{1}, {2}, {3}}));
}

TEST(WireNet, DroppingTheReceiverClosesTheQueueForSenders) {
  boost::asio::io_context io;
  auto queue = frame_queue(io.get_executor());
  FrameSender tx = queue.first;
  {
    // Moving the receiver into this block destroys it at the closing brace, while the sender lives
    // on.
    FrameReceiver gone = std::move(queue.second);
  }
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.send({1}));
}

TEST(WireNet, TuneSwitchesOnNoDelay) {
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  // Port 0 lets the system choose a free port, which the client reads back from the acceptor. The
  // connect below can finish before accept() because the acceptor is already listening.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  EXPECT_FALSE(tune(accepted));
  tcp::no_delay option;
  accepted.get_option(option);
  EXPECT_TRUE(option.value());

  tcp::socket closed(io);
  EXPECT_TRUE(tune(closed));  // not open: the system's error comes back
}

// Adapts stream op 4 between API version 2 and the older version 1. The conversion appends 0x99,
// so a converted item is easy to tell, and fails on a body starting with 0xEE. It fills both slots
// of the entry, so these tests show that a conversion ran, not which slot it came from.
std::shared_ptr<const adapt::Adapter> item_adapter() {
  adapt::Older set;
  const auto upgrade = [](zu::ByteView body) -> zu::Expected<zu::Bytes, AdaptError> {
    if (!body.empty() && body[0] == 0xEE) return zu::unexpected(AdaptError{AdaptError::Missing{"x"}});
    zu::Bytes out(body.begin(), body.end());
    out.push_back(0x99);
    return out;
  };
  set.streams[4] = adapt::Entry{4, upgrade, upgrade};
  set.stream_names[4] = "Watch";
  set.version = 1;
  return std::make_shared<const adapt::Adapter>("api", std::make_shared<const adapt::Older>(std::move(set)), 2);
}

TEST(WireNet, RelayFrameSteps) {
  const auto adapter = item_adapter();
  // Only items are converted: a response passes byte for byte, even with the adapted op number.
  const zu::Bytes resp = codec::frame(K_RESP, 3, 4, zu::Bytes{1});
  auto step = relay_frame(*adapter, 4, resp);
  EXPECT_EQ(step.send, resp);
  EXPECT_FALSE(step.stop);

  step = relay_frame(*adapter, 4, codec::frame(K_ITEM, 3, 77, zu::Bytes{1}));
  EXPECT_EQ(step.send, codec::frame(K_ITEM, 3, 4, zu::Bytes{1, 0x99}));  // the stream's op number

  EXPECT_FALSE(relay_frame(*adapter, 4, zu::Bytes(16, 0)).send);  // short
  zu::Bytes bad_kind = codec::end_frame(3);
  // Byte 4 of a frame is its kind, directly after the length.
  bad_kind[4] = 8;
  EXPECT_FALSE(relay_frame(*adapter, 4, bad_kind).send);
  zu::Bytes too_big = codec::end_frame(3);
  too_big[3] = 0x02;
  EXPECT_FALSE(relay_frame(*adapter, 4, too_big).send);
  zu::Bytes cut = codec::frame(K_ITEM, 3, 4, zu::Bytes{1, 2, 3});
  cut.pop_back();
  EXPECT_FALSE(relay_frame(*adapter, 4, cut).send);  // length not matching the bytes

  step = relay_frame(*adapter, 4, codec::frame(K_ITEM, 3, 4, zu::Bytes{0xEE}));
  EXPECT_TRUE(step.stop);
  // The refusal names the API, the op and its name, then versions 2 and 1 and the cause. It
  // travels under the stream's own id, so the client can tell which stream ended.
  const Refusal want{Refusal::Adapt{"api", 4, "Watch", 2, 1, AdaptError{AdaptError::Missing{"x"}}}};
  EXPECT_EQ(step.send, codec::frame(K_ERR, 3, 4, codec::enc(want)));
}

TEST(WireNet, RelayedItemsStayWithinTheFrameLimit) {
  // The item adapter adds a byte: the largest item converts to one byte
  // more than a client reads in a frame, and that ends the stream with a
  // refusal instead of a frame the client would refuse with its connection.
  const auto adapter = item_adapter();
  auto step = relay_frame(*adapter, 4, codec::frame(K_ITEM, 3, 4, zu::Bytes(kMaxPayload - 1, 1)));
  ASSERT_TRUE(step.send);
  EXPECT_FALSE(step.stop);
  EXPECT_EQ(step.send->size(), kHeaderLen + kMaxPayload);  // exactly at the limit: relayed

  step = relay_frame(*adapter, 4, codec::frame(K_ITEM, 3, 4, zu::Bytes(kMaxPayload, 1)));
  ASSERT_TRUE(step.send);
  EXPECT_TRUE(step.stop);
  // Decoding with the client's own decoder shows that the replacement frame is one a client can
  // read.
  codec::Decoder client;
  auto frames = client.push(*step.send);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].kind, K_ERR);
  // The message gives the size after conversion, one byte more than the item that came in.
  const std::string why = "item of " + std::to_string(kMaxPayload + 1) + " bytes exceeds the frame limit of " +
                          std::to_string(kMaxPayload);
  const Refusal want{Refusal::Adapt{"api", 4, "Watch", 2, 1, AdaptError{AdaptError::Decode{why}}}};
  auto got = codec::dec<Refusal>((*frames)[0].payload);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST(WireNet, ItemDownRelaysUntilAConversionFails) {
  boost::asio::io_context io;
  auto [out_tx, out_rx] = frame_queue(io.get_executor());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  FrameSender handler = item_down(item_adapter(), out_tx, 4, stop);
  out_tx = FrameSender{};  // the relay holds its own copy

  // Nothing is relayed until run(), so every send here succeeds, even the one after the item that
  // will fail. Of the six frames four come out: the malformed one is dropped, and the last item is
  // discarded because the relay has stopped by then.
  EXPECT_TRUE(handler.send(codec::frame(K_ITEM, 8, 4, zu::Bytes{1})));
  EXPECT_TRUE(handler.send(codec::frame(K_RESP, 8, 4, zu::Bytes{2})));
  EXPECT_TRUE(handler.send(zu::Bytes{0, 1, 2}));  // malformed: dropped
  EXPECT_TRUE(handler.send(codec::end_frame(8)));
  EXPECT_TRUE(handler.send(codec::frame(K_ITEM, 8, 4, zu::Bytes{0xEE})));
  EXPECT_TRUE(handler.send(codec::frame(K_ITEM, 8, 4, zu::Bytes{3})));
  io.run();

  const auto got = drain(out_rx);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], codec::frame(K_ITEM, 8, 4, zu::Bytes{1, 0x99}));
  EXPECT_EQ(got[1], codec::frame(K_RESP, 8, 4, zu::Bytes{2}));
  // An end frame is passed on but does not stop the relay, which still handles the failing item
  // after it.
  EXPECT_EQ(got[2], codec::end_frame(8));
  EXPECT_EQ(got[3][4], K_ERR);
  // The shared flag reports the failure to whoever else holds it, and the closed queue reports it
  // to the handler.
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(handler.closed());
  EXPECT_FALSE(handler.send(codec::frame(K_ITEM, 8, 4, zu::Bytes{4})));
  EXPECT_TRUE(drain(out_rx).empty());
}

TEST(WireNet, ItemDownEndsWhenTheHandlerIsDone) {
  boost::asio::io_context io;
  auto [out_tx, out_rx] = frame_queue(io.get_executor());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    FrameSender handler = item_down(item_adapter(), out_tx, 4, stop);
    // The handler's sender is gone before the relay first runs, yet the frame already queued is
    // still delivered.
    handler.send(codec::frame(K_ITEM, 1, 4, zu::Bytes{5}));
  }
  out_tx = FrameSender{};
  io.run();
  EXPECT_EQ(drain(out_rx).size(), 1u);
  // A handler that simply finishes is no failure, so the flag stays clear.
  EXPECT_FALSE(stop->load());
  // With the relay gone the outgoing queue has no sender left.
  bool ended = false;
  out_rx.async_receive([&](std::optional<zu::Bytes> f) { ended = !f; });
  io.restart();
  io.run();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zu_wire::net
