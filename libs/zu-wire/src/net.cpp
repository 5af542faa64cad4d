/*
 * Passes frames through an in-memory queue to one waiting handler at a time, and can put an
 * adapter in that path. Sender copies share one SenderLife, so the queue closes when the last copy
 * goes; the receiver closes it from the other end. Handlers are posted to the queue's executor,
 * not called from inside send or async_receive. item_down starts a Relay that takes each frame
 * from a new queue, runs it through relay_frame and sends the result on to `out`.
 */
#include "zu_wire/net.hpp"

#include <boost/asio/post.hpp>

#include "zu_wire/frame.hpp"

namespace zu_wire::net {

namespace detail {

// `mu` guards items, closed and waiter; the executor is set once and read without it. A waiter is
// stored only while the queue is open and empty, so a frame is either queued or handed over, never
// both.
struct QueueState {
  explicit QueueState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  // Closing from the sending side keeps queued frames for the receiver to drain. A waiting handler
  // is told of the end with nullopt, and a second close finds no waiter left to call.
  void close() {
    FrameReceiver::Handler pending;
    {
      std::lock_guard lock(mu);
      closed = true;
      if (items.empty()) pending = std::move(waiter);
      waiter = nullptr;
    }
    if (pending) deliver(std::move(pending), std::nullopt);
  }

  void deliver(FrameReceiver::Handler handler, std::optional<zu::Bytes> frame) {
    // Posting means a handler that asks for the next frame does not nest inside the previous call,
    // however many frames are queued.
    boost::asio::post(executor, [handler = std::move(handler), frame = std::move(frame)]() mutable {
      handler(std::move(frame));
    });
  }

  boost::asio::any_io_executor executor;
  std::mutex mu;
  std::deque<zu::Bytes> items;
  bool closed = false;
  FrameReceiver::Handler waiter;
};

// Owned jointly by the copies of one FrameSender; its end closes the queue.
struct SenderLife {
  explicit SenderLife(std::shared_ptr<QueueState> s) : state(std::move(s)) {}
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  ~SenderLife() { state->close(); }
  std::shared_ptr<QueueState> state;
};

}  // namespace detail

std::pair<FrameSender, FrameReceiver> frame_queue(boost::asio::any_io_executor executor) {
  auto state = std::make_shared<detail::QueueState>(std::move(executor));
  FrameSender sender;
  // The sender's side takes its copy of the state before the receiver's side moves it away.
  sender.life_ = std::make_shared<detail::SenderLife>(state);
  FrameReceiver receiver;
  receiver.state_ = std::move(state);
  return {std::move(sender), std::move(receiver)};
}

// False means the queue is closed and the frame is dropped. True means it was queued or handed to
// the waiter, not that anyone has processed it.
bool FrameSender::send(zu::Bytes frame) const {
  if (!life_) return false;
  detail::QueueState& s = *life_->state;
  FrameReceiver::Handler waiter;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return false;
    if (s.waiter) {
      waiter = std::move(s.waiter);
      // A moved-from handler is not guaranteed to be empty, so it is cleared to keep the next send
      // from using it again.
      s.waiter = nullptr;
    } else {
      s.items.push_back(std::move(frame));
      return true;
    }
  }
  s.deliver(std::move(waiter), std::move(frame));
  return true;
}

void FrameSender::close() const {
  if (life_) life_->state->close();
}

bool FrameSender::closed() const {
  if (!life_) return true;
  std::lock_guard lock(life_->state->mu);
  return life_->state->closed;
}

boost::asio::any_io_executor FrameSender::executor() const { return life_ ? life_->state->executor : nullptr; }

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this != &other) {
    // The queue held so far is closed first, so its senders learn that nobody reads it; the
    // self-check stops an object from closing its own queue.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

FrameReceiver::~FrameReceiver() { close(); }

// Unlike the sender's close, this discards queued frames and drops a waiting handler without
// calling it.
void FrameReceiver::close() {
  if (!state_) return;
  // The handler may own the receiver, as in Relay, whose destruction calls close() again and takes
  // the same mutex.
  Handler dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->items.clear();
    dropped = std::move(state_->waiter);  // destroyed outside the lock
    state_->waiter = nullptr;
  }
}

void FrameReceiver::async_receive(Handler handler) {
  if (!state_) return;  // not made by frame_queue: nothing will ever arrive
  std::optional<zu::Bytes> frame;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->items.empty()) {
      frame = std::move(state_->items.front());
      state_->items.pop_front();
    } else if (!state_->closed) {
      // Only one receive may wait at a time: a second call replaces the first handler, which is
      // then never called.
      state_->waiter = std::move(handler);
      return;
    }
  }
  // The frame is still nullopt here when the queue is closed and drained, which tells the handler
  // that the stream has ended.
  state_->deliver(std::move(handler), std::move(frame));
}

// nullopt does not tell an empty queue from a closed one.
std::optional<zu::Bytes> FrameReceiver::try_receive() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->items.empty()) return std::nullopt;
  zu::Bytes frame = std::move(state_->items.front());
  state_->items.pop_front();
  return frame;
}

boost::system::error_code tune(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  // Without this the system may hold back small frames to merge them with later data.
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  return ec;
}

RelayStep relay_frame(const adapt::Adapter& adapter, std::uint32_t op, zu::ByteView bytes) {
  if (bytes.size() < kHeaderLen) return {};
  auto header = Header::decode(bytes.first<kHeaderLen>());
  // The header must announce exactly the bytes that follow it. Anything else gives a step with
  // nothing to send, and the relay carries on with the next frame.
  if (!header || bytes.size() - kHeaderLen != header->len) return {};
  // Other kinds pass through byte for byte; only items are rebuilt, with their own id and the
  // relay's op.
  if (header->kind != K_ITEM) return {zu::Bytes(bytes.begin(), bytes.end()), false};
  auto converted = adapter.item_out(op, bytes.subspan(kHeaderLen));
  // A converted item can outgrow a frame, which the client would refuse
  // together with its whole connection: the stream ends with a refusal.
  if (converted && converted->size() > kMaxPayload) {
    converted = zu::unexpected(adapter.stream_refusal(
        op, codec::AdaptError{codec::AdaptError::Decode{"item of " + std::to_string(converted->size()) +
                                                        " bytes exceeds the frame limit of " +
                                                        std::to_string(kMaxPayload)}}));
  }
  if (converted) return {codec::frame(K_ITEM, header->id, op, *converted), false};
  return {codec::frame(K_ERR, header->id, op, codec::enc(converted.error())), true};
}

namespace {

// Kept alive by the handler waiting in its own input queue, since item_down keeps no reference.
// When the last sender goes, that handler runs with nullopt, asks for nothing more, and the relay
// is released along with its hold on `out`.
struct Relay : std::enable_shared_from_this<Relay> {
  Relay(FrameReceiver receiver, FrameSender sender, std::shared_ptr<const adapt::Adapter> item_adapter,
        std::uint32_t item_op, std::shared_ptr<std::atomic<bool>> stop_flag)
      : in(std::move(receiver)),
        out(std::move(sender)),
        adapter(std::move(item_adapter)),
        op(item_op),
        stop(std::move(stop_flag)) {}

  void next() {
    in.async_receive([self = shared_from_this()](std::optional<zu::Bytes> frame) { self->on_frame(std::move(frame)); });
  }

  void on_frame(std::optional<zu::Bytes> frame) {
    if (!frame) return;
    RelayStep step = relay_frame(*adapter, op, *frame);
    // Set before the refusal is sent, so whoever receives that frame already finds the flag
    // raised.
    if (step.stop) stop->store(true);
    if (step.send) out.send(std::move(*step.send));
    if (step.stop) {
      // From here on, sends into this queue return false and frames still queued are discarded.
      in.close();
      return;
    }
    next();
  }

  FrameReceiver in;
  FrameSender out;
  std::shared_ptr<const adapt::Adapter> adapter;
  std::uint32_t op;
  std::shared_ptr<std::atomic<bool>> stop;
};

}  // namespace

FrameSender item_down(std::shared_ptr<const adapt::Adapter> adapter, FrameSender out, std::uint32_t op,
                      std::shared_ptr<std::atomic<bool>> stop) {
  auto [sender, receiver] = frame_queue(out.executor());
  auto relay = std::make_shared<Relay>(std::move(receiver), std::move(out), std::move(adapter), op, std::move(stop));
  // Cannot move into the constructor: shared_from_this works only once a shared_ptr owns the
  // relay.
  relay->next();
  return sender;
}

}  // namespace zu_wire::net
