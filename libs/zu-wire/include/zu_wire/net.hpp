#pragma once
// Server-side connection pieces on the asynchronous runtime (Boost.Asio):
// the unbounded frame queue, TCP tuning and the stream relay that converts a
// handler's items for an older client.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zu/bytes.hpp"
#include "zu_wire/adapt.hpp"

namespace zu_wire::net {

namespace detail {
struct QueueState;
struct SenderLife;
}  // namespace detail

class FrameReceiver;

// Sending end of an unbounded multi-producer queue of whole encoded frames.
// Copies share the queue; it closes when the last copy is gone or on close().
class FrameSender {
 public:
  FrameSender() = default;
  // False (and the frame dropped) when the queue is closed.
  bool send(zu::Bytes frame) const;
  void close() const;
  bool closed() const;
  boost::asio::any_io_executor executor() const;

 private:
  friend std::pair<FrameSender, FrameReceiver> frame_queue(boost::asio::any_io_executor);
  std::shared_ptr<detail::SenderLife> life_;
};

// Receiving end. Frames leave in the order they were sent; after the queue
// closes the remaining frames are still delivered, then the end. Dropping the
// receiver closes the queue for the senders.
class FrameReceiver {
 public:
  FrameReceiver() = default;
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver();

  using Handler = std::function<void(std::optional<zu::Bytes>)>;
  // Calls `handler` on the queue's executor with the next frame, or nullopt
  // once the queue is closed and empty. One wait at a time.
  void async_receive(Handler handler);
  // The next frame if one is waiting; never waits.
  std::optional<zu::Bytes> try_receive();
  void close();

 private:
  friend std::pair<FrameSender, FrameReceiver> frame_queue(boost::asio::any_io_executor);
  std::shared_ptr<detail::QueueState> state_;
};

std::pair<FrameSender, FrameReceiver> frame_queue(boost::asio::any_io_executor executor);

// Switches off the small-packet delay on an accepted connection.
boost::system::error_code tune(boost::asio::ip::tcp::socket& socket);

// What the relay does with one frame a stream's handler sent.
struct RelayStep {
  std::optional<zu::Bytes> send;  // the frame for the client, if any
  bool stop = false;              // conversion failed: the stream ends here
};

// Drops malformed frames (short, bad header, length not matching the bytes);
// passes non-item frames unchanged; converts an item with item_out, or on
// failure (also a converted item over kMaxPayload) turns it into the Adapt
// refusal frame for the item's id.
RelayStep relay_frame(const adapt::Adapter& adapter, std::uint32_t op, zu::ByteView frame);

// Starts the relay for one stream of a server answering an older client and
// returns the queue the stream's handler sends its frames into. Converted
// frames go to `out`. When a conversion fails the relay sets `stop`, sends one
// refusal frame and ends, closing the returned queue.
FrameSender item_down(std::shared_ptr<const adapt::Adapter> adapter, FrameSender out, std::uint32_t op,
                      std::shared_ptr<std::atomic<bool>> stop);

}  // namespace zu_wire::net
