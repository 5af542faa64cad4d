/*
 * Formats supervisor steps as text lines, stores them in the bounded backlog and copies them into
 * one bounded queue per subscriber. The log and the receiver share ownership of that queue, so
 * either may go first: a closed receiver only marks it, and the next emit removes it from the log.
 * Where both locks are held, the log's is taken before the queue's; receivers take only the
 * queue's.
 */
#include "zu_wire/supervisor/events.hpp"

#include <algorithm>

#include "zu/clock.hpp"
#include "zu/utf8.hpp"

namespace zu_wire::name {

EventLog& EVENTS = *new EventLog();

std::string event_line(std::uint64_t unix_ms, std::string_view kind, std::string_view name, std::string_view detail) {
  std::string left_out;
  if (detail.size() > kMaxEventDetail) {
    // The size left out is counted from the actual cut, which may fall short of the limit to keep
    // a character whole. An ASCII detail of 70000 bytes keeps 65536 and reports 4464.
    const std::size_t cut = zu::utf8_cut(detail, kMaxEventDetail);
    left_out = " ... (" + std::to_string(detail.size() - cut) + " more bytes left out)";
    detail = detail.substr(0, cut);
  }
  // A name comes from a manifest too; its mark has no blank, so the
  // fields stay apart.
  std::string_view name_mark;
  if (name.size() > kMaxEventName) {
    name = name.substr(0, zu::utf8_cut(name, kMaxEventName));
    name_mark = "...";
  }
  std::string line = std::to_string(unix_ms);
  // The 3 is for the separating spaces.
  line.reserve(line.size() + kind.size() + name.size() + name_mark.size() + detail.size() + left_out.size() + 3);
  line += ' ';
  line += kind;
  line += ' ';
  line += name;
  line += name_mark;
  line += ' ';
  const std::size_t detail_at = line.size();
  line += detail;
  std::replace(line.begin() + static_cast<std::ptrdiff_t>(detail_at), line.end(), '\n', ' ');
  line += left_out;
  return line;
}

detail::EventChannel::Sent detail::EventChannel::send(const std::string& line) {
  Sent sent = Sent::Queued;
  {
    std::lock_guard lock(mutex);
    if (receiver_gone) return Sent::Gone;
    // With 4096 lines queued the next one cuts the subscriber off, while a line that brings the
    // bytes exactly to the bound still fits. Nothing here tests cut_off on a later call: the queue
    // stays empty because emit drops the channel on this result.
    if (lines.size() >= kSubscriberLines || bytes + line.size() > kSubscriberBytes) {
      cut_off = true;
      lines.clear();
      bytes = 0;
      sent = Sent::CutOff;
    } else {
      lines.push_back(line);
      bytes += line.size();
    }
  }
  ready.notify_one();  // a cut-off receiver waiting in recv wakes to nothing
  return sent;
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    // Without this the old channel would never be marked gone, and the log would go on filling it
    // up to its bounds.
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void EventReceiver::close() {
  // A moved-from receiver has no channel, so its destructor has nothing to close.
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  // Frees the lines now, as the log may hold the channel until the next emit.
  channel_->lines.clear();
  channel_->bytes = 0;
}

namespace {

// The front line, with the channel's lock held; nothing when none is queued.
std::optional<std::string> take_front(detail::EventChannel& channel) {
  if (channel.lines.empty()) return std::nullopt;
  std::string line = std::move(channel.lines.front());
  channel.lines.pop_front();
  channel.bytes -= line.size();
  return line;
}

}  // namespace

std::optional<std::string> EventReceiver::recv() {
  std::unique_lock lock(channel_->mutex);
  // The cut_off test is needed because a cut-off queue stays empty: without it the wait would
  // never end.
  channel_->ready.wait(lock, [&] { return !channel_->lines.empty() || channel_->cut_off; });
  return take_front(*channel_);
}

std::optional<std::string> EventReceiver::recv_for(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto ready = [&] { return !channel_->lines.empty() || channel_->cut_off; };
  // Taken before the lock, so time spent getting the lock counts against the timeout.
  const auto now = Clock::now();
  std::unique_lock lock(channel_->mutex);
  // A wait too long to reach is none: now + timeout would overflow into the past.
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    channel_->ready.wait(lock, ready);
  } else {
    // A negative timeout counts as zero, and a line already queued is still returned.
    channel_->ready.wait_until(lock, now + std::max(timeout, std::chrono::milliseconds::zero()), ready);
  }
  return take_front(*channel_);
}

std::optional<std::string> EventReceiver::try_recv() {
  std::lock_guard lock(channel_->mutex);
  return take_front(*channel_);
}

bool EventReceiver::cut_off() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->cut_off;
}

void EventLog::emit(std::string_view kind, std::string_view name, std::string_view detail) {
  const std::uint64_t now = zu::unix_ms();
  std::string line = event_line(now, kind, name, detail);
  // Held across all sends, so subscribers get the lines in backlog order. The line is built
  // beforehand to keep formatting out of the lock.
  std::lock_guard lock(mutex_);
  // Each line cut off a subscriber is followed by a note saying so; the
  // note itself may cut off another one, so this ends once no more are.
  for (;;) {
    while (backlog_.size() >= kEventBacklog) backlog_.pop_front();
    backlog_.push_back(line);
    std::size_t cut = 0;
    // The predicate runs once per subscriber, so none gets the line twice. Each further round
    // needs at least one cut-off, which also removes that subscriber, so the loop ends.
    std::erase_if(subscribers_, [&](const auto& channel) {
      const auto sent = channel->send(line);
      if (sent == detail::EventChannel::Sent::CutOff) ++cut;
      return sent != detail::EventChannel::Sent::Queued;
    });
    if (cut == 0) return;
    line = event_line(now, "dropped", "events",
                      std::to_string(cut) + " subscriber(s) fell more than " + std::to_string(kSubscriberLines) +
                          " lines or " + std::to_string(kSubscriberBytes) + " bytes behind and were cut off");
  }
}

std::pair<std::vector<std::string>, EventReceiver> EventLog::watch() {
  auto channel = std::make_shared<detail::EventChannel>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(channel);
  std::vector<std::string> backlog(backlog_.begin(), backlog_.end());
  return {std::move(backlog), EventReceiver(std::move(channel))};
}

// Includes receivers already closed but not yet removed by an emit.
std::size_t EventLog::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void emit(std::string_view kind, std::string_view name, std::string_view detail) { EVENTS.emit(kind, name, detail); }

std::pair<std::vector<std::string>, EventReceiver> watch() { return EVENTS.watch(); }

}  // namespace zu_wire::name
